// Updates: the About card's update controls and the title-bar "Update" pill.
//
// The native side checks the signed manifest, downloads, verifies and installs; this
// script only shows where that stands. Download progress arrives as page events.

import { IS_NATIVE, nativeInvoke, nativeListen } from './bridge.js';
import { toast } from './shell.js';

// "managed": this copy does not update itself (a build without an update key); the card
// says where its updates come from instead.
let UPDATE_STATES = ['idle', 'checking', 'available', 'current', 'downloading', 'error', 'managed'];
let UPDATE_PROGRESS_EVENT = 'update-download-progress';

// The last check result that offered an update.
export let _pendingUpdate = null;

// A rejection from the native side is a bare text; anything else is turned into one.
function updateFailureText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// Subscribes through the frame's wrapper. Answers a promise of the function that unsubscribes.
function listenForUpdateEvents(event, handler) {
  var receive = function (message) {
    handler(message && message.payload !== undefined ? message.payload : message);
  };
  return Promise.resolve(nativeListen(event, receive));
}

// Counts state changes, so a return to idle planned for one state never overrides a later one.
let _updateStateChanges = 0;

function setUpdateUI(updateState) {
  _updateStateChanges++;
  UPDATE_STATES.forEach(function (name) {
    var el = document.getElementById('update-' + name);
    if (el) el.style.display = name === updateState ? '' : 'none';
  });
}

function setUpdateProgress(fraction) {
  var bar = document.getElementById('update-progress-bar');
  if (!bar) return;
  var clamped = Math.max(0, Math.min(1, fraction));
  bar.style.width = (clamped * 100).toFixed(1) + '%';
}

function showUpdateError(text) {
  var el = document.getElementById('update-error');
  if (el) el.textContent = text;
  setUpdateUI('error');
}

// Shows the check button again after `ms`, unless the card has moved on meanwhile.
function returnToIdleAfter(ms) {
  var at = _updateStateChanges;
  setTimeout(function () { if (_updateStateChanges === at) setUpdateUI('idle'); }, ms);
}

function showUpToDate() {
  setUpdateUI('current');
  returnToIdleAfter(3000);
}

export function checkForUpdates(silent) {
  silent = silent === true;
  if (!IS_NATIVE) {
    if (!silent) toast('Updates', 'Auto-update requires the desktop app', 'info');
    return Promise.resolve();
  }
  setUpdateUI('checking');
  return nativeInvoke('check_for_update', {}).then(function (result) {
    var last = document.getElementById('update-last-check');
    if (last) last.textContent = 'Last checked ' + new Date().toLocaleTimeString();
    if (result && result.available === true) {
      _pendingUpdate = result;
      var version = document.getElementById('update-new-version');
      if (version) version.textContent = result.version || '';
      var notes = document.getElementById('update-notes');
      if (notes) notes.textContent = result.notes || 'Improvements and bug fixes.';
      // A copy that cannot install the release itself (a package install, a build folder)
      // says how to get it instead of offering a button that could only fail.
      var installable = result.installable !== false;
      var button = document.getElementById('install-btn');
      if (button) button.style.display = installable ? '' : 'none';
      var note = document.getElementById('update-install-note');
      if (note) {
        note.textContent = installable ? '' : (result.reason || '');
        note.style.display = installable ? 'none' : '';
      }
      setUpdateUI('available');
      var pill = document.getElementById('update-pill');
      if (pill) pill.style.display = '';
      if (!silent) toast('Update available', 'v' + result.version + ' is ready to install', 'success');
    } else if (result && result.installable === false && result.reason) {
      var managed = document.getElementById('update-managed-text');
      if (managed) managed.textContent = result.reason;
      setUpdateUI('managed');
    } else {
      showUpToDate();
    }
  }, function (err) {
    var text = updateFailureText(err);
    showUpdateError('Update check failed: ' + text);
    if (!silent) toast('Update check failed', text, 'error');
    returnToIdleAfter(4000);
  });
}

export function installUpdate() {
  if (!IS_NATIVE) return Promise.resolve();
  var button = document.getElementById('install-btn');
  setUpdateProgress(0);
  setUpdateUI('downloading');
  if (button) button.disabled = true;
  var unlisten = listenForUpdateEvents(UPDATE_PROGRESS_EVENT, function (progress) {
    if (progress && progress.total > 0) setUpdateProgress(progress.received / progress.total);
  });
  var stopListening = function () {
    return unlisten.then(function (stop) { if (typeof stop === 'function') stop(); }, function () {});
  };
  return nativeInvoke('install_update', {}).then(function (result) {
    stopListening();
    if (result && result.installed) {
      // The new version has started and takes over; this window closes in a moment.
      toast('Restarting…', 'Quenvik ' + result.installed + ' is installed and starting', 'success');
      return;
    }
    // Nothing newer is published any more: nothing was installed and the program runs on.
    toast('Up to date', "You're on the latest version", 'info');
    showUpToDate();
    if (button) button.disabled = false;
  }, function (err) {
    stopListening();
    var text = updateFailureText(err);
    showUpdateError('Install failed: ' + text);
    toast('Install failed', text, 'error');
    if (button) button.disabled = false;
  });
}

export function dismissUpdate() {
  setUpdateUI('idle');
}
