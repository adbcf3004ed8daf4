// The AI tab and its composer: the model buttons, opening the tab, the message box and its
// keys (send, stop, recall the last message, search), and its height.

import { IS_NATIVE } from '../frame/bridge.js';
import { byId, el, fillElement, fmtSats, setText } from '../frame/dom.js';
import { CEREBRAS_MODELS, findCatalogueModel } from './chat-stream.js';
import { state } from '../frame/state.js';
import { store } from '../frame/store.js';
import { callPart } from '../frame/shell.js';
import { updateCouncilSendButton } from './council.js';
import { restoreCerebrasKey } from './cloud-key.js';
import { prepareReplyDrawing } from './markdown.js';
import {
  chosenLocalModel, loadLocalModels, localModelsPickable, renderLocalModelPicker,
  selectLocalModel,
} from './local-models.js';
import { chatOnMac, checkPCC, detectMacInfo, handlePccKey } from './on-device.js';
import { lastSentMessage, sendMessage, stopChatReply } from './sending.js';

// --- Model buttons ----------------------------------------------------------------------

function renderModelPills() {
  var row = byId('cerebras-model-row');
  if (row) {
    fillElement(row, CEREBRAS_MODELS.map(function (model) {
      return el('button', {
        type: 'button',
        class: 'model-pill' + (model.id === state.selectedModel ? ' selected' : ''),
        'data-model': model.id,
        'aria-pressed': model.id === state.selectedModel ? 'true' : 'false',
        onclick: function () { selectModel(model.id); },
      }, model.name + ' · ~' + fmtSats(model.tokPerSec) + ' t/s');
    }));
  }
  updateAIChips();
}

function selectModel(id) {
  if (!findCatalogueModel(id)) return;
  state.selectedModel = id;
  store.set('selectedModel', id);
  renderModelPills();
}

// Where the next prompt goes, as the route chip reads it.
function chatRouteLabel() {
  if (IS_NATIVE && state.pccEnabled) return chatOnMac() ? 'Private Cloud Compute' : 'Local model (private)';
  if (IS_NATIVE && state.onDeviceOnly) {
    if (chatOnMac()) return 'On-device model';
    return chosenLocalModel() ? 'Local model · ' + chosenLocalModel() : 'Local model';
  }
  return 'Cloud · ' + state.selectedModel;
}

export function updateAIChips() {
  setText('ai-model-chip', state.selectedModel);
  setText('ai-route-chip', chatRouteLabel());
  var onDevice = byId('ondevice-toggle');
  // Only the desktop program has an on-device route; a browser always asks the cloud.
  var onDeviceLabel = onDevice && onDevice.closest ? onDevice.closest('label') : null;
  if (onDeviceLabel) onDeviceLabel.hidden = !IS_NATIVE;
  if (onDevice) {
    onDevice.classList.toggle('on', !!state.onDeviceOnly);
    onDevice.setAttribute('aria-checked', state.onDeviceOnly ? 'true' : 'false');
  }
}

// --- Opening the tab --------------------------------------------------------------------

function hasText(input) {
  return !!input && String(input.value || '').trim() !== '';
}

export function updateSendButton() {
  var button = byId('send-btn');
  if (!button) return;
  // While a reply streams the button is the Stop button and stays usable.
  if (state.isStreaming) { button.disabled = false; return; }
  button.disabled = !hasText(byId('chat-input'));
}

export function initAI() {
  renderModelPills();
  checkPCC();
  detectMacInfo();
  restoreCerebrasKey();
  callPart('renderChatHistory');
  callPart('loadUsageStats');
  callPart('updateInferenceWalletChip');
  bindChatInputs();
  renderLocalModelPicker();
  if (localModelsPickable()) loadLocalModels();
  // The empty state's wording depends on the machine; the markup carries the macOS one.
  if (state.chat.length === 0) callPart('renderMessages');
  updateAIChips();
  updateSendButton();
  prepareReplyDrawing(byId('chat-area'));
}

let _chatInputsBound = false;

function bindChatInputs() {
  if (_chatInputsBound) return;
  _chatInputsBound = true;
  var picker = byId('local-model-select');
  if (picker) picker.addEventListener('change', function () { selectLocalModel(picker.value); });
  var refresh = byId('local-model-refresh');
  if (refresh) refresh.addEventListener('click', function () { loadLocalModels(); });
  var input = byId('chat-input');
  if (input) {
    input.addEventListener('input', function () { autoResize(input); });
    input.addEventListener('keydown', handleChatKey);
  }
  var council = byId('council-input');
  if (council && byId('council-send-btn')) {
    council.addEventListener('input', function () {
      // The council keeps its button disabled while its answers are still coming.
      updateCouncilSendButton();
    });
  }
  var pcc = byId('pcc-input');
  if (pcc) pcc.addEventListener('keydown', handlePccKey);
  if (typeof document !== 'undefined' && document.addEventListener) {
    document.addEventListener('keydown', handleChatDocumentKey);
  }
}

// The chat's keys: Enter sends (nothing while a reply streams), Shift+Enter breaks the line,
// Escape stops a streaming reply, Up in an empty input brings back the last message sent,
// Ctrl+K (Cmd+K) goes to the chat search. Answers what to do, or null to let the key be.
export function chatKeyAction(event, inputEmpty, streaming) {
  if (!event || event.isComposing) return null;
  var key = event.key;
  var command = !!(event.ctrlKey || event.metaKey);
  if (command && !event.altKey && !event.shiftKey && (key === 'k' || key === 'K')) return 'search';
  if (command || event.altKey) return null;
  if (key === 'Enter' && !event.shiftKey) return streaming ? 'hold' : 'send';
  if (key === 'Escape') return streaming ? 'stop' : null;
  if (key === 'ArrowUp' && !event.shiftKey && inputEmpty && !streaming) return 'recall';
  return null;
}

function focusChatSearch() {
  var search = byId('chat-search');
  if (!search) return false;
  search.focus();
  if (typeof search.select === 'function') search.select();
  return true;
}

export function handleChatKey(event) {
  var input = byId('chat-input');
  var action = chatKeyAction(event, !hasText(input), !!state.isStreaming);
  if (!action) return;
  if (action === 'recall') {
    var last = lastSentMessage();
    if (!last || !input) return;
    event.preventDefault();
    input.value = last;
    if (typeof input.setSelectionRange === 'function') input.setSelectionRange(last.length, last.length);
    autoResize(input);
    return;
  }
  event.preventDefault();
  if (event.stopPropagation) event.stopPropagation();
  if (action === 'send') sendMessage();
  else if (action === 'stop') stopChatReply();
  else if (action === 'search') focusChatSearch();
  updateSendButton();
}

// Keys that work wherever the focus is: Ctrl+K for the search, and Escape to stop a
// streaming reply when no other field is being typed in.
function handleChatDocumentKey(event) {
  var target = event && event.target;
  var tag = target && target.tagName ? String(target.tagName).toLowerCase() : '';
  var typing = tag === 'input' || tag === 'textarea' || tag === 'select';
  var action = chatKeyAction(event, true, !!state.isStreaming);
  if (action === 'search') {
    if (focusChatSearch()) event.preventDefault();
  } else if (action === 'stop' && !typing) {
    event.preventDefault();
    stopChatReply();
  }
}

export function autoResize(input) {
  var node = input && input.style ? input : byId('chat-input');
  if (!node) return;
  node.style.height = 'auto';
  node.style.height = Math.min(node.scrollHeight, 120) + 'px';
  updateSendButton();
}
