// Start-up to the loaded page, and memory once it has loaded, for the program and the
// minimal WebKitGTK baseline showing the same page. Both start as the desktop tests start
// the program (folders of their own, no node to find, no outside server), print
// "page-loaded" at their page's first DOMContentLoaded (QUENVIK_ANNOUNCE_LOAD=1), and are
// sampled then: PSS over the whole process tree (the UI process and WebKit's web and
// network processes).
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { buildDir, binary, makeHome, programEnv, removeHome } from '../tests/e2e/desktop/lib/driver.mjs';

const RUNS = 5;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function tree(pid) {
  const all = [];
  const queue = [pid];
  while (queue.length) {
    const p = queue.shift();
    all.push(p);
    let tasks = [];
    try { tasks = readdirSync(`/proc/${p}/task`); } catch { continue; }
    for (const task of tasks) {
      try {
        for (const child of readFileSync(`/proc/${p}/task/${task}/children`, 'utf8').trim().split(/\s+/)) {
          if (child) queue.push(Number(child));
        }
      } catch { /* gone */ }
    }
  }
  return all;
}

function treePssKb(pid) {
  let kb = 0;
  for (const p of tree(pid)) {
    try { kb += Number(/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'))[1]); } catch { /* gone */ }
  }
  return kb;
}

function names(pid) {
  return tree(pid).map((p) => { try { return readFileSync(`/proc/${p}/comm`, 'utf8').trim(); } catch { return ''; } });
}

async function once(command, args) {
  const home = makeHome('quenvik-bench-');
  const started = performance.now();
  const child = spawn(command, args, {
    env: programEnv(home, { QUENVIK_ANNOUNCE_LOAD: '1' }),
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  try {
    const lines = createInterface({ input: child.stdout });
    const loadedMs = await new Promise((resolveLoaded, reject) => {
      const timer = setTimeout(() => reject(new Error(`${command} showed no loaded page within 60 s`)), 60000);
      lines.on('line', (line) => {
        if (line.trim() !== 'page-loaded') return;
        clearTimeout(timer);
        resolveLoaded(performance.now() - started);
      });
      child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`${command} exited with ${code} before its page loaded`)); });
    });
    const kb = treePssKb(child.pid);
    const started_ = names(child.pid);
    if (started_.some((name) => /phoenix/i.test(name))) throw new Error(`${command} started a node: ${started_.join(', ')}`);
    return { loadedMs, kb };
  } finally {
    child.kill('SIGTERM');
    if (child.exitCode === null) await new Promise((r) => child.on('exit', r));
    removeHome(home);
  }
}

async function measure(command, args) {
  const runs = [];
  for (let i = 0; i < RUNS; i++) runs.push(await once(command, args));
  return { loadedMs: median(runs.map((r) => r.loadedMs)), kb: median(runs.map((r) => r.kb)) };
}

const app = await measure(binary, []);
const base = await measure(join(buildDir, 'bench', 'quenvik-baseline'), [resolve('ui')]);
console.log(`startup_page_loaded_ms: ${app.loadedMs.toFixed(1)}`);
console.log(`startup_page_loaded_baseline_ms: ${base.loadedMs.toFixed(1)}`);
console.log(`startup_page_loaded_ratio: ${(app.loadedMs / base.loadedMs).toFixed(3)}`);
console.log(`pss_quenvik_mb: ${(app.kb / 1024).toFixed(1)}`);
console.log(`pss_baseline_mb: ${(base.kb / 1024).toFixed(1)}`);
console.log(`pss_extra_mb: ${((app.kb - base.kb) / 1024).toFixed(1)}`);
