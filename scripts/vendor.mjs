// Copies the third-party browser scripts installed by npm into ui/vendor/, from where the
// build embeds them. Nothing is loaded from a CDN at run time.
import { cpSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const modules = join(root, 'node_modules');
const vendor = join(root, 'ui', 'vendor');

function copyIfChanged(from, to) {
  mkdirSync(dirname(to), { recursive: true });
  if (existsSync(to) && statSync(to).size === statSync(from).size &&
      readFileSync(to).equals(readFileSync(from))) return;
  cpSync(from, to);
}

const files = [
  ['@noble/secp256k1/index.js', 'noble-secp256k1.js'],
  ['@noble/secp256k1/LICENSE', 'noble-secp256k1-LICENSE'],
  ['qrcode-generator/dist/qrcode.js', 'qrcode.js'],
  ['qrcode-generator/LICENSE', 'qrcode-LICENSE'],
  // Formatted chat replies: the Markdown parser, a plain browser build that defines one
  // global and uses no eval. Its tokens are turned into elements by the page itself.
  ['marked/lib/marked.umd.js', 'marked.js'],
  ['marked/LICENSE', 'marked-LICENSE'],
];
for (const [from, to] of files) {
  const source = join(modules, from);
  if (!existsSync(source)) {
    if (from.endsWith('LICENSE')) continue;
    console.error(`vendor: ${from} is missing; run npm ci`);
    process.exit(1);
  }
  copyIfChanged(source, join(vendor, to));
}

// The sign-in SDK's browser build loads its chunks from beside itself.
const clerkDist = join(modules, '@clerk/clerk-js/dist');
if (existsSync(clerkDist)) {
  const wanted = readdirSync(clerkDist).filter((name) =>
    name === 'clerk.browser.js' || /_clerk\.browser_[0-9a-f]+_.*\.js$/.test(name));
  const target = join(vendor, 'clerk');
  if (existsSync(target)) {
    for (const name of readdirSync(target)) if (!wanted.includes(name) && name !== 'LICENSE') rmSync(join(target, name));
  }
  for (const name of wanted) copyIfChanged(join(clerkDist, name), join(target, name));
  const license = join(modules, '@clerk/clerk-js/LICENSE');
  if (existsSync(license)) copyIfChanged(license, join(target, 'LICENSE'));
}

// The Ark wallet engine: our adapter over the Ark SDK and its swap companion, bundled into
// one minified ES module. It is rebuilt only when the adapter or the installed packages
// changed, so an ordinary build does not pay for it.
const engineEntry = join(root, 'src/ark-engine/index.js');
const engineOut = join(vendor, 'ark-engine.js');
const engineInputs = [engineEntry, join(root, 'package-lock.json')];
const stale = !existsSync(engineOut) ||
  engineInputs.some((file) => existsSync(file) && statSync(file).mtimeMs > statSync(engineOut).mtimeMs);
if (stale) {
  let esbuild;
  try {
    esbuild = await import('esbuild');
  } catch {
    console.error('vendor: esbuild is missing; run npm ci');
    process.exit(1);
  }
  mkdirSync(vendor, { recursive: true });
  await esbuild.build({
    entryPoints: [engineEntry],
    outfile: engineOut,
    bundle: true,
    format: 'esm',
    platform: 'browser',
    target: 'es2022',
    minify: true,
    legalComments: 'eof',
    // Optional native and mobile back-ends of the SDKs never load in a page.
    external: ['expo-*', 'react-native', 'better-sqlite3', 'ws'],
    logLevel: 'error',
  });
}
