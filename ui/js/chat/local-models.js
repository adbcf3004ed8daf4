// The local model picker: the models the local server offers and the one chat uses.

import { IS_NATIVE, nativeInvoke } from '../frame/bridge.js';
import { byId, el, errorText, fillElement } from '../frame/dom.js';
import { state } from '../frame/state.js';
import { store } from '../frame/store.js';
import { updateAIChips } from './composer.js';
import { chatOnMac } from './on-device.js';

// --- Local model picker -------------------------------------------------------------------

let LOCAL_MODEL_START_HINT = 'Start a local model server on this computer that speaks the OpenAI-compatible API, ' +
  'for example Ollama (ollama serve, then ollama pull llama3.2) or llama.cpp (llama-server -m model.gguf --port 8080), ' +
  'then press ↻.';

// Which model the picker settles on, given the server's list and the stored choice, and what
// to tell the user about it.
export function pickLocalModel(models, stored, base) {
  var list = Array.isArray(models) ? models.filter(function (m) { return typeof m === 'string' && m; }) : [];
  if (list.length === 0) {
    return { model: null, notice: 'The local model server at ' + base + ' has no model loaded. Load one ' +
      '(for example ollama pull llama3.2) and press ↻.', warn: true };
  }
  var count = list.length + (list.length === 1 ? ' model' : ' models');
  if (typeof stored === 'string' && stored && list.indexOf(stored) < 0) {
    return { model: list[0], notice: 'The model ' + stored + ' is no longer offered by the local model server; using ' +
      list[0] + '.', warn: true };
  }
  var model = typeof stored === 'string' && stored ? stored : list[0];
  return { model: model, notice: 'Local model server at ' + base + ' · ' + count, warn: false };
}

// Whether this machine's helper runs a local model server, whose models can be picked. The
// macOS helper runs the system model, which has no choice of model.
export function localModelsPickable() {
  return IS_NATIVE && !chatOnMac();
}

// The local model the next local reply asks for; null lets the helper take the server's first.
export function chosenLocalModel() {
  if (!localModelsPickable()) return null;
  if (state.localModel) return state.localModel;
  var stored = store.get('localModel');
  return typeof stored === 'string' && stored ? stored : null;
}

function setLocalModelStatus(text, warn) {
  var line = byId('local-model-status');
  if (!line) return;
  line.textContent = text;
  line.classList.toggle('warn', !!warn);
}

export function renderLocalModelPicker() {
  var picker = byId('local-model-picker');
  if (picker) picker.hidden = !localModelsPickable();
  var status = byId('local-model-status');
  if (status) status.hidden = !localModelsPickable();
  var select = byId('local-model-select');
  if (!select) return;
  var models = state.localModels || [];
  var chosen = chosenLocalModel();
  fillElement(select, models.map(function (id) {
    var option = el('option', { value: id }, id);
    if (id === chosen) option.selected = true;
    return option;
  }));
  select.disabled = models.length === 0;
  if (chosen) select.value = chosen;
}

// Asks the local model server (through the helper) which models it offers.
export async function loadLocalModels() {
  if (!localModelsPickable()) { renderLocalModelPicker(); return; }
  setLocalModelStatus('Asking the local model server…', false);
  var result;
  try {
    result = await nativeInvoke('local_models', {});
  } catch (e) {
    var why = errorText(e);
    state.localModels = [];
    renderLocalModelPicker();
    setLocalModelStatus(/^No local model server answers/.test(why) ? why + '. ' + LOCAL_MODEL_START_HINT : why, true);
    return;
  }
  var picked = pickLocalModel(result && result.models, store.get('localModel'), result && result.base);
  state.localModels = Array.isArray(result && result.models) ? result.models.slice() : [];
  state.localModel = picked.model;
  if (picked.model) store.set('localModel', picked.model);
  renderLocalModelPicker();
  setLocalModelStatus(picked.notice, picked.warn);
  updateAIChips();
}

export function selectLocalModel(id) {
  if (!state.localModels || state.localModels.indexOf(id) < 0) return;
  state.localModel = id;
  store.set('localModel', id);
  renderLocalModelPicker();
  updateAIChips();
}
