// The headless app (quorl_api_host) for the node tests: a fresh HOME, its
// own daemon, commands over stdin, and a close() that stops both.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(pred, what, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

export async function startHeadlessApp(binDir, prefix) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const env = { ...process.env, HOME: home, SHELL: '/bin/sh', QUORL_LOG: 'warn' };
  const daemon = spawn(path.join(binDir, 'quorl-session-daemon'), ['daemon'], { env, stdio: 'ignore' });
  let host;
  const close = async () => {
    if (host) {
      host.stdin.end();
      await Promise.race([once(host, 'exit'), sleep(10000)]);
      host.kill('SIGKILL');
    }
    daemon.kill('SIGKILL');
    fs.rmSync(home, { recursive: true, force: true });
  };
  try {
    await waitFor(() => fs.existsSync(path.join(home, '.quorl', 'daemon.sock')), 'the daemon');
    host = spawn(path.join(binDir, 'quorl_api_host'), [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    const lines = readline.createInterface({ input: host.stdout })[Symbol.asyncIterator]();
    const { port } = JSON.parse((await lines.next()).value);
    const call = async (cmd, args = {}) => {
      host.stdin.write(JSON.stringify({ cmd, args }) + '\n');
      const reply = JSON.parse((await lines.next()).value);
      if (!('ok' in reply)) throw new Error(`${cmd}: ${reply.err}`);
      return reply.ok;
    };
    return { home, env, port, call, close };
  } catch (e) {
    await close();
    throw e;
  }
}
