// Exact money amounts. USDB travels in millionths and fiat in minor units, always as whole
// numbers; text typed by the user is turned into minor units digit by digit and minor
// units are shown digit by digit, so no binary floating-point error (0.1 + 0.2) can move
// a cent or a millionth on its way to or from the backend.

let DECIMAL_TEXT = /^\s*([+-])?(\d*)(?:\.(\d*))?(?:[eE]([+-]?\d{1,4}))?\s*$/;

// Decimal text ("12.345", "1e-7", "  10 ") to whole minor units with `places` decimals,
// rounded to the nearest unit with halves away from zero: ("12.345", 6) → 12345000,
// ("0.0000004", 6) → 0. Answers null for anything that is not a decimal number or does
// not fit a safe integer.
export function parseDecimalToMinor(text, places) {
  var scale = places === undefined ? 6 : Number(places);
  if (!Number.isInteger(scale) || scale < 0) return null;
  var match = DECIMAL_TEXT.exec(text === undefined || text === null ? '' : String(text));
  if (!match) return null;
  var whole = match[2] || '';
  var fraction = match[3] || '';
  if (whole === '' && fraction === '') return null;
  var digits = whole + fraction;
  // Where the decimal point falls in `digits` once it is moved right by `scale` places.
  var point = whole.length + (match[4] ? Number(match[4]) : 0) + scale;
  var kept;
  var firstDropped;
  if (point <= 0) {
    kept = '0';
    firstDropped = point === 0 ? digits.charAt(0) : '0';
  } else if (point >= digits.length) {
    kept = digits + '0'.repeat(point - digits.length);
    firstDropped = '0';
  } else {
    kept = digits.slice(0, point);
    firstDropped = digits.charAt(point);
  }
  var units = BigInt(kept || '0');
  if (firstDropped >= '5') units += 1n;
  if (match[1] === '-') units = -units;
  if (units > BigInt(Number.MAX_SAFE_INTEGER) || units < -BigInt(Number.MAX_SAFE_INTEGER)) return null;
  var value = Number(units);
  return value === 0 ? 0 : value;
}

// Whole minor units as a BigInt, or null when the value is not a whole number (a missing
// amount, text that is not an integer, a fraction).
function minorUnitsOf(value) {
  if (typeof value === 'bigint') return value;
  if (typeof value === 'number') return Number.isSafeInteger(value) ? BigInt(value) : null;
  if (typeof value === 'string' && /^\s*-?\d+\s*$/.test(value)) return BigInt(value.trim());
  return null;
}

// Sums the minor units of a list, a missing or non-numeric entry counting as 0.
export function sumMinorUnits(values) {
  var total = 0n;
  for (var i = 0; i < (values || []).length; i++) {
    var units = minorUnitsOf(values[i]);
    if (units !== null) total += units;
  }
  return total;
}

function groupThousands(digits) {
  return digits.replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

// Minor units with `decimals` places (default 6) shown with exactly two fraction digits,
// halves rounded away from zero: (1750000) → "1.75", (12345, 2) → "123.45",
// (123456789012, 6, {grouping: true}) → "123,456.79". A missing or non-numeric amount
// shows as "0.00"; an amount that is not whole (some backends send plain numbers) is
// shown through the ordinary number format.
export function formatMinorUnits(amount, decimals, options) {
  var places = decimals === undefined || decimals === null ? 6 : Number(decimals);
  if (!Number.isInteger(places) || places < 0 || places > 30) places = 6;
  var grouping = !options || options.grouping !== false;
  var units = minorUnitsOf(amount);
  if (units === null) {
    var value = Number(amount);
    if (amount === null || amount === undefined || amount === '' || !isFinite(value)) value = 0;
    return (value / Math.pow(10, places)).toLocaleString('en-US', {
      minimumFractionDigits: 2, maximumFractionDigits: 2, useGrouping: grouping,
    });
  }
  var negative = units < 0n;
  if (negative) units = -units;
  // Bring the amount to hundredths, rounding half away from zero.
  var hundredths;
  if (places >= 2) {
    var divisor = 10n ** BigInt(places - 2);
    hundredths = units / divisor;
    if (divisor > 1n && (units % divisor) * 2n >= divisor) hundredths += 1n;
  } else {
    hundredths = units * 10n ** BigInt(2 - places);
  }
  var text = hundredths.toString().padStart(3, '0');
  var whole = text.slice(0, -2);
  var shown = (grouping ? groupThousands(whole) : whole) + '.' + text.slice(-2);
  return negative && hundredths !== 0n ? '-' + shown : shown;
}
