// The local routes of the chat: the texts that differ by machine, the private switch and its
// status, the on-device flag, and the direct prompt that runs one question through the
// helper. A failed local request is shown as an error and never sent on to the cloud
// behind the user's back.

import { IS_NATIVE, hostPlatform, nativeInvoke } from '../frame/bridge.js';
import { byId, errorText, setText } from '../frame/dom.js';
import { state } from '../frame/state.js';
import { store } from '../frame/store.js';
import { toast } from '../frame/shell.js';
import { trackUsage } from './usage.js';
import { updateAIChips } from './composer.js';
import { chosenLocalModel } from './local-models.js';

// --- Wording by machine ------------------------------------------------------------------

// The macOS build speaks of the system model and the private cloud. The Linux build has
// neither: its "on-device" and "private" routes both run the local model server through
// the quenvik-ai helper, and its texts say so. One check picks the set.
export function chatOnMac() {
  return hostPlatform() === 'macos';
}

export function chatEmptySubtitle() {
  return hostPlatform() === 'linux' ? 'Local model on this computer · All models · One place'
    : 'Private Cloud Compute · All models · One place';
}

let CHAT_HELPER_MISSING_LINUX = 'The quenvik-ai helper was not found next to quenvik. Build it with the project ' +
  '(cmake --build build) and start Quenvik again.';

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
export function detectMacInfo() {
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

export function handlePccKey(event) {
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
