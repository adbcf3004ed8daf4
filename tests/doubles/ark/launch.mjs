// Starts the Ark server double (server.mjs) in a child process on a free loopback port and
// hands back its address and control calls.
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const SERVER = join(dirname(fileURLToPath(import.meta.url)), 'server.mjs');

export async function startArkDouble() {
  const child = spawn(process.execPath, [SERVER, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('Ark double did not start')), 10000);
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`Ark double exited with ${code}`)); });
    createInterface({ input: child.stdout }).once('line', (l) => { clearTimeout(timer); resolve(l); });
  });
  const match = /^listening (\d+)$/.exec(line.trim());
  if (!match) throw new Error(`unexpected first line: ${line}`);
  const base = `http://127.0.0.1:${match[1]}`;
  return {
    base,
    async control(body) {
      const res = await fetch(`${base}/__control`, { method: 'POST', body: JSON.stringify(body) });
      if (!res.ok) throw new Error(`control failed: ${res.status}`);
    },
    requests: async () => (await fetch(`${base}/__requests`)).json(),
    stop: () => new Promise((r) => {
      if (child.exitCode !== null) return r();
      child.once('exit', r);
      child.kill('SIGTERM');
    }),
  };
}

// The output script an Ark address pays, as the indexer lists it: a taproot output of the
// address's last 32 bytes (after the version byte and the operator's key).
export async function arkAddressScript(address) {
  const { bech32m, hex } = await import('@scure/base');
  const data = bech32m.fromWords(bech32m.decode(address, 1000).words);
  return `5120${hex.encode(data.slice(33, 65))}`;
}
