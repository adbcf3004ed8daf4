// The AI tab's chat: model choice, the private and on-device routes, the cloud key and its
// connection chip, sending, streaming, stopping and the token and cost strip.
//
// Three routes answer a prompt. In desktop mode the private switch and the on-device flag
// send it to the local helper (pcc_generate); otherwise it goes to a cloud model, streamed
// natively with the user's key, or over HTTP (with the key, or keyless through the backend).
// A failed local request is shown as an error and never sent on to the cloud behind the
// user's back.

import { IS_NATIVE, hostPlatform, nativeInvoke, nativeListen } from '../frame/bridge.js';
import { byId, el, errorText, fillElement, fmtSats, setText } from '../frame/dom.js';
import { CEREBRAS_MODELS, estimateChatSats, estimateChatTokens, findCatalogueModel, interruptedReplyError, readChatStream } from './chat-stream.js';
import { CEREBRAS_DEFAULT_ENDPOINT, currentApiBase, state } from '../frame/state.js';
import { store } from '../frame/store.js';
import { callPart, toast } from '../frame/shell.js';
import { trackUsage } from './sessions.js';
import { CEREBRAS_KEY_MISSING_TEXT, CEREBRAS_KEY_PREFIX, KEY_MASK, cerebrasKeyLookupStatus, isRealKey, loadSavedCerebrasKey, saveCerebrasKeyValue } from '../identity/keys.js';
import { platformText } from '../frame/platform.js';
import { updateCouncilSendButton } from './council.js';
import { cancelReplyRender, finishReplyRender, scheduleReplyRender } from './markdown.js';
import { adjustedSats } from './difficulty.js';

// --- Wording by machine ------------------------------------------------------------------

// The macOS build speaks of the system model and the private cloud. The Linux build has
// neither: its "on-device" and "private" routes both run the local model server through
// the quenvik-ai helper, and its texts say so. One check picks the set.
function chatOnMac() {
  return hostPlatform() === 'macos';
}

export function chatEmptySubtitle() {
  return hostPlatform() === 'linux' ? 'Local model on this computer · All models · One place'
    : 'Private Cloud Compute · All models · One place';
}

let CHAT_HELPER_MISSING_LINUX = 'The quenvik-ai helper was not found next to quenvik. Build it with the project ' +
  '(cmake --build build) and start Quenvik again.';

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

function updateAIChips() {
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

// --- Private-cloud status ---------------------------------------------------------------

function setPccStrip(tone, text) {
  var strip = byId('pcc-status-strip');
  if (strip) strip.className = 'status-strip ' + tone;
  setText('pcc-status-text', text);
}

function setPccChip(text, muted) {
  var chip = byId('pcc-status-chip');
  if (!chip) return;
  chip.textContent = text;
  chip.className = muted ? 'chip chip-muted' : 'chip chip-cyan';
}

// The switch can be flipped only after the helper reported itself available.
function setPccSwitchUsable(usable) {
  var toggle = byId('pcc-toggle');
  if (!toggle) return;
  toggle.style.opacity = usable ? '' : '.35';
  toggle.style.pointerEvents = usable ? '' : 'none';
  toggle.setAttribute('aria-disabled', usable ? 'false' : 'true');
  toggle.classList.toggle('on', usable && !!state.pccEnabled);
  toggle.setAttribute('aria-checked', usable && state.pccEnabled ? 'true' : 'false');
  toggle.dataset.usable = usable ? '1' : '';
}

function _setPCCPromptVisible(visible) {
  var area = byId('pcc-prompt-area');
  if (area) area.style.display = visible ? 'block' : 'none';
}

function majorVersion(text) {
  var major = parseInt(String(text).split('.')[0], 10);
  return isFinite(major) ? major : 0;
}

function pccUnavailableReason(result) {
  var ver = result && result.version ? String(result.version) : '?';
  if (!chatOnMac()) {
    var told = result && typeof result.reason === 'string' && result.reason ? result.reason : CHAT_HELPER_MISSING_LINUX;
    return { chip: 'Linux ' + ver + ' — no local model', reason: told };
  }
  var major = majorVersion(ver);
  var reason;
  if (major < 15) reason = 'macOS ' + ver + ' is too old — upgrade to macOS 26 Tahoe for PCC';
  else if (major < 26) reason = 'macOS ' + ver + ' — PCC needs macOS 26 Tahoe (currently in beta). On-device FoundationModels available on macOS 15.5+. Upgrade to 26 for full PCC.';
  else reason = 'macOS ' + ver + ' ✓ — but the quenvik-ai helper was not found. Build it with the helper\'s build script and restart Quenvik.';
  return { chip: 'macOS ' + ver + ' — no PCC', reason: reason };
}

export async function checkPCC() {
  setPccChip('Checking…', true);
  if (!IS_NATIVE) {
    setPccChip('Web only', true);
    setPccStrip('warn', 'Private and on-device modes need the Quenvik desktop app. This page uses cloud inference instead.');
    setText('pcc-device-info', 'This is the web page, not the desktop app.');
    setPccSwitchUsable(false);
    return;
  }
  var result;
  try {
    result = await nativeInvoke('check_pcc_availability', {});
  } catch (e) {
    setPccChip('Error', true);
    setPccStrip('warn', (chatOnMac() ? 'Could not query PCC status: ' : 'Could not query the local model: ') + errorText(e) + '.');
    setPccSwitchUsable(false);
    return;
  }
  if (result && result.available === true) {
    var version = String(result.version);
    setPccChip('✓ Ready', false);
    if (chatOnMac()) {
      setPccStrip('good', 'Apple Private Cloud Compute · Ready · macOS ' + version + ' · Toggle to route prompts privately via Apple\'s attested servers');
      setText('pcc-device-info', 'macOS ' + version + ' ✓ · Apple Silicon ✓ · PCC helper ✓ — all requirements met');
    } else {
      setPccStrip('good', 'Local model · Ready · Linux ' + version + ' · Toggle to keep prompts on this computer, with the local model');
      setText('pcc-device-info', 'Linux ' + version + ' ✓ · Local model server ✓ · quenvik-ai helper ✓ — all requirements met');
    }
    setPccSwitchUsable(true);
    _setPCCPromptVisible(!!state.pccEnabled);
    return;
  }
  var why = pccUnavailableReason(result);
  setPccChip(why.chip, true);
  setPccStrip('warn', why.reason);
  setText('pcc-device-info', why.reason);
  state.pccEnabled = false;
  store.set('pccEnabled', false);
  setPccSwitchUsable(false);
  _setPCCPromptVisible(false);
  updateAIChips();
}

// The device line from what the web view tells about the machine. The desktop program's
// availability answer overwrites it later.
function detectMacInfo() {
  var ua = String(navigator.userAgent || '');
  if (hostPlatform() === 'linux' || (!IS_NATIVE && ua.indexOf('Mac OS X ') < 0)) {
    var arch = /aarch64|arm64/i.test(ua) ? 'ARM' : (/x86_64|x64|amd64/i.test(ua) ? 'x86-64' : 'unknown architecture');
    var system = /Linux/.test(ua) ? 'Linux' : (/Windows/.test(ua) ? 'Windows' : 'Unknown system');
    // In a browser the status check has already said that this is not the desktop app.
    if (IS_NATIVE) setText('pcc-device-info', system + ' · ' + arch + ' · Local model through quenvik-ai');
    setText('pcc-mac-info', 'Detected ' + system + (IS_NATIVE
      ? ' — on-device AI runs on the local model server of this computer'
      : ' — private and on-device modes need the desktop app'));
    setText('pcc-speed-info', IS_NATIVE
      ? 'The local model\'s speed depends on this computer. Cerebras runs at 2,200–3,000 tok/s in the cloud.'
      : 'Cerebras available via cloud.');
    return;
  }
  var found = /Mac OS X ([\d_]+)/.exec(ua);
  var version = found ? found[1].replace(/_/g, '.') : 'Unknown';
  var major = found ? majorVersion(version) : 0;
  var silicon = (navigator.platform === 'MacIntel' && navigator.maxTouchPoints > 0) || ua.indexOf('arm') >= 0;
  var chip = silicon ? 'Apple Silicon (ARM)' : 'Intel';
  setText('pcc-device-info', 'macOS ' + version + ' · ' + chip + ' · ' +
    (major >= 26 ? 'PCC supported ✓' : major >= 15 ? 'On-device AI (upgrade to macOS 26 for PCC)' : 'Upgrade to macOS 15+ for AI features'));
  setText('pcc-mac-info', 'Detected macOS ' + version + ' — ' +
    (major >= 26 ? 'PCC available' : major >= 15 ? 'on-device foundation models available, PCC requires macOS 26+' : 'upgrade recommended'));
  setText('pcc-speed-info', silicon
    ? 'Estimated 180–450 tok/s on-device (M1–M4). Cerebras is 5–15× faster at 2,200–3,000 tok/s.'
    : 'PCC requires Apple Silicon Mac. Cerebras available via cloud.');
}

// Where prompts go with the private switch off, said truthfully for the current flags.
function pccOffText() {
  if (IS_NATIVE && state.onDeviceOnly) {
    return chatOnMac() ? 'PCC off — prompts go to the on-device model. Turn off On-device only to use Cerebras (faster).'
      : 'PCC off — prompts go to the local model on this computer. Turn off On-device only to use Cerebras (faster).';
  }
  return 'PCC off — using Cerebras fast inference (2,200–3,000 tok/s). Enable PCC for maximum privacy.';
}

export function togglePCC() {
  var toggle = byId('pcc-toggle');
  // Dimming stops the pointer only; the keyboard reaches the switch too, so the check is here.
  if (!IS_NATIVE || (toggle && !toggle.dataset.usable)) return;
  state.pccEnabled = !state.pccEnabled;
  store.set('pccEnabled', state.pccEnabled);
  if (toggle) {
    toggle.classList.toggle('on', state.pccEnabled);
    toggle.setAttribute('aria-checked', state.pccEnabled ? 'true' : 'false');
  }
  updateAIChips();
  if (state.pccEnabled) {
    if (chatOnMac()) {
      setPccStrip('good', '🍎 Private Cloud Compute · Active — prompts route to Apple\'s cryptographically attested servers. Zero logging. Toggle off to use Cerebras (faster).');
      toast('PCC enabled', 'Prompts route to Apple\'s private attested servers', 'success');
    } else {
      setPccStrip('good', 'Private mode · Active — on this computer it runs the local model too; prompts do not leave it. Toggle off to use Cerebras (faster).');
      toast('PCC enabled', 'On this computer prompts go to the local model', 'success');
    }
  } else {
    setPccStrip('info', pccOffText());
    toast('PCC off', IS_NATIVE && state.onDeviceOnly ? 'Using the on-device route' : 'Using Cerebras fast inference', 'info');
  }
  _setPCCPromptVisible(state.pccEnabled);
}

// The on-device flag's switch. Turning it on also turns the private switch off, so the
// route chip and the strip never promise two routes at once.
export function toggleOnDevice() {
  state.onDeviceOnly = !state.onDeviceOnly;
  store.set('onDeviceOnly', state.onDeviceOnly);
  if (state.onDeviceOnly) {
    if (state.pccEnabled) {
      state.pccEnabled = false;
      store.set('pccEnabled', false);
      var toggle = byId('pcc-toggle');
      if (toggle) { toggle.classList.remove('on'); toggle.setAttribute('aria-checked', 'false'); }
      _setPCCPromptVisible(false);
    }
    toast('On-device only', chatOnMac() ? 'No network inference — Apple Neural Engine only'
      : 'No network inference — the local model on this computer only', 'info');
  } else {
    toast('Cloud models', 'Prompts go to Cerebras, streamed', 'info');
  }
  setPccStrip('info', state.pccEnabled ? '' : pccOffText());
  updateAIChips();
}

// --- Direct prompt ----------------------------------------------------------------------

function handlePccKey(event) {
  if (event.key === 'Enter' && !event.shiftKey) {
    event.preventDefault();
    sendPCC();
  }
}

function wordTokens(text) {
  var words = String(text).split(' ').filter(function (w) { return w !== ''; });
  return Math.ceil(words.length * 1.3);
}

export async function sendPCC() {
  var input = byId('pcc-input');
  var text = input ? String(input.value || '').trim() : '';
  if (!text || !IS_NATIVE) return;
  input.value = '';
  input.style.height = '';
  var button = byId('pcc-send-btn');
  if (button) button.disabled = true;
  var area = byId('pcc-response-area');
  if (area) area.style.display = 'block';
  setText('pcc-response-area', chatOnMac() ? '🍎 Sending to Apple Private Cloud Compute…' : 'Sending to the local model on this computer…');
  try {
    var args = { messages: [{ role: 'user', content: text }], useCloud: true };
    if (chosenLocalModel()) args.model = chosenLocalModel();
    var reply = await nativeInvoke('pcc_generate', args);
    setText('pcc-response-area', reply);
    trackUsage('pcc', wordTokens(reply), true);
  } catch (e) {
    setText('pcc-response-area', 'PCC error: ' + errorText(e));
    toast('PCC error', errorText(e), 'warn');
  } finally {
    if (button) button.disabled = false;
  }
}

// --- The cloud key ----------------------------------------------------------------------

let CEREBRAS_KEY_INPUTS = ['cerebras-key-input', 'profile-cerebras-key'];

// Shows the saved state of the cloud key: masked inputs and the status line.
export function showCerebrasKeyState() {
  var saved = !!state.cerebrasKey;
  for (var i = 0; i < CEREBRAS_KEY_INPUTS.length; i++) {
    var input = byId(CEREBRAS_KEY_INPUTS[i]);
    if (input) input.value = saved ? KEY_MASK : '';
  }
  setText('cerebras-key-status', saved ? platformText('keySaved') : CEREBRAS_KEY_MISSING_TEXT);
  var status = byId('cerebras-key-status');
  if (status) status.classList.toggle('key-status-saved', saved);
}

export async function restoreCerebrasKey() {
  try {
    state.cerebrasKey = (await loadSavedCerebrasKey()) || '';
  } catch (e) {
    // An unreadable store leaves the key known to this page as it was.
  }
  showCerebrasKeyState();
  _updateCerebrasStatusChip();
}

// The first of the two inputs that holds a real key, trimmed; or the empty text.
function enteredCerebrasKey() {
  for (var i = 0; i < CEREBRAS_KEY_INPUTS.length; i++) {
    var input = byId(CEREBRAS_KEY_INPUTS[i]);
    var value = input ? String(input.value || '').trim() : '';
    if (isRealKey(value)) return value;
  }
  return '';
}

export async function saveCerebrasKey() {
  var key = enteredCerebrasKey();
  if (!key) {
    toast('No key entered', 'Paste a key that begins with ' + CEREBRAS_KEY_PREFIX, 'warn');
    return;
  }
  state.cerebrasKey = key;
  try {
    await saveCerebrasKeyValue(key);
  } catch (e) {
    toast('Could not save key', errorText(e), 'error');
    return;
  }
  await restoreCerebrasKey();
  toast('Company Cerebras key saved', 'Pooled inference will use this key on this device', 'success');
}

let CHIP_CONNECTED = { background: 'rgba(49,196,141,.12)', border: '1px solid rgba(49,196,141,.3)', color: '#31c48d' };

export function _updateCerebrasStatusChip() {
  var chip = byId('cerebras-status-chip');
  var dot = byId('cerebras-status-chip-dot');
  var label = byId('cerebras-status-chip-label');
  var ownKey = !!state.cerebrasKey;
  var connected = ownKey || state.cerebrasEnabled === true;
  if (chip) {
    chip.style.background = connected ? CHIP_CONNECTED.background : '';
    chip.style.border = connected ? CHIP_CONNECTED.border : '';
    chip.style.color = connected ? CHIP_CONNECTED.color : '';
  }
  if (dot) {
    dot.style.background = connected ? '#31c48d' : 'var(--muted)';
    dot.style.animation = connected ? 'pulse 2s ease infinite' : 'none';
  }
  if (label) {
    label.textContent = !connected ? 'Not connected' : (ownKey ? 'Your key · Connected' : 'Operator key · Connected');
  }
}

// --- Opening the tab --------------------------------------------------------------------

function hasText(input) {
  return !!input && String(input.value || '').trim() !== '';
}

function updateSendButton() {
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

let _lastSentText = '';

// The last message the user sent in this conversation (or earlier in this window).
function lastSentMessage() {
  for (var i = state.chat.length - 1; i >= 0; i--) {
    if (state.chat[i] && state.chat[i].role === 'user') return String(state.chat[i].content);
  }
  return _lastSentText;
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

// --- Sending ----------------------------------------------------------------------------

function escapeHtml(value) {
  return String(value).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

// The reply in progress: how to stop it and whether it was stopped. One at a time.
let _chatTurn = null;

function newStreamId() {
  var random = Math.random().toString(36).slice(2, 10);
  return 'chat-' + Date.now() + '-' + random;
}

function setSendButtonStreaming(streaming) {
  var button = byId('send-btn');
  if (!button) return;
  button.textContent = streaming ? 'Stop' : 'Send';
  button.classList.toggle('send-btn-stop', streaming);
  button.setAttribute('aria-label', streaming ? 'Stop the reply' : 'Send');
}

function chatBubbleNode(bubbleId) {
  return byId(bubbleId);
}

// While a reply streams, the chat keeps its end in view. It scrolls where the engine has
// just laid the page out (a size observer's callback runs after layout and before the
// frame is painted), so following a growing reply never makes the page lay itself out a
// second time in the middle of a frame's script.
var _replyFollower = null;

export function scrollChatAreasToEnd(entries) {
  for (var i = 0; i < entries.length; i++) {
    var area = entries[i].target.parentNode;
    if (area) area.scrollTop = area.scrollHeight;
  }
}

function followReplyEnd(bubble) {
  var parent = bubble && bubble.parentNode;
  if (!parent) return;
  if (typeof ResizeObserver !== 'function') {
    parent.scrollTop = parent.scrollHeight;
    return;
  }
  if (bubble._qvFollowed) return;
  if (!_replyFollower) _replyFollower = new ResizeObserver(function (entries) { scrollChatAreasToEnd(entries); });
  bubble._qvFollowed = true;
  _replyFollower.observe(bubble);
}

function stopFollowingReply(bubble) {
  if (!_replyFollower || !bubble || !bubble._qvFollowed) return;
  _replyFollower.unobserve(bubble);
  bubble._qvFollowed = false;
}

// Shows the reply so far as formatted text. Pieces that arrive within one frame are drawn
// together (markdown.js), so a fast stream costs one render per frame, not one per piece.
export function showReplySoFar(bubbleId, reply) {
  var bubble = chatBubbleNode(bubbleId);
  if (!bubble) return;
  bubble.classList.remove('chat-cursor');
  followReplyEnd(bubble);
  scheduleReplyRender(bubble, reply);
}

// Shows a reply that will not grow any more (finished or stopped), whole and at once.
function showFinalReply(bubbleId, reply) {
  var bubble = chatBubbleNode(bubbleId);
  if (!bubble) return;
  bubble.classList.remove('chat-cursor');
  finishReplyRender(bubble, reply);
  if (bubble.parentNode) bubble.parentNode.scrollTop = bubble.parentNode.scrollHeight;
}

// An error replaces whatever the bubble showed, and no render still waiting may bring the
// partial reply back over it.
function showReplyError(bubble, message) {
  cancelReplyRender(bubble);
  bubble.classList.remove('chat-md');
  bubble._qvMarkdown = null;
  bubble.textContent = 'Error: ' + message;
}

// The quiet line under an assistant reply: model, estimated tokens and sats, and for a
// reply that streamed, the wait for its first text and its measured speed.
function replyFigures(bubbleId, figures) {
  var bubble = chatBubbleNode(bubbleId);
  if (!bubble || !bubble.parentNode) return;
  var parts = [figures.model, '~' + fmtSats(figures.tokens) + ' tokens', '~' + fmtSats(figures.sats) + ' sats'];
  if (figures.firstTokenMs) parts.push('first token ' + fmtSats(figures.firstTokenMs) + ' ms');
  if (figures.tokPerSec) parts.push(fmtSats(figures.tokPerSec) + ' tok/s');
  if (figures.stopped) parts.unshift('Stopped');
  var line = el('div', { class: 'chat-figures' + (figures.stopped ? ' chat-figures-stopped' : ''), 'data-for': bubbleId }, parts.join(' · '));
  bubble.parentNode.insertBefore(line, bubble.nextSibling);
}

function addEstimate(prompt, reply) {
  var tokens = estimateChatTokens(prompt, reply);
  var sats = estimateChatSats(tokens, state.selectedModel, adjustedSats);
  state.totalTokens += tokens;
  state.totalSats += sats;
  var strip = byId('token-strip');
  if (strip) strip.style.display = '';
  setText('token-count', fmtSats(state.totalTokens) + ' tokens');
  setText('session-cost', state.totalSats + ' sats');
  return { tokens: tokens, sats: sats };
}

export function chatRouteName() {
  if (IS_NATIVE && state.pccEnabled) return 'pcc';
  if (IS_NATIVE && state.onDeviceOnly) return 'ondevice';
  return 'cloud';
}

export async function sendMessage() {
  if (state.isStreaming) {
    stopChatReply();
    return;
  }
  var input = byId('chat-input');
  var text = input ? String(input.value || '').trim() : '';
  if (!text) return;
  input.value = '';
  input.style.height = '';
  withdrawRetryOffers();
  state.chat.push({ role: 'user', content: text });

  var area = byId('chat-area');
  var bubbleId = 'ai-msg-' + Date.now();
  if (area) {
    var empty = area.querySelector('.chat-empty');
    if (empty) area.removeChild(empty);
    area.appendChild(el('div', { class: 'chat-bubble chat-user' }, text));
    // The chat is a live region; while the reply streams its bubble is marked busy, so a
    // screen reader reads the finished reply once instead of every piece.
    area.appendChild(el('div', { class: 'chat-bubble chat-assistant chat-cursor', id: bubbleId, 'aria-busy': 'true' }));
    area.scrollTop = area.scrollHeight;
  }

  _lastSentText = text;
  await runChatTurn(startChatTurn(bubbleId, text, chatRouteName()));
}

// Opens the record of a reply in progress: it carries the abort signal, learns the stream's
// id so that Stop can end either route, and the times for the figures line.
function startChatTurn(bubbleId, prompt, route) {
  var turn = { bubbleId: bubbleId, prompt: prompt, route: route,
    model: route === 'cloud' ? state.selectedModel : chosenLocalModel(),
    controller: typeof AbortController === 'function' ? new AbortController() : null,
    streamId: null, unlisten: null, reply: '', stopped: false, startedAt: Date.now(), firstTextAt: 0 };
  _chatTurn = turn;
  state.isStreaming = true;
  setSendButtonStreaming(true);
  updateSendButton();
  return turn;
}

// Streams the turn's reply over its route into its bubble; a finished reply joins the
// conversation with its figures, a failed one is shown as such.
async function runChatTurn(turn) {
  try {
    var reply;
    if (turn.route === 'pcc' || turn.route === 'ondevice') reply = await streamLocalReply(state.chat.slice(), turn.bubbleId, turn);
    else reply = await streamCerebras(state.chat.slice(), turn.bubbleId, turn);
    if (turn.stopped) return;
    showFinalReply(turn.bubbleId, reply);
    state.chat.push({ role: 'assistant', content: reply });
    var estimate = addEstimate(turn.prompt, reply);
    replyFigures(turn.bubbleId, { model: turnModelLabel(turn), tokens: estimate.tokens, sats: estimate.sats,
      tokPerSec: measuredSpeed(turn, reply), firstTokenMs: firstTextDelay(turn) });
  } catch (e) {
    if (turn.stopped) return;
    showTurnFailure(turn, e);
  } finally {
    if (!turn.stopped) finishTurn(turn);
  }
}

// A failed reply. One that the cloud service may have taken on keeps what arrived, is
// marked as interrupted and offers Retry; it never joins the conversation as a finished
// turn. Any other failure replaces the bubble with the error.
function showTurnFailure(turn, e) {
  var message = errorText(e);
  var bubble = chatBubbleNode(turn.bubbleId);
  if (e && e.interrupted) {
    if (bubble) showInterruptedReply(turn, bubble, message);
    toast('AI error', message, 'error');
    return;
  }
  if (bubble) {
    showReplyError(bubble, message);
    bubble.classList.remove('chat-cursor');
    bubble.classList.add('chat-error');
    bubble.style.color = 'var(--bad)';
  }
  toast('AI error', message, 'error');
}

// The interrupted reply that may be asked for again: only the latest one, while the
// conversation still ends with its prompt.
let _retryOffer = null;

function showInterruptedReply(turn, bubble, reason) {
  showFinalReply(turn.bubbleId, turn.reply);
  bubble.classList.add('chat-interrupted');
  withdrawRetryOffers();
  var retry = el('button', { type: 'button', class: 'chat-retry-btn',
    onclick: function () { retryChatReply(turn.bubbleId); } }, 'Retry');
  var line = el('div', { class: 'chat-interrupted-line', 'data-for': turn.bubbleId, role: 'status' },
    el('span', { class: 'chat-interrupted-text' }, 'Interrupted: ' + reason), retry);
  if (bubble.parentNode) bubble.parentNode.insertBefore(line, bubble.nextSibling);
  _retryOffer = { bubbleId: turn.bubbleId, line: line, button: retry };
}

// Once the conversation moves on, an interrupted reply can no longer be asked for again in
// its place; its reason stays.
function withdrawRetryOffers() {
  var offer = _retryOffer;
  _retryOffer = null;
  if (offer && offer.button.parentNode) offer.button.parentNode.removeChild(offer.button);
}

// Sends the conversation that ended in an interrupted reply once more, as a new reply in
// the same bubble. Only ever on the user's request.
async function retryChatReply(bubbleId) {
  var bubble = chatBubbleNode(bubbleId);
  var last = state.chat[state.chat.length - 1];
  var offer = _retryOffer;
  if (state.isStreaming || !bubble || !offer || offer.bubbleId !== bubbleId || !last || last.role !== 'user') return;
  _retryOffer = null;
  if (offer.line.parentNode) offer.line.parentNode.removeChild(offer.line);
  cancelReplyRender(bubble);
  bubble._qvMarkdown = null;
  bubble.classList.remove('chat-interrupted');
  bubble.classList.remove('chat-md');
  bubble.textContent = '';
  bubble.classList.add('chat-cursor');
  bubble.setAttribute('aria-busy', 'true');

  await runChatTurn(startChatTurn(bubbleId, last.content, 'cloud'));
}

function finishTurn(turn) {
  if (_chatTurn === turn) _chatTurn = null;
  var bubble = chatBubbleNode(turn.bubbleId);
  if (bubble) bubble.removeAttribute('aria-busy');
  stopFollowingReply(bubble);
  state.isStreaming = false;
  setSendButtonStreaming(false);
  updateSendButton();
  var area = byId('chat-area');
  if (area) area.scrollTop = area.scrollHeight;
}

// What the figures line names as the model: the cloud model, or the local model chosen in
// the picker (the server's first when none is chosen).
function turnModelLabel(turn) {
  if (turn.route === 'cloud') return turn.model;
  var name = turn.route === 'pcc' ? 'pcc' : 'local';
  return turn.model ? name + ' · ' + turn.model : name;
}

// Milliseconds from the send to the first text shown, on either route; 0 when none came.
function firstTextDelay(turn) {
  if (!turn.firstTextAt) return 0;
  return Math.max(1, turn.firstTextAt - turn.startedAt);
}

// Tokens per second from the first streamed text to the end, by the same four-characters
// estimate as the strip.
function measuredSpeed(turn, reply) {
  if (!turn.firstTextAt) return 0;
  var seconds = (Date.now() - turn.firstTextAt) / 1000;
  if (seconds <= 0.05) return 0;
  return Math.round(estimateChatTokens('', reply) / seconds);
}

// Ends the reply in progress at once. What arrived so far stays as the assistant's turn and
// is marked as stopped; the native stream, the HTTP request or the local model's helper is
// ended, and anything that still arrives is dropped.
export function stopChatReply() {
  var turn = _chatTurn;
  if (!turn || turn.stopped) return;
  turn.stopped = true;
  if (turn.unlisten) { try { turn.unlisten(); } catch (e) { /* already gone */ } turn.unlisten = null; }
  if (turn.streamId) {
    nativeInvoke('cerebras_cancel', { streamId: turn.streamId }).catch(function (e) {
      console.warn('Could not cancel the stream:', e);
    });
  }
  if (turn.localStreamId) {
    nativeInvoke('pcc_cancel', { streamId: turn.localStreamId }).catch(function (e) {
      console.warn('Could not stop the local model:', e);
    });
  }
  if (turn.controller) { try { turn.controller.abort(); } catch (e) { /* already ended */ } }
  showFinalReply(turn.bubbleId, turn.reply);
  var bubble = chatBubbleNode(turn.bubbleId);
  if (bubble) bubble.classList.add('chat-stopped');
  var estimate = { tokens: 0, sats: 0 };
  if (turn.reply !== '') {
    state.chat.push({ role: 'assistant', content: turn.reply });
    estimate = addEstimate(turn.prompt, turn.reply);
  }
  replyFigures(turn.bubbleId, { model: turnModelLabel(turn), tokens: estimate.tokens,
    sats: estimate.sats, tokPerSec: 0, firstTokenMs: firstTextDelay(turn), stopped: true });
  finishTurn(turn);
}

// --- Local model stream -----------------------------------------------------------------

// Streams a reply of the local model into the bubble: the helper's pieces arrive as
// "pcc-chunk" events named by this turn's stream id. Resolves with the whole reply.
async function streamLocalReply(conversation, bubbleId, turn) {
  var streamId = newStreamId();
  var reply = '';
  var stop = await nativeListen('pcc-chunk', function (event) {
    if (turn.stopped) return;
    var parsed;
    try { parsed = JSON.parse(String(event && event.payload)); } catch (e) { return; }
    if (!parsed || parsed.streamId !== streamId || typeof parsed.text !== 'string' || parsed.text === '') return;
    reply += parsed.text;
    if (!turn.firstTextAt) turn.firstTextAt = Date.now();
    turn.reply = reply;
    showReplySoFar(bubbleId, reply);
  });
  turn.localStreamId = streamId;
  turn.unlisten = stop;
  var args = { messages: conversation, useCloud: turn.route === 'pcc', streamId: streamId };
  if (turn.model) args.model = turn.model;
  try {
    return String(await nativeInvoke('pcc_generate', args));
  } finally {
    if (turn.unlisten === stop) { stop(); turn.unlisten = null; }
    turn.localStreamId = null;
  }
}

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
function localModelsPickable() {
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

function renderLocalModelPicker() {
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

// --- Cloud streams ----------------------------------------------------------------------

// The error text of a failing answer. The backend nests it under `error`; the cloud service
// itself answers a flat object whose `message` is the text ("Wrong API Key"), which must
// reach the user rather than a bare status number.
function replyErrorText(body, status) {
  var error = body && typeof body === 'object' ? body.error : undefined;
  if (error && typeof error === 'object' && typeof error.message === 'string' && error.message) return error.message;
  if (typeof error === 'string' && error) return error;
  if (body && typeof body === 'object' && typeof body.message === 'string' && body.message) return body.message;
  return 'Cerebras error ' + status;
}

function cerebrasEndpointBase() {
  var stored = store.get('cerebrasEndpoint');
  var base = typeof stored === 'string' && stored ? stored : (state.cerebrasEndpoint || CEREBRAS_DEFAULT_ENDPOINT);
  return String(base).replace(/\/+$/, '');
}

let KEYRING_SILENT_NOTICE = 'Your saved Cerebras key could not be read from the keyring yet, so chat goes ' +
  'through the Quenvik backend until the keyring answers.';
let _keyringSilentNoticeShown = false;

// The saved cloud key for a send. The chat has a route that needs no key (the backend), so
// a keyring lookup that is still waiting or has failed is not waited on again: the send
// goes on at once without the key, and the user is told once why. A failed lookup is
// started again in the background, so a keyring that opens later is heard.
async function cerebrasKeyForSend() {
  var status = IS_NATIVE ? cerebrasKeyLookupStatus() : '';
  if (status === 'pending' || status === 'failed') {
    if (status === 'failed') {
      loadSavedCerebrasKey().then(function (key) { if (key && !state.cerebrasKey) state.cerebrasKey = key; }, function () {});
    }
    if (!_keyringSilentNoticeShown) {
      _keyringSilentNoticeShown = true;
      toast(status === 'pending' ? 'Keyring not answering' : 'Keyring not readable', KEYRING_SILENT_NOTICE, 'warn');
    }
    return '';
  }
  try {
    return (await loadSavedCerebrasKey()) || '';
  } catch (e) {
    return '';
  }
}

// Streams a cloud reply into the bubble; resolves with the whole reply. `turn` (optional)
// is the chat's record of the reply in progress: it carries the abort signal and learns the
// native stream's id, so that Stop can end either route.
export async function streamCerebras(conversation, bubbleId, turn) {
  var record = turn || { reply: '', stopped: false };
  var key = state.cerebrasKey || (await cerebrasKeyForSend()) || '';
  if (IS_NATIVE && isRealKey(key)) {
    try {
      return await streamCerebrasNative(conversation, bubbleId, key, record);
    } catch (e) {
      if (record.stopped) throw e;
      // Only a request that never reached the service is sent again, over HTTP: any other
      // could already be paid for.
      var failure = nativeStreamFailure(e, record.reply);
      if (failure) throw failure;
      console.warn('Native cloud stream could not reach the service, trying HTTP:', e);
      record.reply = '';
    }
  }
  var url;
  var headers = { 'Content-Type': 'application/json' };
  var body;
  if (isRealKey(key)) {
    url = cerebrasEndpointBase() + '/chat/completions';
    headers.Authorization = 'Bearer ' + key;
    body = { model: state.selectedModel, messages: conversation, stream: true, max_tokens: 2048 };
  } else {
    url = currentApiBase() + '/api/cerebras/chat';
    body = { messages: conversation, model: state.selectedModel, usePool: !!state.poolMode,
      npub: state.identity && state.identity.npub ? state.identity.npub : null };
  }
  var init = { method: 'POST', headers: headers, body: JSON.stringify(body) };
  if (record.controller) init.signal = record.controller.signal;
  var res = await fetch(url, init);
  if (res.status < 200 || res.status >= 300) {
    var failure = {};
    try { failure = await res.json(); } catch (e) { failure = {}; }
    throw new Error(replyErrorText(failure, res.status));
  }
  if (!res.body || typeof res.body.getReader !== 'function') {
    // A body that cannot be read in pieces is read whole and parsed the same way.
    var whole = await res.text();
    return await readChatStream(singleBlockBody(whole), function (piece, reply) { onReplyText(record, bubbleId, reply); });
  }
  var reply = await readChatStream(res.body, function (piece, soFar) { onReplyText(record, bubbleId, soFar); });
  var bubble = chatBubbleNode(bubbleId);
  if (bubble) bubble.classList.remove('chat-cursor');
  return reply;
}

// What a failed cerebras_stream call means for the page, by the start of its error text:
// "Cerebras request not sent: " (answers null: the page may send the request itself),
// "Cerebras <status>: <body>" (the service refused; its own message is shown),
// "Cerebras request failed: " and "Cerebras stream …: " (the service may have taken the
// request on: the reply is interrupted), anything else as it is.
function nativeStreamFailure(e, replySoFar) {
  var text = errorText(e);
  if (text.indexOf('Cerebras request not sent: ') === 0) return null;
  var status = /^Cerebras (\d{3}): ([\s\S]*)$/.exec(text);
  if (status) {
    var body = {};
    try { body = JSON.parse(status[2]); } catch (err) { body = {}; }
    return new Error(replyErrorText(body, Number(status[1])));
  }
  if (/^Cerebras (request failed|stream [a-z ]+): /.test(text)) return interruptedReplyError(text, replySoFar);
  return e instanceof Error ? e : new Error(text);
}

function singleBlockBody(text) {
  var given = false;
  return { getReader: function () {
    return { read: function () {
      if (given) return Promise.resolve({ done: true });
      given = true;
      return Promise.resolve({ done: false, value: text });
    } };
  } };
}

export function onReplyText(record, bubbleId, soFar) {
  if (record.stopped) return;
  if (!record.firstTextAt) record.firstTextAt = Date.now();
  record.reply = soFar;
  showReplySoFar(bubbleId, soFar);
}

async function streamCerebrasNative(conversation, bubbleId, key, turn) {
  var record = turn || { reply: '', stopped: false };
  var reply = '';
  record.streamId = newStreamId();
  var streamId = record.streamId;
  // One event carries every piece that arrived within a few milliseconds, for this stream or
  // another one running beside it: the whole batch is added, then shown once.
  var stopChunks = await nativeListen('cerebras-chunk', function (event) {
    if (record.stopped) return;
    var batch;
    try { batch = JSON.parse(String(event && event.payload)); } catch (e) { return; }
    if (!batch || batch.streamId !== streamId || !Array.isArray(batch.data)) return;
    var added = '';
    for (var i = 0; i < batch.data.length; i++) {
      var parsed;
      try { parsed = JSON.parse(String(batch.data[i])); } catch (e) { continue; }
      if (parsed && Array.isArray(parsed.choices) && parsed.choices[0] && parsed.choices[0].delta &&
          typeof parsed.choices[0].delta.content === 'string') added += parsed.choices[0].delta.content;
    }
    if (!added) return;
    reply += added;
    onReplyText(record, bubbleId, reply);
  });
  var stopDone = await nativeListen('cerebras-done', function () {});
  record.unlisten = function () { stopChunks(); stopDone(); };
  var stored = store.get('cerebrasEndpoint');
  var endpoint = typeof stored === 'string' && stored ? stored : (state.cerebrasEndpoint || null);
  try {
    await nativeInvoke('cerebras_stream', { messages: conversation, model: state.selectedModel, apiKey: key,
      endpoint: endpoint, streamId: record.streamId });
    return reply;
  } finally {
    if (record.unlisten) { record.unlisten(); record.unlisten = null; }
    record.streamId = null;
    var bubble = chatBubbleNode(bubbleId);
    if (bubble) bubble.classList.remove('chat-cursor');
  }
}

// --- Ending the conversation ------------------------------------------------------------

export function clearChat() {
  if (state.isStreaming) stopChatReply();
  if (state.chat.length > 0) callPart('saveCurrentChatSession');
  state.chat = [];
  state.totalTokens = 0;
  state.totalSats = 0;
  state.currentChatId = null;
  var area = byId('chat-area');
  if (area) {
    fillElement(area, el('div', { class: 'chat-empty' },
      el('div', { class: 'chat-empty-icon', 'aria-hidden': 'true' }, '✦'),
      el('div', { class: 'chat-empty-title' }, 'Quenvik AI'),
      el('div', { class: 'chat-empty-sub' }, 'A fresh conversation. Ask anything.')));
  }
  var strip = byId('token-strip');
  if (strip) strip.classList.add('inference-strip');
  setText('token-count', '0 tokens');
  setText('session-cost', '0 sats');
  callPart('renderChatHistory');
}


// Under automation a test may put a wrapper in place of this (page-globals.js); the size
// observer then calls the wrapper.
export const chatReplacements = {
  scrollChatAreasToEnd(fn) { scrollChatAreasToEnd = fn; },
};
