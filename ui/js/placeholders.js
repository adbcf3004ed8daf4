// Controls whose screens are not built yet still answer: each named handler the markup
// uses toasts "Coming soon" until its own script defines it. A name is filled only when no
// script loaded before this one has defined it, and a later script's function declaration
// replaces the placeholder, so a screen never needs to touch this file.
//
// The update controls are not listed: their script owns those names.

var PLACEHOLDER_HANDLERS = [
  'newChat', 'exportChats', 'importChats', 'handleImportChats', 'sendMessage',
  'popout',
];

function comingSoon() {
  toast('Coming soon', '', 'info');
}

(function definePlaceholders() {
  for (var i = 0; i < PLACEHOLDER_HANDLERS.length; i++) {
    var name = PLACEHOLDER_HANDLERS[i];
    if (typeof window[name] !== 'function') window[name] = comingSoon;
  }
})();
