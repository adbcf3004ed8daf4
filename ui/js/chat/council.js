// The LLM Council card of the AI tab: one prompt goes to up to three models of other
// providers at once, through the backend's OpenRouter proxy, and their answers stand side by
// side. Each column keeps its own conversation in memory, so a follow-up carries that
// model's earlier turns. The backend uses its own OpenRouter key; no user credential is sent.

import { byId, el, errorText, fillElement } from '../frame/dom.js';
import { currentApiBase } from '../frame/state.js';


let COUNCIL_MEMBERS = [
  { key: 'gpt', model: 'openai/gpt-4o', name: 'GPT-4o', maker: 'OpenAI' },
  { key: 'claude', model: 'anthropic/claude-3.5-sonnet', name: 'Claude', maker: 'Anthropic' },
  { key: 'gemini', model: 'google/gemini-2.0-flash-001', name: 'Gemini', maker: 'Google' },
];

export let councilState = { gpt: [], claude: [], gemini: [] };

// Bumped by "Clear all": an answer to a question asked before the clear belongs to a
// conversation the user threw away, so it is neither shown nor remembered.
let _councilGeneration = 0;
// Requests still running; the send button stays disabled until all of them have ended.
export let _councilPending = 0;

// The reply text of an answer: the first choice's message, else a plain `content`, else
// "No response".
export function councilReplyText(body) {
  if (body && typeof body === 'object') {
    var choices = body.choices;
    var first = Array.isArray(choices) && choices.length > 0 ? choices[0] : null;
    var message = first && typeof first === 'object' ? first.message : null;
    if (message && typeof message.content === 'string' && message.content !== '') return message.content;
    if (typeof body.content === 'string' && body.content !== '') return body.content;
  }
  return 'No response';
}

function councilColumn(key) {
  return byId('council-chat-' + key);
}

function scrollCouncilColumn(column) {
  if (column) column.scrollTop = column.scrollHeight;
}

function councilSwitchOn(key) {
  var box = byId('council-' + key + '-enabled');
  return !!box && !!box.checked;
}

export function updateCouncilSendButton() {
  var button = byId('council-send-btn');
  var input = byId('council-input');
  if (!button) return;
  button.disabled = _councilPending > 0 || !input || String(input.value || '').trim() === '';
}

export function updateCouncilToggles() {
  for (var i = 0; i < COUNCIL_MEMBERS.length; i++) {
    var panel = byId('council-panel-' + COUNCIL_MEMBERS[i].key);
    if (!panel) continue;
    var on = councilSwitchOn(COUNCIL_MEMBERS[i].key);
    panel.classList.toggle('active-model', on);
    panel.classList.toggle('disabled-model', !on);
  }
}

export function handleCouncilKey(event) {
  if (event.key !== 'Enter' || event.shiftKey || event.isComposing) return;
  event.preventDefault();
  sendCouncil();
}

// Asks every switched-on member the input's text at once. Resolves when every request has
// ended, whatever its outcome.
export async function sendCouncil() {
  var input = byId('council-input');
  var text = input ? String(input.value || '').trim() : '';
  if (!text) return;
  input.value = '';
  var button = byId('council-send-btn');
  if (button) button.disabled = true;

  var asked = [];
  for (var i = 0; i < COUNCIL_MEMBERS.length; i++) {
    var member = COUNCIL_MEMBERS[i];
    if (!councilSwitchOn(member.key)) continue;
    var column = councilColumn(member.key);
    if (column) {
      var empty = column.querySelector('.council-empty');
      if (empty) column.removeChild(empty);
      column.appendChild(el('div', { class: 'council-user-msg' }, text));
      scrollCouncilColumn(column);
    }
    councilState[member.key].push({ role: 'user', content: text });
    asked.push(member);
  }

  _councilPending += asked.length;
  await Promise.all(asked.map(function (m) {
    return sendCouncilModel(m.key, m.model, councilState[m.key].slice()).then(null, function (e) {
      console.warn('Council request failed:', e);
    }).then(function () { _councilPending -= 1; });
  }));
  updateCouncilSendButton();
}

// Asks one member and shows its answer in its own column; failures stay in that column.
async function sendCouncilModel(modelKey, modelId, messages) {
  var column = councilColumn(modelKey);
  var line = el('div', { class: 'council-ai-msg council-thinking' }, 'Thinking…');
  if (column) {
    column.appendChild(line);
    scrollCouncilColumn(column);
  }
  var generation = _councilGeneration;
  function show(text) {
    line.className = 'council-ai-msg';
    line.textContent = text;
    scrollCouncilColumn(column);
  }
  try {
    var res = await fetch(currentApiBase() + '/api/openrouter/chat', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ model: modelId, messages: messages }),
    });
    if (res.status < 200 || res.status >= 300) {
      if (generation === _councilGeneration) show('Error ' + res.status);
      return;
    }
    var body = {};
    try { body = await res.json(); } catch (e) { body = {}; }
    var reply = councilReplyText(body);
    if (generation !== _councilGeneration) return;
    show(reply);
    councilState[modelKey].push({ role: 'assistant', content: reply });
  } catch (e) {
    if (generation === _councilGeneration) show(errorText(e) || 'Network error');
  }
}

function councilPlaceholder(member) {
  return el('div', { class: 'council-empty' }, member.name + ' will respond here');
}

// Empties every column and conversation, whatever the switches say. Answers still on their
// way are dropped when they arrive.
export function clearCouncil() {
  _councilGeneration += 1;
  for (var i = 0; i < COUNCIL_MEMBERS.length; i++) {
    var member = COUNCIL_MEMBERS[i];
    councilState[member.key] = [];
    var column = councilColumn(member.key);
    if (column) fillElement(column, councilPlaceholder(member));
  }
}
