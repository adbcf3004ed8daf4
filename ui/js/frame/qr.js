// QR codes for every wallet view, drawn with the QR encoder served from the program's own
// assets. Without the encoder, or for a text too long to encode, the text itself is shown,
// so an invoice is never lost.

import { el } from './dom.js';

let QR_SIZE = 180;
let QR_DARK = '#12080B';
let QR_LIGHT = '#ffffff';

function renderQrText(el, value) {
  var block = document.createElement('pre');
  block.className = 'qr-fallback';
  block.style.fontFamily = 'var(--mono)';
  block.style.fontSize = '11px';
  block.style.wordBreak = 'break-all';
  block.style.whiteSpace = 'pre-wrap';
  block.style.padding = '10px';
  block.style.margin = '0';
  block.textContent = value;
  el.appendChild(block);
}

function renderQrCanvas(el, value) {
  var qr = window.qrcode(0, 'M');
  qr.addData(value);
  qr.make();
  var count = qr.getModuleCount();
  var canvas = document.createElement('canvas');
  canvas.width = QR_SIZE;
  canvas.height = QR_SIZE;
  canvas.className = 'qr-canvas';
  canvas.setAttribute('role', 'img');
  canvas.setAttribute('aria-label', value);
  var ctx = canvas.getContext('2d');
  ctx.fillStyle = QR_LIGHT;
  ctx.fillRect(0, 0, QR_SIZE, QR_SIZE);
  ctx.fillStyle = QR_DARK;
  var cell = QR_SIZE / count;
  for (var row = 0; row < count; row++) {
    for (var col = 0; col < count; col++) {
      if (!qr.isDark(row, col)) continue;
      // Whole-pixel edges leave no hairline gaps between neighbouring modules.
      var x = Math.floor(col * cell), y = Math.floor(row * cell);
      ctx.fillRect(x, y, Math.ceil((col + 1) * cell) - x, Math.ceil((row + 1) * cell) - y);
    }
  }
  el.appendChild(canvas);
}

export function renderQr(el, text) {
  if (!el) return;
  el.textContent = '';
  el.style.display = '';
  var value = String(text === undefined || text === null ? '' : text);
  if (typeof window.qrcode !== 'function') {
    renderQrText(el, value);
    return;
  }
  try {
    renderQrCanvas(el, value);
  } catch (e) {
    // The encoder throws when the text exceeds what a QR code can hold.
    el.textContent = '';
    renderQrText(el, value);
  }
}
