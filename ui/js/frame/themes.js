// Colour themes and Advanced Mode. The stylesheet keys on the root attributes set here.

import { APP_VERSION, THEME_ORDER, state } from './state.js';
import { store } from './store.js';
import { byId, setText } from './dom.js';
import { GATED_TABS, applyTabGates, switchTab, toast } from './shell.js';

let ADVANCED_CONFIRM_TEXT =
  'Advanced Mode unblurs extra features and makes them clickable.\n\n' +
  'They may not work until the app version increments again.\n\n' +
  'Whenever you download a new version, sweep Lightning funds off this wallet first — this is not a hardware vault.\n\n' +
  'Turn Advanced Mode on?';

let RELEASE_DESC_ON = 'On = extras are unblurred and clickable. They may not work until a later version. Sweep Lightning funds before you install an update.';
let RELEASE_DESC_OFF = 'Off (default) = qv-wallet (phoenixd) is the live path. Colors and this Profile toggle stay clickable. Extra panels stay blurred.';

export function applyTheme(name) {
  var theme = THEME_ORDER.indexOf(name) >= 0 ? name : 'burgundy';
  var index = String(THEME_ORDER.indexOf(theme));
  document.documentElement.setAttribute('data-theme', theme);
  state.theme = theme;
  store.set('theme', theme);

  var sliders = document.querySelectorAll('input.theme-slider');
  for (var i = 0; i < sliders.length; i++) sliders[i].value = index;
  var stops = document.querySelectorAll('[data-stop]');
  for (var j = 0; j < stops.length; j++) stops[j].classList.toggle('on', stops[j].getAttribute('data-stop') === index);
  var swatches = document.querySelectorAll('[data-theme-set]');
  for (var k = 0; k < swatches.length; k++) {
    var on = swatches[k].getAttribute('data-theme-set') === theme;
    swatches[k].classList.toggle('on', on);
    swatches[k].setAttribute('aria-pressed', on ? 'true' : 'false');
  }
}

export function onThemeSlider(value) {
  var index = Number(value);
  var theme = Number.isInteger(index) && index >= 0 && index < THEME_ORDER.length ? THEME_ORDER[index] : 'burgundy';
  applyTheme(theme);
}

function updateVersionLabels() {
  var v = 'v' + APP_VERSION;
  setText('titlebar-ver-num', v);
  setText('version-pop-num', v);
  setText('advanced-hero-ver', v + (state.advanced ? ' · extras unblurred' : ' · Lightning'));
  setText('app-version', APP_VERSION);
  setText('release-desc', state.advanced ? RELEASE_DESC_ON : RELEASE_DESC_OFF);
}

export function applyAdvancedMode(on) {
  on = on === true;
  var root = document.documentElement;
  state.advanced = on;
  store.set('advanced', on);
  root.setAttribute('data-advanced', on ? 'on' : 'off');
  applyTabGates(on);

  root.setAttribute('data-release', APP_VERSION);
  state.release = APP_VERSION;
  store.set('release', APP_VERSION);

  var toggle = byId('advanced-toggle');
  if (toggle) {
    toggle.classList.toggle('on', on);
    toggle.setAttribute('aria-checked', on ? 'true' : 'false');
  }
  var slider = byId('release-slider');
  if (slider) slider.value = on ? '1' : '0';
  var stops = document.querySelectorAll('[data-rel]');
  for (var i = 0; i < stops.length; i++) {
    stops[i].classList.toggle('on', stops[i].getAttribute('data-rel') === (on ? '1' : '0'));
  }

  updateVersionLabels();

  if (!on && GATED_TABS.indexOf(state.tab) >= 0) switchTab('wallet');
}

export function toggleAdvancedMode() {
  var turnOn = !state.advanced;
  if (turnOn && !window.confirm(ADVANCED_CONFIRM_TEXT)) return;
  applyAdvancedMode(turnOn);
  if (turnOn) toast('Advanced Mode on', 'Extras are clickable but may not work yet. Sweep funds before updating.', 'info');
  else toast('Advanced Mode off', 'Lightning + Profile + colors stay live.', 'info');
}

export function onReleaseSlider(value) {
  var on = Number(value) === 1;
  if (on === state.advanced) return;
  if (on) {
    // The confirmation decides; the slider follows whatever it decided.
    var slider = byId('release-slider');
    if (slider) slider.value = '0';
    toggleAdvancedMode();
  } else {
    applyAdvancedMode(false);
  }
}
