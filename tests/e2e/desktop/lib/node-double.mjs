// What the desktop tests that start the node double share: whether something listens on a
// loopback port, and stopping every node double the program started (the program never stops
// the node it started, so a test stops what the double's start log names).
import { existsSync, readFileSync } from 'node:fs';
import { connect } from 'node:net';

export function portOpen(port) {
  return new Promise((done) => {
    const socket = connect({ host: '127.0.0.1', port });
    socket.setTimeout(300);
    socket.once('connect', () => { socket.destroy(); done(true); });
    socket.once('timeout', () => { socket.destroy(); done(false); });
    socket.once('error', () => done(false));
  });
}

// Sends SIGTERM to every process id in the start log the double appends to
// (PHOENIXD_DOUBLE_START_LOG), one per line.
export function stopDoubles(startLog) {
  if (!existsSync(startLog)) return;
  for (const line of readFileSync(startLog, 'utf8').split('\n')) {
    const pid = Number(line.trim());
    if (!Number.isInteger(pid) || pid <= 0) continue;
    try { process.kill(pid, 'SIGTERM'); } catch { /* already gone */ }
  }
}
