// Wording that depends on the machine the page runs on. The macOS build speaks of "this
// Mac"; the Linux build of "this computer"; a browser page is neither, so it speaks of the
// desktop app and the user's computer. hostPlatform() (bridge.js) picks the column.
//
// Markup marks such a text with data-ptext="<key>"; scripts read platformText(key).

import { hostPlatform } from './bridge.js';

export let PLATFORM_TEXTS = {
  versionPop: {
    macos: 'v0.2.5 · In the desktop app, phoenixd runs on this Mac (your seed, mainnet). The website is demo. Advanced Mode is off by default — only Lightning and Profile stay unblurred.',
    linux: 'v0.2.5 · In the desktop app, phoenixd runs on this computer (your seed, mainnet). The website is demo. Advanced Mode is off by default — only Lightning and Profile stay unblurred.',
    web: 'v0.2.5 · In the desktop app, phoenixd runs on your own computer (your seed, mainnet). The website is demo. Advanced Mode is off by default — only Lightning and Profile stay unblurred.',
  },
  heroVersion: {
    macos: 'Live in the Mac app · demo in the browser · v0.2.5',
    linux: 'Live in the desktop app · demo in the browser · v0.2.5',
    web: 'Live in the desktop app · demo in the browser · v0.2.5',
  },
  heroText: {
    macos: 'In the desktop app, phoenixd runs on this Mac — your seed, your node. This website is demo only. Click to open the wallet, or pop it out as its own rectangle.',
    linux: 'In the desktop app, phoenixd runs on this computer — your seed, your node. This website is demo only. Click to open the wallet, or pop it out as its own rectangle.',
    web: 'In the desktop app, phoenixd runs on your own computer — your seed, your node. This website is demo only. Click to open the wallet, or pop it out as its own rectangle.',
  },
  keysStay: {
    macos: 'Whenever you install a new version, sweep funds first. Keys stay on this Mac.',
    linux: 'Whenever you install a new version, sweep funds first. Keys stay on this computer, in its keyring.',
    web: 'Whenever you install a new version, sweep funds first. In the desktop app, keys stay on your computer.',
  },
  tierLightning: {
    macos: 'qv-wallet runs phoenixd on this Mac: send and receive over Lightning.',
    linux: 'qv-wallet runs phoenixd on this computer: send and receive over Lightning.',
    web: 'In the desktop app, qv-wallet runs phoenixd on your computer: send and receive over Lightning.',
  },
  walletNote: {
    macos: 'Powered by phoenixd on this Mac. You hold the seed — we do not. Lightning for daily spending, not a hardware vault. Back up your phrase. Sweep funds before you install an update.',
    linux: 'Powered by phoenixd on this computer. You hold the seed — we do not. Lightning for daily spending, not a hardware vault. Back up your phrase. Sweep funds before you install an update.',
    web: 'In the desktop app, powered by phoenixd on your computer. You hold the seed — we do not. Lightning for daily spending, not a hardware vault. Back up your phrase. Sweep funds before you install an update.',
  },
  cliPath: {
    macos: '/Applications/Quenvik.app/Contents/MacOS/quenvik-ai --check',
    linux: 'quenvik-ai --check',
    web: 'quenvik-ai --check',
  },
  cliNote: {
    macos: 'A small helper that runs one prompt through the on-device model and prints the answer. It ships inside the desktop app, next to the main program, and needs no network.',
    linux: 'A small helper that runs one prompt through the on-device model and prints the answer. It sits next to the quenvik program and needs no network. This computer has no on-device model, so --check reports that it is unavailable.',
    web: 'A small helper that runs one prompt through the on-device model and prints the answer. It ships inside the desktop app, next to the main program, and needs no network.',
  },
  downloadKicker: {
    macos: 'macOS Desktop App · Apple Silicon',
    linux: 'Desktop app for Mac · Apple Silicon',
    web: 'macOS Desktop App · Apple Silicon',
  },
  downloadNote: {
    macos: 'Version 0.2.5 · requires macOS 14 or later on Apple Silicon (M1 or newer).',
    linux: 'You are using the desktop app on this computer, version 0.2.5. The download below is the Mac version: it requires macOS 14 or later on Apple Silicon (M1 or newer).',
    web: 'Version 0.2.5 · requires macOS 14 or later on Apple Silicon (M1 or newer).',
  },
  keySaved: {
    macos: 'Company / device key saved on this Mac. Restart is not required.',
    linux: 'Company / device key saved on this computer. Restart is not required.',
    web: 'Company / device key saved in this browser. Restart is not required.',
  },
  nodeStarting: {
    macos: 'Starting phoenixd on this Mac…',
    linux: 'Starting phoenixd on this computer…',
    web: 'Starting phoenixd on this computer…',
  },
  nodeLive: {
    macos: 'phoenixd is running on this Mac. This wallet is yours.',
    linux: 'phoenixd is running on this computer. This wallet is yours.',
    web: 'phoenixd is running on this computer. This wallet is yours.',
  },
  nodePaid: {
    macos: '✓ Paid via phoenixd on this Mac',
    linux: '✓ Paid via phoenixd on this computer',
    web: '✓ Paid via phoenixd on this computer',
  },
};

export function platformText(key) {
  var row = PLATFORM_TEXTS[key];
  if (!row) return '';
  var platform = hostPlatform();
  return row[platform] !== undefined ? row[platform] : row.macos;
}

// The node supervisor's status texts name the Mac. On another platform the page says what
// is true there, including how a user gets a node when none is installed.
let NODE_MESSAGES_ELSEWHERE = [
  { mac: 'phoenixd is already running on this Mac. This wallet is yours.',
    other: 'phoenixd is already running on this computer. This wallet is yours.' },
  { mac: 'phoenixd is running on this Mac. This wallet is yours.',
    other: 'phoenixd is running on this computer. This wallet is yours.' },
  { prefix: 'phoenixd binary not found in the app bundle.',
    other: 'phoenixd is not installed. Install the phoenixd program next to quenvik or on your PATH, then press Refresh.' },
];

export function platformNodeMessage(text) {
  if (typeof text !== 'string' || hostPlatform() === 'macos') return text;
  for (var i = 0; i < NODE_MESSAGES_ELSEWHERE.length; i++) {
    var row = NODE_MESSAGES_ELSEWHERE[i];
    if (row.mac === text || (row.prefix && text.indexOf(row.prefix) === 0)) return row.other;
  }
  return text.replace(/\bthis Mac\b/g, 'this computer');
}

export function applyPlatformTexts() {
  var nodes = document.querySelectorAll('[data-ptext]');
  for (var i = 0; i < nodes.length; i++) {
    var text = platformText(nodes[i].getAttribute('data-ptext'));
    if (text) nodes[i].textContent = text;
  }
  var root = document.documentElement;
  if (root) root.setAttribute('data-platform', hostPlatform());
}
