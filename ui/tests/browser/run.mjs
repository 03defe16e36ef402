// Headless Chromium against the built page and the command layer, with the
// fake bridge standing in for the native shell. Usage:
//   node tests/browser/run.mjs [--dist DIR]
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { chromium } from 'playwright-core';

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const distArg = process.argv.indexOf('--dist');
const distDir = path.resolve(distArg > 0 ? process.argv[distArg + 1] : path.join(uiDir, 'dist'));
const fakeBridge = fs.readFileSync(path.join(uiDir, 'src/lib/testing/fake-bridge.js'), 'utf8');
const appFake = fs.readFileSync(path.join(uiDir, 'tests/browser/app-fake.js'), 'utf8');

// The policy the app's pages are served with: our own scripts only, inline
// styles, media from the app and the localhost server.
const CSP = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data: blob: http://127.0.0.1:*",
  "media-src 'self' blob: http://127.0.0.1:*",
  "connect-src 'self'",
  "object-src 'none'",
  "base-uri 'none'",
].join('; ');

const MIME = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json', '.svg': 'image/svg+xml', '.png': 'image/png', '.woff2': 'font/woff2' };

let tmpDir;
let server;
let origin;
let browser;

function serve(roots) {
  return http.createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    // Chromium asks for a favicon on its own; the page never does.
    if (url.pathname === '/favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    const [prefix, root] = Object.entries(roots).find(([p]) => url.pathname.startsWith(p)) ?? [];
    let rel = prefix === undefined ? null : decodeURIComponent(url.pathname.slice(prefix.length));
    if (rel === '' || rel?.endsWith('/')) rel += 'index.html';
    const file = rel === null ? null : path.resolve(root, rel);
    if (!file || !file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { 'content-type': 'text/plain' }).end('not found');
      return;
    }
    res.writeHead(200, {
      'content-type': MIME[path.extname(file)] ?? 'application/octet-stream',
      'content-security-policy': CSP,
      'cache-control': 'no-store',
    });
    fs.createReadStream(file).pipe(res);
  });
}

before(async () => {
  assert.ok(fs.existsSync(path.join(distDir, 'index.html')), `no built page in ${distDir}`);
  tmpDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorl-ui-browser-'));
  const harnessDir = path.join(tmpDir, 'harness');
  await build({
    root: uiDir,
    base: '/harness/',
    logLevel: 'error',
    configFile: path.join(uiDir, 'vite.config.ts'),
    build: { outDir: harnessDir, emptyOutDir: true, rollupOptions: { input: path.join(uiDir, 'tests/browser/harness.html') } },
  });
  // Vite keeps the input's folder structure: the page is tests/browser/harness.html.
  server = serve({ '/harness/': harnessDir, '/': distDir });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({
    executablePath: process.env.QUORL_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: false,
    timeout: 60_000,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
  if (tmpDir) fs.rmSync(tmpDir, { recursive: true, force: true });
});

/**
 * A fresh page with the fake bridge installed (unless bridge is false), fixed
 * answers for some commands, and every problem recorded.
 */
async function openPage(url, { bridge = true, answers = {}, app = false, setup = null, setupArg = null } = {}) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const problems = [];
  const warnings = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
    if (msg.type() === 'warning') warnings.push(msg.text());
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('requestfailed', (req) => problems.push(`request failed: ${req.url()}`));
  page.on('response', (res) => {
    if (res.status() >= 400) problems.push(`HTTP ${res.status()}: ${res.url()}`);
  });
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  if (bridge) {
    await page.addInitScript(fakeBridge);
    if (app) await page.addInitScript(appFake);
    if (setup) await page.addInitScript(setup, setupArg);
    await page.addInitScript((fixed) => {
      for (const [cmd, value] of Object.entries(fixed)) window.__quorlFake.respond(cmd, () => value);
    }, answers);
  }
  await page.goto(url);
  return { page, problems, warnings, context };
}

async function openHarness() {
  const opened = await openPage(`${origin}/harness/tests/browser/harness.html`);
  await opened.page.waitForSelector('body[data-ready="true"]', { state: 'attached', timeout: 30_000 });
  return opened;
}

function documentFacts(page) {
  return page.evaluate(() => ({
    lang: document.documentElement.lang,
    charset: document.characterSet,
    title: document.title,
    viewport: document.querySelector('meta[name=viewport]')?.getAttribute('content'),
    scripts: [...document.querySelectorAll('script')].map((s) => ({ type: s.type, src: s.src && new URL(s.src).pathname, crossorigin: s.hasAttribute('crossorigin') })),
    styles: [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => ({ href: new URL(l.href).pathname, crossorigin: l.hasAttribute('crossorigin') })),
    bodyChildren: [...document.body.children].map((e) => `${e.tagName.toLowerCase()}#${e.id}`),
    bridge: ['resolve', 'reject', 'channel', 'event'].map((f) => typeof window.__quorlBridge?.[f]),
    violations: window.__violations,
  }));
}

test('the built page boots under the content policy and reaches the shell', async () => {
  const { page, problems, context } = await openPage(`${origin}/index.html?workspace=w%201`, { app: true });
  await page.getByText('Persistent terminal sessions, beautifully managed.').waitFor({ timeout: 30_000 });
  const doc = await documentFacts(page);
  assert.equal(doc.lang, 'en');
  assert.equal(doc.charset, 'UTF-8');
  assert.equal(doc.title, 'Quorl');
  assert.equal(doc.viewport, 'width=device-width, initial-scale=1.0');
  assert.equal(doc.scripts.length, 1);
  assert.match(doc.scripts[0].src, /^\/assets\/[^/]+\.js$/);
  assert.equal(doc.scripts[0].type, 'module');
  assert.equal(doc.scripts[0].crossorigin, true);
  assert.equal(doc.styles.length, 1);
  assert.match(doc.styles[0].href, /^\/assets\/[^/]+\.css$/);
  assert.equal(doc.styles[0].crossorigin, true);
  assert.deepEqual(doc.bodyChildren, ['div#app']);
  assert.deepEqual(doc.bridge, ['function', 'function', 'function', 'function']);
  assert.deepEqual(doc.violations, []);
  assert.deepEqual(problems, []);
  await context.close();
});

test('without a native side the page still renders and only warns', async () => {
  const { page, problems, warnings, context } = await openPage(`${origin}/`, { bridge: false });
  await page.getByRole('heading', { name: 'Quorl' }).waitFor({ timeout: 30_000 });
  await page.waitForFunction(() => document.querySelector('.status-bar'));
  assert.deepEqual(problems, []);
  assert.ok(warnings.some((w) => w.includes('Native bridge unavailable')), warnings.join('\n'));
  await context.close();
});

test('each wrapper sends its argument object', async () => {
  const { page, problems, context } = await openHarness();
  const results = await page.evaluate(() => window.__harness.runIpcCases());
  const failed = results.filter((r) => r.problems.length > 0).map((r) => `${r.name}: ${r.problems.join('; ')}`);
  assert.deepEqual(failed, []);
  assert.ok(results.length >= 39);
  assert.deepEqual(problems, []);
  await context.close();
});

test('rejection texts reach the caller unchanged', async () => {
  const { page, context } = await openHarness();
  const got = await page.evaluate(async () => {
    const { ipc } = window.__harness;
    const fake = window.__quorlFake;
    fake.respond('session_kill', () => {
      throw 'Session not found: 0b8e9c1a-4a55-4f6b-9a7e-2d1f3c5b6a70';
    });
    fake.respond('fs_read_file', () => {
      throw 'invalid args `path` for command `fs_read_file`: command fs_read_file missing required key path';
    });
    const outcome = (p) => p.then((v) => ({ resolved: v }), (e) => ({ rejected: e, isString: typeof e === 'string' }));
    return [
      await outcome(ipc.sessionKill('0b8e9c1a-4a55-4f6b-9a7e-2d1f3c5b6a70')),
      await outcome(ipc.fsReadFile({})),
      await outcome(window.__quorlBridge.invoke('Session_list', {})),
    ];
  });
  assert.deepEqual(got, [
    { rejected: 'Session not found: 0b8e9c1a-4a55-4f6b-9a7e-2d1f3c5b6a70', isString: true },
    { rejected: 'invalid args `path` for command `fs_read_file`: command fs_read_file missing required key path', isString: true },
    { rejected: 'Command Session_list not found', isString: true },
  ]);
  await context.close();
});

// Drives the page the way the shell does: script text, one statement per queue
// item, values written inline as JSON.
function drainScript(items) {
  const body = items.map(([fn, ...args]) => `window.__quorlBridge.${fn}(${args.map((a) => JSON.stringify(a)).join(',')})`).join(';');
  return `if(window.__quorlBridge){${body};}`;
}

test('channel messages are handled in order across drains', async () => {
  const { page, problems, context } = await openHarness();
  await page.evaluate(() => {
    const { ipc } = window.__harness;
    window.__quorlFake.respond('session_attach', () => new Promise(() => {}));
    window.__received = [];
    window.__attach = ipc.sessionAttach('s1', (m) => window.__received.push(m));
    window.__attach.then((v) => (window.__attached = v));
  });
  const call = await page.evaluate(() => window.__quorlFake.lastCall('session_attach'));
  const channel = Number(call.args.onOutput.slice('__CHANNEL__:'.length));
  // `seq 1 3000` as a shell would print it, cut at awkward places: chunks of
  // 97 bytes, so lines and multi-byte text span messages.
  const text = Array.from({ length: 3000 }, (_, i) => `${i + 1}${i % 500 === 0 ? ' é€' : ''}\n`).join('');
  const bytes = [...Buffer.from(text, 'utf8')];
  const messages = [];
  for (let i = 0; i < bytes.length; i += 97) messages.push({ type: 'Data', data: bytes.slice(i, i + 97) });
  messages.push({ type: 'Exited', exit_code: 0 });
  const items = messages.map((m) => ['channel', channel, m]);
  items.splice(5, 0, ['resolve', call.id, null]);
  for (let i = 0; i < items.length; i += 40) await page.evaluate(drainScript(items.slice(i, i + 40)));
  const got = await page.evaluate(() => {
    const { fromByteArray } = window.__harness;
    const data = window.__received.filter((m) => m.type === 'Data');
    const joined = new Uint8Array(data.reduce((n, m) => n + m.data.length, 0));
    let at = 0;
    for (const m of data) {
      joined.set(fromByteArray(m.data), at);
      at += m.data.length;
    }
    return { text: new TextDecoder().decode(joined), count: window.__received.length, last: window.__received.at(-1), attached: window.__attached };
  });
  assert.equal(got.count, messages.length);
  assert.equal(got.text, text);
  assert.deepEqual(got.last, { type: 'Exited', exit_code: 0 });
  assert.equal(got.attached, null);
  assert.deepEqual(problems, []);
  await context.close();
});

test('application events reach the listeners of the page', async () => {
  const { page, context } = await openHarness();
  await page.evaluate(() => {
    window.__events = [];
    window.__harness.shell.listenEvent('quorl://state-changed', (p) => window.__events.push(p));
  });
  await page.evaluate(drainScript([['event', 'quorl://state-changed', 'hosts'], ['event', 'quorl://other', 1], ['event', 'quorl://state-changed', 'preferences']]));
  assert.deepEqual(await page.evaluate(() => window.__events), ['hosts', 'preferences']);
  await context.close();
});

// ---- The app against the fake native side (tests/browser/app-fake.js) ----

const cmds = (page) => page.evaluate(() => window.__quorlFake.calls.map((c) => c.cmd));
const callsOf = (page, cmd) => page.evaluate((c) => window.__quorlFake.calls.filter((x) => x.cmd === c), cmd);

/** The emulator's screen of a session as text lines (trailing blanks dropped). */
function screenText(page, sessionId) {
  return page.evaluate((id) => {
    const term = window.__quorlTestHooks?.terminals.get(id);
    if (!term) return null;
    const b = term.buffer.active;
    const lines = [];
    for (let y = 0; y < b.length; y++) lines.push(b.getLine(y).translateToString(true));
    return lines.join('\n').trimEnd();
  }, sessionId);
}

async function waitScreen(page, sessionId, predicate, what) {
  const deadline = Date.now() + 20_000;
  let text = null;
  while (Date.now() < deadline) {
    text = await screenText(page, sessionId);
    if (text !== null && predicate(text)) return text;
    await page.waitForTimeout(50);
  }
  assert.fail(`timed out waiting for ${what}; screen:\n${text}`);
}

async function openApp(options = {}) {
  const opened = await openPage(`${origin}/index.html`, { app: true, ...options });
  await opened.page.waitForFunction(() => window.__quorlTestHooks, null, { timeout: 30_000 }).catch(() => {
    throw new Error('the page has no test hooks: build it with QUORL_UI_TEST_HOOKS=1');
  });
  await opened.page.getByText('Persistent terminal sessions, beautifully managed.').waitFor({ timeout: 30_000 });
  return opened;
}

async function newTab(page) {
  const before = (await callsOf(page, 'session_resize')).length;
  await page.keyboard.press('Control+Shift+T');
  await page.waitForFunction((n) => window.__quorlFake.calls.filter((c) => c.cmd === 'session_resize').length > n, before, { timeout: 20_000 });
  const created = await page.evaluate(() => window.__app.sessions.at(-1).id);
  return created;
}

test('start-up with an empty store creates "My Workspace" and shows the welcome view in the dark theme', async () => {
  const { page, problems, context } = await openApp();
  const order = (await cmds(page)).filter((c) => c.startsWith('app_store') || c.startsWith('session'));
  assert.deepEqual(order.slice(0, 2), ['app_store_get', 'app_store_get']);
  const create = await callsOf(page, 'app_store_workspace_create');
  assert.deepEqual(create.map((c) => c.args), [{ name: 'My Workspace' }]);
  assert.ok(order.indexOf('app_store_workspace_create') < order.indexOf('session_list'));
  assert.ok(!order.includes('app_store_migrate'));
  const facts = await page.evaluate(() => ({
    theme: document.documentElement.dataset.theme,
    bg: getComputedStyle(document.documentElement).getPropertyValue('--bg-primary').trim(),
    body: getComputedStyle(document.body).backgroundColor,
    hint: document.querySelector('.welcome .hint')?.textContent,
  }));
  assert.deepEqual(facts, { theme: 'dark', bg: '#1a1816', body: 'rgb(26, 24, 22)', hint: 'Press Ctrl+Shift+T to create a new session' });
  assert.deepEqual(problems, []);
  await context.close();
});

test('Ctrl+Shift+T opens an attached tab; typing reaches the session in order and its echo shows', async () => {
  const { page, problems, context } = await openApp();
  const id = await newTab(page);
  const attach = (await callsOf(page, 'session_attach'))[0];
  assert.equal(attach.args.sessionId, id);
  assert.equal(attach.args.historyBytes, 65536);
  assert.deepEqual(await callsOf(page, 'session_create').then((c) => c.map((x) => x.args)), [{ workspaceId: 'w-1' }]);
  await page.waitForTimeout(300);
  const resizes = await callsOf(page, 'session_resize');
  assert.equal(resizes.length, 1, JSON.stringify(resizes.map((r) => r.args)));
  const dims = await page.evaluate((sid) => {
    const t = window.__quorlTestHooks.terminals.get(sid);
    return { cols: t.cols, rows: t.rows };
  }, id);
  assert.deepEqual(resizes[0].args, { sessionId: id, ...dims });
  assert.ok(dims.cols > 80 && dims.rows > 24, JSON.stringify(dims));
  await page.keyboard.type('echo hello');
  await waitScreen(page, id, (t) => t.includes('echo hello'), 'the echo');
  const written = (await callsOf(page, 'session_write')).map((c) => String.fromCharCode(...c.args.data)).join('');
  assert.equal(written, 'echo hello');
  await page.evaluate((sid) => window.__app.send(sid, { type: 'Exited', exit_code: 0 }), id);
  await waitScreen(page, id, (t) => t.includes('[Process exited with code 0]'), 'the exit notice');
  assert.deepEqual(problems, []);
  await context.close();
});

test('four failed attaches write one failure line; app keys switch, step and close tabs without killing', async () => {
  const { page, context } = await openApp({
    setup: () => {
      window.__app.attachFailures.s3 = 4;
    },
  });
  const first = await newTab(page);
  await page.keyboard.press('Control+Shift+T');
  // s3 fails four times: 500 + 1000 + 2000 ms of retries.
  await waitScreen(page, 's3', (t) => t.includes('[Failed to attach:'), 'the failure line');
  const text = await screenText(page, 's3');
  assert.equal(text.split('\n').filter((l) => l.includes('[Failed to attach: Session not found: s3]')).length, 1);
  assert.equal((await callsOf(page, 'session_attach')).filter((c) => c.args.sessionId === 's3').length, 4);
  const third = await newTab(page);
  const active = () => page.evaluate(() => document.querySelector('.tab.active')?.dataset.sessionId);
  assert.equal(await active(), third);
  await page.keyboard.press('Alt+1');
  assert.equal(await active(), first);
  await page.keyboard.press('Alt+9');
  assert.equal(await active(), first);
  await page.keyboard.press('Control+PageDown');
  assert.equal(await active(), 's3');
  await page.keyboard.press('Control+PageUp');
  await page.keyboard.press('Control+PageUp');
  assert.equal(await active(), third);
  const writesBefore = (await callsOf(page, 'session_write')).length;
  await page.keyboard.press('Control+Shift+W');
  assert.equal(await page.locator('.tab').count(), 2);
  assert.equal(await active(), 's3');
  const after = await cmds(page);
  assert.ok(!after.includes('session_kill'));
  // None of the app keys reached a shell.
  assert.equal((await callsOf(page, 'session_write')).length, writesBefore);
  await context.close();
});

test('grid presets through the selector, and the close sequence saves the tabs', async () => {
  const { page, problems, context } = await openApp();
  const a = await newTab(page);
  await page.click('.grid-trigger');
  await page.click('.grid-option[title="2 Columns"]');
  assert.equal(await page.locator('.grid-cell.empty').count(), 1);
  assert.equal(await page.textContent('.empty-hint'), 'Drop a tab here');
  const b = await newTab(page);
  assert.equal(await page.locator('.grid-cell:not(.hidden-cell)').count(), 2);
  assert.equal(await page.textContent('.grid-label'), '2 Columns');
  await page.click('.grid-trigger');
  await page.click('.grid-option[title="2×2 Grid"]');
  assert.equal(await page.locator('.grid-cell.empty').count(), 2);
  await page.evaluate((sid) => window.__app.sendText(sid, '\x1b]7;file://host/srv/my%20dir\x07'), a);
  await page.waitForTimeout(200);
  await page.evaluate(() => window.__quorlFake.emit('quorl://close-requested', null));
  await page.waitForFunction(() => window.__quorlFake.calls.some((c) => c.cmd === 'plugin:window|destroy'), null, { timeout: 10_000 });
  const order = (await cmds(page)).filter((c) =>
    ['app_store_workspace_update', 'app_store_save_window_state', 'session_kill_all_local', 'plugin:window|destroy'].includes(c),
  );
  assert.deepEqual(order, ['app_store_workspace_update', 'app_store_save_window_state', 'session_kill_all_local', 'plugin:window|destroy']);
  const saved = (await callsOf(page, 'app_store_workspace_update')).at(-1).args.workspace;
  assert.deepEqual(saved.tabs, [
    { title: 'zsh', remote: false, hostId: 'local', cwd: '/srv/my dir', remoteSessionId: null, daemonSocket: null, localSessionId: null },
    { title: 'zsh', remote: false, hostId: 'local', cwd: '/home/ann', remoteSessionId: null, daemonSocket: null, localSessionId: null },
  ]);
  assert.deepEqual(saved.layout, { pages: [{ preset: 'grid-2x2', slotTabIndices: [0, 1, null, null] }], activePageIndex: 0, soloTabIndex: null });
  assert.deepEqual((await callsOf(page, 'app_store_save_window_state'))[0].args.windowState, [
    { workspaceId: 'w-1', x: 10, y: 20, width: 1200, height: 830 },
  ]);
  assert.ok(b);
  assert.deepEqual(problems, []);
  await context.close();
});

test('dropped paths are typed quoted, and a path with a control character is refused', async () => {
  const { page, context } = await openApp();
  const id = await newTab(page);
  await page.evaluate(() => {
    window.__app.echo = false;
    window.__quorlFake.emit('quorl://drag-drop', { paths: ['/tmp/a.txt', "/tmp/it's here", '/tmp/x\ny'], position: { x: 5, y: 5 } });
  });
  await page.getByText('Cannot type path with control characters').waitFor({ timeout: 10_000 });
  const typed = (await callsOf(page, 'session_write')).filter((c) => c.args.sessionId === id).map((c) => new TextDecoder().decode(new Uint8Array(c.args.data)));
  assert.deepEqual(typed, ['/tmp/a.txt ', "'/tmp/it'\\''s here' "]);
  assert.equal(await page.locator('.notification.error .notification-copy').textContent(), 'Copy');
  await context.close();
});

test('the update banner goes through its phases, shows a failure and retries', async () => {
  const { page, context } = await openApp({
    setup: () => {
      let n = 0;
      window.__quorlFake.respond('plugin:updater|check', () => ({ version: '0.2.0' }));
      window.__quorlFake.respond('plugin:updater|download_and_install', () => (n++ === 0 ? Promise.reject('signature mismatch') : null));
    },
  });
  await page.getByText('Quorl 0.2.0 is available').waitFor({ timeout: 10_000 });
  await page.click('text=Update Now');
  await page.getByText('Update failed: signature mismatch').waitFor();
  const colour = await page.$eval('.update-error', (e) => getComputedStyle(e).color);
  assert.equal(colour, 'rgb(208, 97, 78)');
  await page.click('text=Update Now');
  await page.getByText('Update installed').waitFor();
  assert.equal(await page.locator('.update-error').count(), 0);
  await page.getByRole('button', { name: 'Restart' }).waitFor();
  await page.click('[aria-label=Dismiss]');
  assert.equal(await page.locator('.update-banner').count(), 0);
  await context.close();
});

test('remote-sourced text is shown as text', async () => {
  const name = '<img src=x onerror=alert(1)>';
  const { page, context, problems } = await openApp({
    setup: (n) => {
      window.__quorlFake.respond('session_create', () => {
        const s = { id: 'sx', name: n, host_id: 'local', status: 'running', cwd: '/' };
        window.__app.sessions.push(s);
        return s;
      });
      window.__alerts = 0;
      window.alert = () => window.__alerts++;
    },
    setupArg: name,
  });
  await page.keyboard.press('Control+Shift+T');
  await page.locator('.tab-title').waitFor();
  assert.equal(await page.textContent('.tab-title'), name);
  assert.equal(await page.textContent('.status-bar .session-name'), name);
  assert.equal(await page.locator('img[src=x]').count(), 0);
  assert.equal(await page.evaluate(() => window.__alerts), 0);
  assert.deepEqual(problems, []);
  await context.close();
});

test('a lost WebGL context falls back to the DOM renderer', async () => {
  const { page, context, warnings } = await openApp();
  const id = await newTab(page);
  const webgl = await page.evaluate(() => !!document.querySelector('.xterm canvas') && !!document.createElement('canvas').getContext('webgl2'));
  assert.ok(webgl, 'the terminal should draw with WebGL in this browser');
  await page.evaluate(() => {
    const canvas = [...document.querySelectorAll('.xterm canvas')].find((c) => c.getContext('webgl2'));
    canvas.getContext('webgl2').getExtension('WEBGL_lose_context').loseContext();
  });
  await page.waitForFunction(() => !document.querySelector('.xterm canvas') || document.querySelector('.xterm-rows'), null, { timeout: 10_000 });
  await page.evaluate((sid) => window.__app.sendText(sid, 'after the loss'), id);
  await page.waitForFunction(() => document.querySelector('.xterm-rows')?.textContent.includes('after the loss'), null, { timeout: 10_000 });
  assert.ok(warnings.some((w) => w.includes(`WebGL context lost for ${id}, falling back to DOM renderer`)), warnings.join('\n'));
  // WebGL drew under the content policy.
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  await context.close();
});

test('find bar and font size keys act on the active terminal', async () => {
  const { page, problems, context } = await openApp();
  const id = await newTab(page);
  await page.evaluate((sid) => window.__app.sendText(sid, 'alpha beta\r\ngamma alpha\r\n'), id);
  await page.keyboard.press('Control+Shift+F');
  await page.locator('.search-bar input').waitFor();
  await page.waitForFunction(() => document.activeElement?.placeholder === 'Search...');
  await page.keyboard.type('alpha');
  await page.keyboard.press('Enter');
  const selected = await page.evaluate((sid) => window.__quorlTestHooks.terminals.get(sid).getSelection(), id);
  assert.equal(selected, 'alpha');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.search-bar'));
  await page.waitForFunction(() => document.activeElement?.classList.contains('xterm-helper-textarea'));
  const before = await page.evaluate((sid) => {
    const t = window.__quorlTestHooks.terminals.get(sid);
    return { font: t.options.fontSize, cols: t.cols };
  }, id);
  await page.keyboard.press('Control+=');
  await page.waitForFunction((sid) => window.__quorlTestHooks.terminals.get(sid).options.fontSize === 15, id);
  const saved = (await callsOf(page, 'app_store_set_preferences')).at(-1).args.preferences;
  assert.equal(saved.fontSize, 15);
  await page.waitForFunction(
    ([sid, cols]) => window.__quorlFake.calls.some((c) => c.cmd === 'session_resize' && c.args.sessionId === sid && c.args.cols < cols),
    [id, before.cols],
    { timeout: 10_000 },
  );
  assert.equal(before.font, 14);
  // Neither key reached the shell.
  const typed = (await callsOf(page, 'session_write')).map((c) => String.fromCharCode(...c.args.data)).join('');
  assert.equal(typed, '');
  assert.deepEqual(problems, []);
  await context.close();
});

// Workspaces, sidebar, tab bar, settings and palette.

/** Saves a screenshot when QUORL_UI_SHOTS names a folder (for looking, not asserting). */
async function shot(page, name) {
  const dir = process.env.QUORL_UI_SHOTS;
  if (dir) await page.screenshot({ path: path.join(dir, `${name}.png`) });
}

const hostFixture = { id: 'h1', name: 'build', hostname: 'build.example', port: 22, username: 'ann', authMethod: 'key' };

function withSessions(arg) {
  window.__app.sessions = arg.sessions;
  window.__app.store.hosts = arg.hosts;
  if (arg.preferences) window.__app.store.preferences = arg.preferences;
  if (arg.workspaces) window.__app.store.workspaces = arg.workspaces;
  window.__app.nextId = 100;
}

async function openAppWith(setupArg) {
  const opened = await openPage(`${origin}/index.html`, { app: true, setup: withSessions, setupArg });
  await opened.page.waitForFunction(() => window.__quorlTestHooks, null, { timeout: 30_000 });
  await opened.page.locator('.sidebar .version').filter({ hasText: 'v0.1.3' }).waitFor({ timeout: 30_000 });
  return opened;
}

const sidebarRows = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('.sidebar-content > *')].map((e) =>
      e.classList.contains('session-item') ? `  ${e.querySelector('.session-name').textContent}` : (e.querySelector('.host-name') ?? e).textContent.trim(),
    ),
  );
const dotOf = (page, id) =>
  page.evaluate((sid) => document.querySelector(`.session-item[data-session-id="${sid}"] .status-dot`).style.background, id);

test('sidebar: "Local" and one section per host, no exited sessions, dots, context menu, rename and resize', async () => {
  const { page, problems, context } = await openAppWith({
    hosts: [hostFixture, { ...hostFixture, id: 'h2', name: 'empty host' }],
    sessions: [
      { id: 'a', name: 'alpha', host_id: 'local', status: 'running', cwd: '/tmp', tags: [] },
      { id: 'x', name: 'gone', host_id: 'local', status: 'exited', cwd: '/tmp', tags: [] },
      { id: 'b', name: 'beta', host_id: 'local', status: 'running', cwd: '/tmp', tags: [] },
      { id: 'r', name: 'remote one', host_id: 'h1', status: 'running', cwd: '/srv', tags: [] },
    ],
  });
  assert.deepEqual(await sidebarRows(page), ['Local', '  alpha', '  beta', 'build', '  remote one', 'empty host', 'No sessions', '+ Add Remote Host']);
  // No tab open: muted; a tab open: running.
  assert.equal(await dotOf(page, 'a'), 'var(--text-muted)');
  await page.click('.session-item[data-session-id="a"]');
  await page.locator('.tab[data-session-id="a"]').waitFor();
  assert.equal(await dotOf(page, 'a'), 'var(--status-running)');
  assert.equal(await page.getAttribute('.session-item[data-session-id="a"]', 'class').then((c) => c.includes('active')), true);
  await page.hover('.remote-header[data-host-id="h1"]');
  assert.deepEqual(await page.locator('.remote-header[data-host-id="h1"] button').evaluateAll((b) => b.map((x) => x.title)), [
    'Monitor build',
    'Edit build',
    'New session on build',
  ]);
  await shot(page, 'sidebar');

  // Context menu: all four entries; Kill Session kills and removes the tab.
  await page.click('.session-item[data-session-id="a"]', { button: 'right' });
  assert.deepEqual(await page.locator('.context-menu button').allTextContents(), ['Rename', 'Install Orchestrator MCP', 'Kill Session', 'Close Tab']);
  await shot(page, 'sidebar-menu');
  await page.click('.context-menu button:text("Kill Session")');
  await page.waitForFunction(() => !document.querySelector('.tab[data-session-id="a"]'));
  assert.deepEqual((await callsOf(page, 'session_kill')).map((c) => c.args), [{ sessionId: 'a' }]);
  assert.equal(await page.locator('.context-menu').count(), 0);

  // Inline rename: trimmed; Escape drops the edit.
  await page.click('.session-item[data-session-id="b"]', { button: 'right' });
  await page.click('.context-menu button:text("Rename")');
  await page.locator('.session-item .rename-input').waitFor();
  await page.waitForFunction(() => document.activeElement?.classList.contains('rename-input'));
  await page.keyboard.type('  logs  ');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__quorlFake.calls.some((c) => c.cmd === 'session_rename'));
  assert.deepEqual((await callsOf(page, 'session_rename')).map((c) => c.args), [{ sessionId: 'b', name: 'logs' }]);
  await page.click('.session-item[data-session-id="b"]', { button: 'right' });
  await page.click('.context-menu button:text("Rename")');
  await page.waitForFunction(() => document.activeElement?.classList.contains('rename-input'));
  await page.keyboard.type('dropped');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.rename-input'));
  assert.equal((await callsOf(page, 'session_rename')).length, 1);

  // Resize: clamped to 160..400 while dragging, saved once at release.
  const handle = await page.locator('.resize-handle').boundingBox();
  const prefsBefore = (await callsOf(page, 'app_store_set_preferences')).length;
  await page.mouse.move(handle.x + 3, handle.y + 300);
  await page.mouse.down();
  const widths = [];
  for (const x of [300, 50, 700, 333.4]) {
    await page.mouse.move(x, 300);
    widths.push(await page.evaluate(() => document.querySelector('.sidebar').getBoundingClientRect().width));
  }
  assert.equal((await callsOf(page, 'app_store_set_preferences')).length, prefsBefore);
  await page.mouse.up();
  assert.deepEqual(widths, [300, 160, 400, 333]);
  await page.waitForFunction((n) => window.__quorlFake.calls.filter((c) => c.cmd === 'app_store_set_preferences').length > n, prefsBefore);
  await page.waitForTimeout(100);
  const saves = (await callsOf(page, 'app_store_set_preferences')).slice(prefsBefore);
  assert.deepEqual(saves.map((c) => c.args.preferences.sidebarWidth), [333]);
  assert.deepEqual(problems, []);
  await context.close();
});

test('tab bar: context menu per tab kind, a small drag is a click, drag reorders and drops into an empty grid cell', async () => {
  const { page, problems, context } = await openAppWith({
    hosts: [hostFixture],
    sessions: [
      ...['a', 'b', 'c'].map((id) => ({ id, name: `tab ${id}`, host_id: 'local', status: 'running', cwd: '/tmp', tags: [] })),
      { id: 'r', name: 'remote', host_id: 'h1', status: 'running', cwd: '/srv', tags: [] },
    ],
  });
  const menuOf = async (id) => {
    await page.click(`.tab[data-session-id="${id}"]`, { button: 'right' });
    const entries = await page.locator('.tab-context-menu button').allTextContents();
    await page.mouse.click(5, 500);
    assert.equal(await page.locator('.tab-context-menu').count(), 0);
    return entries;
  };
  await page.click('.session-item[data-session-id="r"]');
  await page.locator('.tab[data-session-id="r"]').waitFor();
  // Single view: no grid page, so neither grid entry; a remote tab has no orchestrator entry.
  assert.deepEqual(await menuOf('r'), ['Rename', 'Kill Session', 'Close Tab']);
  await page.click('.tab-close[title="Close tab"]', { force: true });
  for (const id of ['a', 'b', 'c']) {
    await page.click(`.session-item[data-session-id="${id}"]`);
    await page.locator(`.tab[data-session-id="${id}"]`).waitFor();
  }
  const order = () => page.locator('.tab').evaluateAll((t) => t.map((x) => x.dataset.sessionId));
  const active = () => page.evaluate(() => document.querySelector('.tab.active')?.dataset.sessionId);
  await page.click('.grid-trigger');
  await page.click('.grid-option[title="2 Columns"]');
  assert.deepEqual(await menuOf('c'), ['Rename', 'Install Orchestrator MCP', 'Remove from Grid', 'Kill Session', 'Close Tab']);
  assert.deepEqual(await menuOf('a'), ['Rename', 'Install Orchestrator MCP', 'Add to Current Grid', 'Kill Session', 'Close Tab']);
  await page.click('.tab[data-session-id="c"]', { button: 'right' });
  await shot(page, 'tab-menu');
  await page.mouse.click(5, 500);

  const centre = async (id) => {
    const b = await page.locator(`.tab[data-session-id="${id}"]`).boundingBox();
    return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
  };
  // 5 px is still a click.
  let p = await centre('a');
  await page.mouse.move(p.x, p.y);
  await page.mouse.down();
  await page.mouse.move(p.x + 5, p.y + 5, { steps: 3 });
  await page.mouse.up();
  assert.equal(await active(), 'a');
  assert.deepEqual(await order(), ['a', 'b', 'c']);
  // Over the tab to its right: takes that tab's place.
  const target = await centre('b');
  await page.mouse.move(p.x, p.y);
  await page.mouse.down();
  await page.mouse.move(target.x, target.y, { steps: 5 });
  assert.equal(await page.getAttribute('.tab[data-session-id="b"]', 'class').then((c) => c.includes('drag-over')), true);
  await page.mouse.up();
  assert.deepEqual(await order(), ['b', 'a', 'c']);

  // Onto the empty cell of the two-column page.
  await page.click('.tab[data-session-id="c"]');
  await page.locator('.grid-cell.empty').waitFor();
  const cell = await page.locator('.grid-cell.empty').boundingBox();
  p = await centre('b');
  await page.mouse.move(p.x, p.y);
  await page.mouse.down();
  await page.mouse.move(cell.x + cell.width / 2, cell.y + cell.height / 2, { steps: 6 });
  await shot(page, 'tab-drag-grid');
  await page.mouse.up();
  await page.waitForFunction(() => document.querySelectorAll('.grid-cell.empty').length === 0);
  assert.equal(await active(), 'b');
  assert.deepEqual(await order(), ['b', 'a', 'c']);
  assert.deepEqual(problems, []);
  await context.close();
});

test('workspaces: save as "Work", load another without killing, and New Workspace opens a window', async () => {
  const other = { id: 'w-other', name: 'Other', hostIds: [], saved: true, tabs: [{ title: 'old', remote: false, hostId: 'local', cwd: '/tmp', remoteSessionId: null, daemonSocket: null }] };
  const { page, problems, context } = await openAppWith({
    hosts: [],
    sessions: [{ id: 'a', name: 'alpha', host_id: 'local', status: 'running', cwd: '/tmp', tags: [] }],
    workspaces: [{ id: 'w-main', name: 'My Workspace', hostIds: [], tabs: [], saved: false }, other],
  });
  await page.click('.session-item[data-session-id="a"]');
  await page.click('.grid-trigger');
  await page.click('.grid-option[title="2 Columns"]');
  await page.click('.workspace-btn');
  assert.deepEqual(
    await page.locator('.dropdown .dropdown-section-label, .dropdown .ws-name, .dropdown .ws-meta, .dropdown .dropdown-action').allTextContents(),
    ['Current', 'Save Workspace', 'Saved', 'Other', '1 tab', 'New Workspace'],
  );
  await shot(page, 'workspace-dropdown');
  await page.click('.dropdown-action:text("Save Workspace")');
  await page.waitForFunction(() => document.activeElement?.classList.contains('save-input'));
  assert.equal(await page.inputValue('.save-form .save-input'), '');
  await page.keyboard.press('Enter'); // empty: nothing
  assert.equal((await callsOf(page, 'app_store_workspace_update')).length, 0);
  await page.keyboard.type(' Work ');
  await shot(page, 'workspace-save');
  await page.keyboard.press('Enter');
  await page.getByText('Workspace "Work" saved').waitFor();
  assert.equal(await page.textContent('.workspace-name'), 'Work');
  await page.waitForFunction(() => window.__app.store.workspaces[0].tabs.length === 1 && window.__app.store.workspaces[0].name === 'Work');
  const stored = await page.evaluate(() => window.__app.store.workspaces[0]);
  assert.equal(stored.tabs[0].title, 'alpha');
  assert.deepEqual(stored.layout.pages, [{ preset: 'cols-2', slotTabIndices: [0, null] }]);
  assert.equal((await callsOf(page, 'app_store_set_workspaces')).length, 0);
  // The window title follows the new name.
  await page.waitForFunction(() => window.__quorlFake.calls.some((c) => c.cmd === 'plugin:window|set_title'));
  assert.deepEqual((await callsOf(page, 'plugin:window|set_title')).map((c) => c.args.value), ['Quorl — Work']);

  await page.click('.workspace-btn');
  await page.click('.ws-name:text("Other")');
  await page.getByText('Loaded workspace "Other"').waitFor();
  assert.equal(await page.textContent('.workspace-name'), 'Other');
  assert.equal((await callsOf(page, 'plugin:window|set_title')).at(-1).args.value, 'Quorl — Other');
  assert.equal(await page.locator('.tab[data-session-id="a"]').count(), 0);
  assert.equal((await callsOf(page, 'session_kill')).length, 0);
  assert.equal(await page.locator('.session-item[data-session-id="a"]').count(), 1);

  await page.click('.workspace-btn');
  await page.click('.dropdown-action:text("New Workspace")');
  await page.waitForFunction(() => window.__quorlFake.calls.some((c) => c.cmd === 'open_new_window'));
  const created = (await callsOf(page, 'app_store_workspace_create')).at(-1);
  assert.deepEqual(created.args, { name: 'My Workspace' });
  const id = await page.evaluate(() => window.__app.store.workspaces.at(-1).id);
  assert.deepEqual((await callsOf(page, 'open_new_window')).map((c) => c.args), [{ workspaceId: id }]);
  assert.equal(await page.locator('.dropdown').count(), 0);
  assert.equal(await page.textContent('.workspace-name'), 'Other');
  assert.deepEqual(problems, []);
  await context.close();
});

test('settings: Ctrl+, opens on Appearance; rebinding New session; font size stops at 32; theme; reload on change', async () => {
  const { page, problems, context } = await openAppWith({ hosts: [], sessions: [], preferences: { fontSize: 32 } });
  await page.keyboard.press('Control+,');
  await page.locator('.modal[role="dialog"][aria-label="Settings"]').waitFor();
  assert.equal(await page.textContent('.tab-btn.active'), 'Appearance');
  await shot(page, 'settings-appearance');
  await page.click('.theme-btn:has-text("Light")');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  await page.click('.theme-btn:has-text("Auto")');
  assert.equal(await page.textContent('.modal .section-hint'), 'Follows your system appearance setting');
  await page.click('.theme-btn:has-text("Light")');
  await shot(page, 'settings-light');

  await page.click('.tab-btn:text("Terminal")');
  assert.equal(await page.inputValue('.font-size'), '32');
  await page.click('button[aria-label="Increase font size"]');
  assert.equal(await page.inputValue('.font-size'), '32');
  await page.fill('.font-size', '12.5');
  await page.fill('.scrollback', '500');
  await page.waitForTimeout(50);
  const saved = await page.evaluate(() => window.__app.store.preferences);
  assert.equal(saved.fontSize, 32);
  assert.equal(saved.scrollback, 5000);
  await shot(page, 'settings-terminal');

  await page.click('.tab-btn:text("Shortcuts")');
  await page.click('.shortcut-row[data-shortcut="newTab"] .shortcut-key');
  assert.equal(await page.textContent('.shortcut-key.recording'), 'Press keys...');
  await page.keyboard.press('Meta');
  assert.equal(await page.locator('.shortcut-key.recording').count(), 1);
  await page.keyboard.press('Meta+j');
  const key = page.locator('.shortcut-row[data-shortcut="newTab"] .shortcut-key');
  assert.equal(await key.textContent(), 'Super+J');
  // Stored in the form earlier versions read.
  await page.waitForFunction(() => window.__app.store.preferences.keybindings?.newTab === 'Cmd+J');
  assert.ok((await key.getAttribute('class')).includes('custom'));
  assert.equal(await page.getAttribute('.shortcut-row[data-shortcut="newTab"] .reset-shortcut', 'title'), 'Reset to default (Ctrl+Shift+T)');
  assert.equal((await callsOf(page, 'session_create')).length, 0);
  await shot(page, 'settings-shortcuts');
  // Escape while recording ends the recording only.
  await page.click('.shortcut-row[data-shortcut="search"] .shortcut-key');
  await page.keyboard.press('Escape');
  assert.equal(await page.textContent('.shortcut-row[data-shortcut="search"] .shortcut-key'), 'Ctrl+Shift+F');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.modal'));

  await page.keyboard.press('Control+Shift+T');
  await page.waitForTimeout(200);
  assert.equal((await callsOf(page, 'session_create')).length, 0);
  await page.keyboard.press('Meta+j');
  await page.locator('.tab').waitFor();
  assert.equal((await callsOf(page, 'session_create')).length, 1);

  // Another window stored dark: the change event reloads it here.
  await page.evaluate(() => {
    window.__app.store.preferences = { ...window.__app.store.preferences, theme: 'dark' };
    window.__quorlFake.emit('quorl://state-changed', 'preferences');
  });
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  assert.deepEqual(problems, []);
  await context.close();
});

test('palette: Ctrl+Shift+P, "run" lists running sessions, Enter opens one, a shortcut entry keeps it open, "zzz" finds nothing', async () => {
  const { page, problems, context } = await openAppWith({
    hosts: [],
    sessions: [
      { id: 'a', name: 'alpha', host_id: 'local', status: 'running', cwd: '/tmp', tags: [] },
      { id: 'b', name: 'beta', host_id: 'local', status: 'stopped', cwd: '/tmp', tags: [] },
      { id: 'c', name: 'gamma', host_id: 'local', status: 'running', cwd: '/tmp', tags: [] },
    ],
  });
  await page.keyboard.press('Control+Shift+P');
  await page.waitForFunction(() => document.activeElement?.classList.contains('palette-input'));
  assert.equal(await page.locator('.result-item').count(), 3 + 11 + 1);
  await page.keyboard.type('RUN');
  assert.deepEqual(await page.locator('.result-item .result-label').allTextContents(), ['alpha', 'gamma']);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.textContent('.result-item.selected .result-label'), 'gamma');
  await shot(page, 'palette');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.querySelector('.palette'));
  await page.locator('.tab.active[data-session-id="c"]').waitFor();

  await page.keyboard.press('Control+Shift+P');
  await page.waitForFunction(() => document.activeElement?.classList.contains('palette-input'));
  await page.keyboard.type('ctrl+,');
  assert.deepEqual(await page.locator('.result-item .result-label').allTextContents(), ['Settings']);
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('.palette').count(), 1);
  await page.fill('.palette-input', 'zzz');
  assert.equal(await page.textContent('.no-results'), 'No results');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.palette'));
  assert.deepEqual(problems, []);
  await context.close();
});

test('a channels-closed event for a view\'s channel attaches it again with history', async () => {
  const { page, problems, context } = await openApp();
  const id = await newTab(page);
  await page.evaluate((sid) => window.__app.sendText(sid, 'before the stall\r\n'), id);
  await waitScreen(page, id, (t) => t.includes('before the stall'), 'first output');
  const first = (await callsOf(page, 'session_attach')).at(-1).args.onOutput;
  const channel = Number(first.split(':')[1]);
  await page.evaluate(
    ([sid]) => {
      window.__app.history[sid] = 'before the stall\r\nwhile it was stalled\r\n';
    },
    [id],
  );
  // A channel of another view changes nothing.
  await page.evaluate((n) => window.__quorlFake.emit('quorl://channels-closed', { channels: [n + 1000] }), channel);
  await page.waitForTimeout(100);
  assert.equal((await callsOf(page, 'session_attach')).length, 1);
  await page.evaluate((n) => window.__quorlFake.emit('quorl://channels-closed', { channels: [n] }), channel);
  await waitScreen(page, id, (t) => t.includes('while it was stalled'), 'the history of the new attach');
  const attaches = await callsOf(page, 'session_attach');
  assert.equal(attaches.length, 2);
  assert.equal(attaches[1].args.historyBytes, 65536);
  assert.notEqual(attaches[1].args.onOutput, first);
  await page.evaluate((sid) => window.__app.sendText(sid, 'live again\r\n'), id);
  const text = await waitScreen(page, id, (t) => t.includes('live again'), 'live output on the new channel');
  // The screen was repainted from history, not appended to.
  assert.equal(text.split('\n').filter((l) => l.includes('before the stall')).length, 1, text);
  assert.deepEqual(problems, []);
  await context.close();
});

// ---- Hosts: the manager and the overview -------------------------------------

const gpuSample = {
  hostname: 'build.example',
  cpu_percent: 69.99,
  load_avg: [0.52, 1.5, 2.25],
  mem_used: 1073741823,
  mem_total: 1073741824,
  gpus: [
    {
      name: 'NVIDIA A100',
      utilization: 87,
      memory_used: 1023.4,
      memory_total: 81920,
      temperature: 71,
      processes: [
        { pid: 4242, memory_mb: 1200, name: '/opt/tools/worker', session_name: 'train' },
        { pid: 4243, memory_mb: 300, name: 'python3', session_name: null },
      ],
    },
    { name: 'Tesla T4', utilization: 0, memory_used: 0, memory_total: 0, temperature: 40, processes: [] },
  ],
  has_nvidia: true,
};

test('hosts: the manager adds, tests, edits and removes; names stay text; the password is not shown again', async () => {
  const hostile = '<img src=x onerror="window.__pwned=1">';
  const { page, problems, context } = await openAppWith({ hosts: [], sessions: [] });
  await page.click('.manage-hosts-btn');
  await page.locator('.manager').getByText('Remote Hosts').waitFor();
  assert.equal(await page.textContent('.host-list .empty'), 'No hosts configured yet.');
  assert.equal(await page.textContent('.add-form h3'), 'Add Host');
  // Nothing happens without a hostname and a username.
  await page.click('.btn-primary');
  await page.click('.btn-secondary');
  assert.equal((await callsOf(page, 'host_test')).length + (await callsOf(page, 'app_store_set_hosts')).length, 0);

  await page.fill('input[placeholder="192.168.1.100"]', 'gpu.lan');
  await page.fill('input[placeholder="root"]', 'ann');
  await page.fill('input[type=number]', '');
  await page.selectOption('.add-form select', 'password');
  await page.fill('input[placeholder="Enter password"]', 'pw-1');
  await page.click('button:text("Test Connection")');
  await page.locator('.test-result.success').filter({ hasText: 'Connection successful' }).waitFor();
  assert.deepEqual((await callsOf(page, 'host_test')).map((c) => c.args), [
    { hostname: 'gpu.lan', port: 22, username: 'ann', authMethod: 'password', keyPath: '', password: 'pw-1' },
  ]);
  // The next test answers only when the page has shown that it is testing.
  await page.evaluate(() => {
    window.__app.hostTest = () => new Promise((_, reject) => (window.__failTest = () => reject('Connection test failed')));
  });
  await page.click('button:text("Test Connection")');
  await page.locator('button:text("Testing...")[disabled]').waitFor();
  assert.equal(await page.locator('.test-result').count(), 0);
  await page.waitForFunction(() => typeof window.__failTest === 'function');
  await page.evaluate(() => window.__failTest());
  await page.locator('.test-result:not(.success)').filter({ hasText: 'Error: Connection test failed' }).waitFor();

  await page.fill('input[placeholder="My Server"]', hostile);
  await page.click('button:text("Add Host")');
  await page.waitForFunction(() => window.__app.store.hosts.length === 1);
  const stored = await page.evaluate(() => window.__app.store.hosts[0]);
  assert.equal(stored.name, hostile);
  assert.equal(stored.port, 22);
  assert.equal(stored.password, 'pw-1');
  assert.match(stored.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual(Object.keys(stored), ['id', 'name', 'hostname', 'port', 'username', 'authMethod', 'keyPath', 'password']);
  await page.locator('.host-item .host-detail').filter({ hasText: 'ann@gpu.lan:22' }).waitFor();
  assert.equal(await page.textContent('.host-item .host-name'), hostile);
  assert.equal(await page.textContent('.add-form h3'), 'Add Host');
  assert.equal(await page.inputValue('input[placeholder="192.168.1.100"]'), '');

  // A second host, then edit the first: same id and place, password field empty.
  await page.fill('input[placeholder="192.168.1.100"]', 'second.lan');
  await page.fill('input[placeholder="root"]', 'bob');
  await page.click('button:text("Add Host")');
  await page.waitForFunction(() => window.__app.store.hosts.length === 2);
  await page.locator('.host-item').first().locator('button[title="Edit"]').click();
  assert.equal(await page.textContent('.add-form h3'), 'Edit Host');
  assert.equal(await page.locator('.host-item.editing').count(), 1);
  assert.equal(await page.inputValue('input[type=password]'), '');
  await page.fill('input[placeholder="My Server"]', 'gpu box');
  await page.click('.form-actions button:text("Save")');
  await page.waitForFunction(() => window.__app.store.hosts[0].name === 'gpu box');
  const after = await page.evaluate(() => window.__app.store.hosts);
  assert.deepEqual(after.map((h) => [h.id, h.name, h.password]), [
    [stored.id, 'gpu box', 'pw-1'],
    [after[1].id, 'second.lan', ''],
  ]);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  // The sidebar's edit button opens the dialog on that host; an unknown id changes nothing.
  await page.click('.close-btn');
  await page.locator('.manager').waitFor({ state: 'detached' });
  await page.hover(`.remote-header[data-host-id="${after[1].id}"]`);
  await page.click(`.remote-header[data-host-id="${after[1].id}"] .edit-host-btn`);
  await page.locator('.host-item.editing').filter({ hasText: 'bob@second.lan:22' }).waitFor();
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('quorl:edit-host', { detail: 'nope' })));
  assert.equal(await page.inputValue('input[placeholder="192.168.1.100"]'), 'second.lan');
  await shot(page, 'host-manager');
  await page.locator('.host-item').last().locator('button[title="Remove"]').click();
  await page.waitForFunction(() => window.__app.store.hosts.length === 1);
  // Saving after the edited host was removed changes nothing and resets the form.
  await page.click('.form-actions button:text("Save")');
  assert.equal(await page.textContent('.add-form h3'), 'Add Host');
  assert.equal(await page.evaluate(() => window.__app.store.hosts.length), 1);
  await page.mouse.click(5, 5); // the backdrop closes it
  await page.locator('.manager').waitFor({ state: 'detached' });
  assert.deepEqual(problems, []);
  await context.close();
});

// Files: the browser and editor against the fake's in-memory tree.

const text = (s) => Array.from(new TextEncoder().encode(s));
const fileFixture = {
  '/home': { dir: true },
  '/home/ann': { dir: true },
  '/home/ann/src': { dir: true },
  '/home/ann/src/lib.rs': { data: text('fn main() {}\n') },
  '/home/ann/Docs': { dir: true },
  '/home/ann/main.ts': { data: text('const answer = 42;\n') },
  '/home/ann/notes.txt': { data: text('hello\n') },
  '/home/ann/bad.txt': { data: [0x61, 0xff, 0x62] },
  '/home/ann/big.log': { data: [], size: 20 * 1024 * 1024 },
  '/home/ann/link': { data: [], link: true, size: 9 },
  '/home/ann/photo.PNG': { data: [1, 2, 3] },
};

function withFiles(arg) {
  window.__app.sessions = arg.sessions;
  window.__app.store.hosts = [];
  window.__app.nextId = 100;
  Object.assign(window.__app.files, arg.files);
  window.__app.bytesResults = !!arg.bytesResults;
  window.__app.homeError = arg.homeError ?? null;
}

async function openFiles({ bytesResults = false, how = 'key', homeError = null } = {}) {
  const opened = await openPage(`${origin}/index.html`, {
    app: true,
    setup: withFiles,
    setupArg: { files: fileFixture, bytesResults, homeError, sessions: [{ id: 'a', name: 'alpha', host_id: 'local', status: 'running', cwd: '/home/ann', tags: [] }] },
  });
  const { page } = opened;
  await page.locator('.sidebar .version').filter({ hasText: 'v0.1.3' }).waitFor({ timeout: 30_000 });
  await page.click('.session-item[data-session-id="a"]');
  await page.locator('.tab[data-session-id="a"]').waitFor();
  if (how === 'key') await page.keyboard.press('Control+Shift+E');
  else await page.click('.tab-column[data-tab-id="a"] .tab-records');
  if (!homeError) await page.locator('.filesystem-view .tree-row[data-path="/home/ann/main.ts"]').waitFor({ timeout: 20_000 });
  const dialogs = [];
  opened.dialogs = dialogs;
  opened.answer = true;
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    void (opened.answer ? d.accept() : d.dismiss());
  });
  return opened;
}

const treeRows = (page) =>
  page.$$eval('.file-tree > .tree-row', (rows) =>
    rows.map((r) => [r.querySelector('.name')?.textContent, r.querySelector('.badge')?.textContent ?? '', r.querySelector('.size')?.textContent ?? '']),
  );
const listings = async (page, path) => (await callsOf(page, 'fs_list_dir')).filter((c) => c.args.path === path).length;

const frames = (page, n) =>
  page.evaluate((count) => new Promise((done) => {
    const step = (k) => (k === 0 ? done() : requestAnimationFrame(() => step(k - 1)));
    step(count);
  }), n);

/** Where the keyboard is: a session id (its terminal or file panel), an overlay name, or the element's tag. */
const focusOf = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (el?.dataset.overlayFocus) return el.dataset.overlayFocus;
    if (el?.dataset.filePanel) return `files:${el.dataset.filePanel}`;
    if (el?.classList.contains('xterm-helper-textarea')) return el.closest('.grid-cell')?.dataset.sessionId;
    return el?.tagName;
  });

async function waitFocus(page, where) {
  try {
    await page.waitForFunction((w) => {
      const el = document.activeElement;
      const at = el?.dataset.overlayFocus ?? (el?.dataset.filePanel ? `files:${el.dataset.filePanel}` : null) ??
        (el?.classList.contains('xterm-helper-textarea') ? el.closest('.grid-cell')?.dataset.sessionId : el?.tagName);
      return at === w;
    }, where, { timeout: 10_000 });
  } catch {
    assert.fail(`the keyboard should be at ${where}, is at ${await focusOf(page)}`);
  }
}

const overlaysShown = (page) => page.evaluate(() => [...document.querySelectorAll('[data-overlay-focus]')].map((e) => e.dataset.overlayFocus));
const typedInto = async (page, id) =>
  (await callsOf(page, 'session_write')).filter((c) => c.args.sessionId === id).map((c) => String.fromCharCode(...c.args.data)).join('');

async function waitTyped(page, id, text) {
  try {
    await page.waitForFunction(
      ([sid, want]) =>
        window.__quorlFake.calls
          .filter((c) => c.cmd === 'session_write' && c.args.sessionId === sid)
          .map((c) => String.fromCharCode(...c.args.data))
          .join('') === want,
      [id, text],
      { timeout: 10_000 },
    );
  } catch {
    assert.fail(`${id} should have been sent ${JSON.stringify(text)}, got ${JSON.stringify(await typedInto(page, id))}`);
  }
}

test('three columns: Escape closes the topmost overlay; after a rename, a palette choice or a closed overlay the active terminal has the keys; the file panel', async () => {
  const { page, problems, context } = await openPage(`${origin}/index.html`, {
    app: true,
    setup: withFiles,
    setupArg: { files: fileFixture, sessions: ['a', 'b', 'c'].map((id) => ({ id, name: `tab ${id}`, host_id: 'local', status: 'running', cwd: '/home/ann', tags: [] })) },
  });
  await page.locator('.sidebar .version').filter({ hasText: 'v0.1.3' }).waitFor({ timeout: 30_000 });
  for (const id of ['a', 'b', 'c']) {
    await page.click(`.session-item[data-session-id="${id}"]`);
    await page.locator(`.tab[data-session-id="${id}"]`).waitFor();
    if (id === 'a') {
      await page.click('.grid-trigger');
      await page.click('.grid-option[title="3 Columns"]');
    }
  }
  assert.equal(await page.locator('.grid-cell:not(.hidden-cell):not(.empty)').count(), 3);
  await page.click('.grid-cell[data-session-id="c"] .xterm');
  await waitFocus(page, 'c');

  // Palette, then Settings from inside it: Settings is on top and has the keys.
  await page.keyboard.press('Control+Shift+P');
  await waitFocus(page, 'palette');
  await page.keyboard.press('Control+,');
  await waitFocus(page, 'settings');
  assert.deepEqual(await overlaysShown(page), ['palette', 'settings']);
  await page.keyboard.press('Escape');
  await waitFocus(page, 'palette');
  assert.deepEqual(await overlaysShown(page), ['palette']);
  // The palette's own key closes it from its field.
  await page.keyboard.press('Control+Shift+P');
  await waitFocus(page, 'c');
  assert.deepEqual(await overlaysShown(page), []);
  // Settings, then the palette: Escape closes the palette first.
  await page.keyboard.press('Control+,');
  await waitFocus(page, 'settings');
  await page.keyboard.press('Control+Shift+P');
  await waitFocus(page, 'palette');
  assert.deepEqual(await overlaysShown(page), ['settings', 'palette']);
  await page.keyboard.press('Escape');
  await waitFocus(page, 'settings');
  await page.keyboard.press('Escape');
  await waitFocus(page, 'c');
  assert.deepEqual(await overlaysShown(page), []);

  // Choosing a session shown in another cell gives its terminal the keys.
  await page.keyboard.press('Control+Shift+P');
  await waitFocus(page, 'palette');
  await page.keyboard.type('tab a');
  await page.keyboard.press('Enter');
  await waitFocus(page, 'a');
  await page.keyboard.type('pa');
  await waitTyped(page, 'a', 'pa');

  // A double click opens the rename field and it keeps the keys past the
  // click's own deferred focus; Enter gives them back to the tab's terminal.
  await page.dblclick('.tab[data-session-id="b"] .tab-title');
  await page.locator('.tab[data-session-id="b"] .rename-input').waitFor();
  await frames(page, 4);
  assert.equal(await focusOf(page), 'INPUT');
  await page.keyboard.type('renamed');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('.tab[data-session-id="b"] .tab-title')?.textContent === 'renamed');
  await waitFocus(page, 'b');
  await page.keyboard.type('rb');
  await waitTyped(page, 'b', 'rb');

  // The file panel takes the keys; in a third of the window its tree keeps at
  // most half the cell and the editor the rest.
  await page.keyboard.press('Control+Shift+E');
  await waitFocus(page, 'files:b');
  await page.click('.filesystem-view .tree-row[data-path="/home/ann/main.ts"]');
  await page.locator('.filesystem-view .cm-editor').waitFor({ timeout: 20_000 });
  const widths = await page.evaluate(() => ({
    cell: document.querySelector('.grid-cell[data-session-id="b"]').getBoundingClientRect().width,
    tree: document.querySelector('.filesystem-view .tree-panel').getBoundingClientRect().width,
    editor: document.querySelector('.filesystem-view .cm-editor').getBoundingClientRect().width,
  }));
  assert.ok(widths.tree <= widths.cell / 2 + 0.5 && widths.editor >= widths.cell * 0.4, JSON.stringify(widths));
  // Its "Browse files" button closes it again.
  await page.click('.tab-column[data-tab-id="b"] .tab-records');
  await page.locator('.filesystem-view').waitFor({ state: 'detached' });
  await waitFocus(page, 'b');
  assert.equal(await typedInto(page, 'c'), '');
  assert.deepEqual(problems, []);
  await context.close();
});

test('files: Ctrl+Shift+E lists the home directory, directories first; one listing per double expand; the editor saves with Ctrl+S', async () => {
  const { page, problems, context } = await openFiles();
  assert.deepEqual(await callsOf(page, 'fs_home_dir').then((c) => c.map((x) => x.args)), [{}]);
  assert.equal(await page.textContent('.tree-header .host-badge'), 'Local');
  assert.deepEqual(await treeRows(page), [
    ['..', '', ''],
    ['Docs', '', ''],
    ['src', '', ''],
    ['bad.txt', '', '3 B'],
    ['big.log', '', '20.0 MB'],
    ['link', 'link', '9 B'],
    ['main.ts', '', '19 B'],
    ['notes.txt', '', '6 B'],
    ['photo.PNG', '', '3 B'],
  ]);

  const expand = page.locator('.tree-row[data-path="/home/ann/src"] .expand-btn');
  await expand.click();
  await page.locator('.tree-row[data-path="/home/ann/src/lib.rs"]').waitFor();
  await expand.click();
  await page.locator('.tree-row[data-path="/home/ann/src/lib.rs"]').waitFor({ state: 'detached' });
  await expand.click();
  await page.locator('.tree-row[data-path="/home/ann/src/lib.rs"]').waitFor();
  assert.equal(await listings(page, '/home/ann/src'), 1);
  assert.equal(await listings(page, '/home/ann'), 1, 'expanding neither navigates nor lists the directory again');

  await page.click('.tree-row[data-path="/home/ann/main.ts"]');
  await page.locator('.content-filename').filter({ hasText: 'main.ts' }).waitFor();
  // "const" in the dark theme's keyword colour once TypeScript support is in.
  await page.waitForFunction(() =>
    [...document.querySelectorAll('.cm-line span')].some((s) => s.textContent === 'const' && getComputedStyle(s).color === 'rgb(196, 169, 77)'),
  );
  assert.equal(await page.isVisible('.modified-badge'), false);
  await page.click('.cm-content');
  await page.keyboard.press('Control+End');
  await page.keyboard.type('// done');
  await page.locator('.modified-badge').waitFor();
  assert.equal(await page.getAttribute('.modified-badge', 'title'), 'Unsaved changes (Ctrl+S to save)');
  await page.keyboard.press('Control+s');
  await page.locator('.modified-badge').waitFor({ state: 'detached' });
  const writes = await callsOf(page, 'fs_write_file');
  assert.deepEqual(writes.map((w) => [w.args.path, String.fromCharCode(...w.args.data)]), [['/home/ann/main.ts', 'const answer = 42;\n// done']]);
  assert.ok(!writes[0].rawKeys.includes('hostId'), 'a local session sends no host fields');
  await page.locator('.notification-message').filter({ hasText: 'Saved main.ts' }).waitFor();
  // Selecting the open file again does not read it again.
  await page.click('.tree-row[data-path="/home/ann/main.ts"]');
  await page.waitForTimeout(100);
  assert.equal((await callsOf(page, 'fs_read_file')).length, 1);
  assert.deepEqual(problems, []);
  await context.close();
});

test('files: invalid UTF-8 opens read-only, a text file above 16 MiB is not read, a link to a directory selects; bytes results decode', async () => {
  const { page, problems, context } = await openFiles({ bytesResults: true, how: 'button' });
  await page.click('.tree-row[data-path="/home/ann/bad.txt"]');
  await page.locator('.readonly-notice').filter({ hasText: 'Not valid UTF-8 — opened read-only' }).waitFor();
  assert.equal(await page.textContent('.cm-content'), 'a\ufffdb');
  await page.click('.cm-content');
  await page.keyboard.type('x');
  await page.keyboard.press('Control+s');
  await page.waitForTimeout(200);
  assert.equal(await page.textContent('.cm-content'), 'a\ufffdb');
  assert.equal((await callsOf(page, 'fs_write_file')).length, 0);

  await page.click('.tree-row[data-path="/home/ann/big.log"]');
  await page.locator('.content-empty.error').filter({ hasText: 'File too large to open (20.0 MB)' }).waitFor();
  assert.deepEqual((await callsOf(page, 'fs_read_file')).map((c) => c.args.path), ['/home/ann/bad.txt']);

  await page.click('.tree-row[data-path="/home/ann/link"]');
  assert.equal(await page.getAttribute('.tree-row[data-path="/home/ann/link"]', 'class').then((c) => c.includes('selected')), true);
  await page.locator('.content-empty').filter({ hasText: 'Binary file' }).waitFor();

  // Images are not read: the viewer asks the media route for a URL.
  await page.click('.tree-row[data-path="/home/ann/photo.PNG"]');
  await page.locator('.content-empty.error').filter({ hasText: 'Failed to get media URL: Media server not running' }).waitFor();
  assert.deepEqual((await callsOf(page, 'media_proxy_url')).map((c) => c.args), [{ hostId: '', path: '/home/ann/photo.PNG' }]);

  await page.click('.tree-row[data-path="/home/ann/notes.txt"]');
  await page.locator('.cm-content').filter({ hasText: 'hello' }).waitFor();
  assert.deepEqual((await callsOf(page, 'fs_read_file')).map((c) => c.args.path), ['/home/ann/bad.txt', '/home/ann/notes.txt']);
  assert.deepEqual(problems, []);
  await context.close();
});

test('files: context menu with confirmations, names with "/", "." or ".." refused, upload replace asked, download progress in the status bar', async () => {
  const opened = await openFiles();
  const { page, problems, context, dialogs } = opened;
  const menuItems = () => page.$$eval('.context-menu button', (b) => b.map((x) => x.textContent));
  const row = (p) => `.file-tree .tree-row[data-path="${p}"]`;

  await page.click(row('/home/ann/notes.txt'), { button: 'right' });
  assert.deepEqual(await menuItems(), ['Download', 'Rename', 'Delete', 'New File', 'New Folder', 'Upload File']);
  await page.click('.context-overlay');
  await page.click(row('/home/ann/src'), { button: 'right' });
  assert.deepEqual(await menuItems(), ['Rename', 'Delete', 'New File', 'New Folder', 'Upload File']);
  await page.click('.context-overlay', { button: 'right' });
  assert.equal(await page.isVisible('.context-menu'), false);

  // Rename: a name with "/" keeps the field open with the reason; a good one renames.
  await page.click(row('/home/ann/notes.txt'), { button: 'right' });
  await page.click('.context-menu >> text=Rename');
  await page.fill('.rename-input', 'sub/notes.txt');
  await page.press('.rename-input', 'Enter');
  await page.locator('.name-error').filter({ hasText: 'A name cannot contain "/"' }).waitFor();
  await page.fill('.rename-input', ' renamed.txt ');
  await page.press('.rename-input', 'Enter');
  await page.locator(row('/home/ann/renamed.txt')).waitFor();
  assert.deepEqual((await callsOf(page, 'fs_rename')).map((c) => c.args), [{ oldPath: '/home/ann/notes.txt', newPath: '/home/ann/renamed.txt' }]);

  // New Folder "..", then New File "." refused; real names created.
  await page.click('.file-tree .empty, .file-tree', { button: 'right', position: { x: 100, y: 400 } });
  await page.click('.context-menu >> text=New Folder');
  assert.equal(await page.getAttribute('.create-input', 'placeholder'), 'New folder');
  await page.fill('.create-input', '..');
  await page.press('.create-input', 'Enter');
  await page.locator('.name-error').filter({ hasText: '".." cannot be used as a name' }).waitFor();
  await page.fill('.create-input', 'made');
  await page.press('.create-input', 'Enter');
  await page.locator(row('/home/ann/made')).waitFor();
  await page.click('.file-tree', { button: 'right', position: { x: 100, y: 400 } });
  await page.click('.context-menu >> text=New File');
  await page.fill('.create-input', '.');
  await page.press('.create-input', 'Enter');
  await page.locator('.name-error').waitFor();
  await page.press('.create-input', 'Escape');
  await page.click('.file-tree', { button: 'right', position: { x: 100, y: 400 } });
  await page.click('.context-menu >> text=New File');
  await page.fill('.create-input', 'empty.txt');
  await page.press('.create-input', 'Enter');
  await page.locator(row('/home/ann/empty.txt')).waitFor();
  assert.deepEqual((await callsOf(page, 'fs_create_dir')).map((c) => c.args), [{ path: '/home/ann/made' }]);
  assert.deepEqual((await callsOf(page, 'fs_write_file')).map((c) => c.args), [{ path: '/home/ann/empty.txt', data: [] }]);

  // Delete: dismissed, then confirmed for a whole directory.
  opened.answer = false;
  await page.click(row('/home/ann/renamed.txt'), { button: 'right' });
  await page.click('.context-menu >> text=Delete');
  await page.waitForTimeout(100);
  opened.answer = true;
  await page.click(row('/home/ann/src'), { button: 'right' });
  await page.click('.context-menu >> text=Delete');
  await page.locator(row('/home/ann/src')).waitFor({ state: 'detached' });
  assert.deepEqual(dialogs, ['Delete file "renamed.txt"?', 'Delete directory "src"?']);
  assert.deepEqual((await callsOf(page, 'fs_delete')).map((c) => c.args), [{ path: '/home/ann/src', recursive: true }]);
  assert.equal(await page.evaluate(() => Object.keys(window.__app.files).some((p) => p.startsWith('/home/ann/src'))), false);

  // Upload over an existing file asks first; a refusal uploads nothing.
  await page.evaluate(() => (window.__app.pick.open = '/tmp/up/main.ts'));
  opened.answer = false;
  await page.click('.file-tree', { button: 'right', position: { x: 100, y: 400 } });
  await page.click('.context-menu >> text=Upload File');
  await page.waitForFunction(() => window.__quorlFake.calls.some((c) => c.cmd === 'fs_pick_open_path'));
  await page.waitForTimeout(100);
  assert.equal(dialogs.at(-1), 'Replace "main.ts"?');
  assert.equal((await callsOf(page, 'fs_upload_file')).length, 0);
  assert.deepEqual((await callsOf(page, 'fs_pick_open_path'))[0].rawKeys, []);
  opened.answer = true;
  await page.click('.file-tree', { button: 'right', position: { x: 100, y: 400 } });
  await page.click('.context-menu >> text=Upload File');
  await page.waitForFunction(() => window.__app.transfers.length === 1);
  assert.deepEqual(await page.evaluate(() => [window.__app.transfers[0].args.localPath, window.__app.transfers[0].args.remotePath]), ['/tmp/up/main.ts', '/home/ann/main.ts']);
  await page.evaluate(() => window.__app.transfers[0].finish());

  // Download with progress in the status bar.
  await page.evaluate(() => (window.__app.pick.save = '/tmp/got.ts'));
  await page.click(row('/home/ann/main.ts'), { button: 'right' });
  await page.click('.context-menu >> text=Download');
  await page.waitForFunction(() => window.__app.transfers.length === 2);
  assert.deepEqual((await callsOf(page, 'fs_pick_save_path')).map((c) => c.args), [{ defaultName: 'main.ts' }]);
  await page.evaluate(() => window.__app.transfers[1].progress(0, 200, 'transferring'));
  await page.locator('.transfer-indicator').filter({ hasText: '1 transfer (0%)' }).waitFor();
  await page.evaluate(() => window.__app.transfers[1].progress(100, 200, 'transferring'));
  await page.locator('.transfer-indicator').filter({ hasText: '1 transfer (50%)' }).waitFor();
  await page.evaluate(() => {
    window.__app.transfers[1].progress(200, 200, 'completed');
    window.__app.transfers[1].finish();
  });
  await page.locator('.transfer-indicator').waitFor({ state: 'detached' });
  assert.deepEqual(problems, []);
  await context.close();
});

test('hosts: the overview goes loading → figures → error badge with figures kept, never fetches twice at once', async () => {
  const { page, problems, context } = await openAppWith({
    hosts: [hostFixture, { ...hostFixture, id: 'h2', name: 'cpu only', hostname: 'cpu.example' }],
    sessions: [],
  });
  // The first sample arrives only when the test has seen the loading state.
  await page.evaluate((sample) => {
    let calls = 0;
    window.__app.metrics = () =>
      ++calls === 1 ? new Promise((resolve) => (window.__firstSample = () => resolve(sample))) : Promise.reject('Failed to connect to build.example:22');
  }, gpuSample);
  await page.hover('.remote-header[data-host-id="h1"]');
  await page.click('.remote-header[data-host-id="h1"] .monitor-host-btn');
  await page.locator('.overview .loading-text').filter({ hasText: 'Collecting metrics...' }).waitFor();
  assert.equal(await page.textContent('.overview .status-badge'), 'Connected');
  assert.equal(await page.locator('.welcome').count(), 0);
  await page.waitForFunction(() => typeof window.__firstSample === 'function');
  await page.evaluate(() => window.__firstSample());
  await page.locator('.overview .metric-card').first().waitFor();
  const figures = await page.evaluate(() => ({
    cpu: document.querySelector('.cpu-card .metric-value').textContent,
    cpuBar: document.querySelector('.cpu-card .bar-fill').getAttribute('style'),
    load: document.querySelector('.cpu-card .metric-sub').textContent,
    mem: document.querySelector('.mem-card .metric-value').textContent.replace(/\s+/g, ' '),
    memSub: document.querySelector('.mem-card .metric-sub').textContent,
    gpus: [...document.querySelectorAll('.gpu-card .gpu-name')].map((e) => e.textContent),
    temp: document.querySelector('.gpu-temp').textContent,
    vram: document.querySelectorAll('.gpu-metric-value')[1].textContent,
    rows: [...document.querySelectorAll('.gpu-process')].map((e) => [e.querySelector('.proc-name').textContent.replace(/\s+/g, ' ').trim(), e.title, e.querySelector('.proc-mem').textContent]),
    idle: document.querySelector('.gpu-idle')?.textContent,
  }));
  assert.deepEqual(figures, {
    cpu: '70%',
    cpuBar: 'width: 69.99%; background: var(--status-busy);',
    load: 'Load: 0.5 / 1.5 / 2.3',
    mem: '1024 MB / 1.0 GB',
    memSub: '100% used',
    gpus: ['GPU 0: NVIDIA A100', 'GPU 1: Tesla T4'],
    temp: '71°C',
    vram: '1023 MB / 80.0 GB',
    rows: [
      ['train → worker', '/opt/tools/worker', '1.2 GB'],
      ['python3', 'python3', '300 MB'],
    ],
    idle: '(idle)',
  });
  await shot(page, 'host-overview');
  // The next tick fails: the badge turns to Error and the figures stay.
  await page.locator('.overview .status-badge.error').filter({ hasText: 'Error' }).waitFor({ timeout: 5000 });
  assert.equal(await page.textContent('.cpu-card .metric-value'), '70%');

  // A 5 s slow host: no second fetch while one runs.
  const cpuOnly = { ...gpuSample, gpus: [], has_nvidia: false, cpu_percent: 5 };
  const before = (await callsOf(page, 'remote_host_metrics')).length;
  await page.evaluate((value) => {
    window.__app.metrics = [{ delayMs: 5000, value }];
  }, cpuOnly);
  await page.waitForFunction((n) => window.__quorlFake.calls.filter((c) => c.cmd === 'remote_host_metrics').length > n, before, { timeout: 5000 });
  await page.waitForTimeout(4000);
  assert.equal((await callsOf(page, 'remote_host_metrics')).length, before + 1);
  await page.locator('.no-gpu').filter({ hasText: 'No NVIDIA GPUs detected' }).waitFor({ timeout: 5000 });
  assert.equal(await page.textContent('.overview .status-badge'), 'Connected');

  // Switching host while a slow fetch runs: the old host's reply is never shown under the new one.
  await page.evaluate((value) => {
    window.__app.metrics = (args) =>
      args.hostId === 'h1'
        ? new Promise((resolve) => setTimeout(() => resolve(value), 1500))
        : { ...value, hostname: 'cpu.example', cpu_percent: 12, has_nvidia: true, gpus: [] };
  }, gpuSample);
  await page.waitForFunction((n) => window.__quorlFake.calls.filter((c) => c.cmd === 'remote_host_metrics').length > n, before + 1, { timeout: 5000 });
  await page.hover('.remote-header[data-host-id="h2"]');
  await page.click('.remote-header[data-host-id="h2"] .monitor-host-btn');
  await page.locator('.overview .host-hostname').filter({ hasText: 'cpu.example' }).waitFor();
  await page.locator('.cpu-card .metric-value').filter({ hasText: '12%' }).waitFor();
  await page.waitForTimeout(1800);
  assert.equal(await page.textContent('.cpu-card .metric-value'), '12%');
  // has_nvidia with no GPU: no GPU section at all.
  assert.equal(await page.locator('.overview .no-gpu, .overview .gpu-grid').count(), 0);
  // The monitor button again closes the overview.
  await page.click('.remote-header[data-host-id="h2"] .monitor-host-btn');
  await page.locator('.overview').waitFor({ state: 'detached' });
  assert.deepEqual(problems, []);
  await context.close();
});

test('files: a failed start shows its text once, and Retry starts again', async () => {
  const { page, problems, context } = await openFiles({ homeError: 'SFTP connection failed: Connection refused' });
  await page.locator('.tree-error p').filter({ hasText: 'Failed to initialize: SFTP connection failed: Connection refused' }).waitFor({ timeout: 20_000 });
  await page.waitForTimeout(300);
  assert.equal((await callsOf(page, 'fs_home_dir')).length, 1, 'a failed start is not repeated on its own');
  await page.evaluate(() => (window.__app.homeError = null));
  await page.click('.retry-btn');
  await page.locator('.tree-row[data-path="/home/ann/main.ts"]').waitFor();
  assert.equal((await callsOf(page, 'fs_home_dir')).length, 2);
  assert.deepEqual(problems, []);
  await context.close();
});

// The shared styles: every menu, drop-down and dialog opens with its
// animation on the theme's surfaces, in both themes.

const surfaces = {
  dark: { panel: 'rgb(33, 31, 28)', control: 'rgb(42, 39, 35)', muted: 'rgb(138, 126, 114)', accent: 'rgb(150, 168, 118)', overlay: 'rgba(10, 8, 6, 0.6)' },
  light: { panel: 'rgb(235, 229, 218)', control: 'rgb(226, 219, 208)', muted: 'rgb(122, 110, 98)', accent: 'rgb(92, 114, 64)', overlay: 'rgba(80, 70, 60, 0.3)' },
};
const MENU_IN = { animationName: 'menu-in', animationDuration: '0.15s', animationTimingFunction: 'ease' };
const MODAL_IN = { animationName: 'modal-in', animationDuration: '0.2s', animationTimingFunction: 'cubic-bezier(0.34, 1.56, 0.64, 1)' };

/** Each overlay: how to open and close it, and the computed styles its parts must have. */
function overlayCases(c) {
  const backdrop = { animationName: 'fade-in', animationDuration: '0.15s', animationTimingFunction: 'ease', zIndex: '1000', backgroundColor: c.overlay };
  const clickOutside = (page) => page.click('.status-bar');
  return [
    {
      name: 'settings',
      open: (page) => page.evaluate(() => window.__quorlOpenSettings()),
      close: (page) => page.click('.modal .close-btn'),
      // Pictures of the other two sections as well.
      more: async (page, theme) => {
        for (const section of ['Terminal', 'Shortcuts']) {
          await page.click(`.tab-btn:text("${section}")`);
          await shotOf(page, `settings-${section.toLowerCase()}-${theme}`);
        }
      },
      want: { '.backdrop': backdrop, '.modal': { ...MODAL_IN, borderRadius: '12px', backgroundColor: c.panel } },
    },
    {
      name: 'palette',
      open: (page) => page.keyboard.press('Control+Shift+K'),
      close: (page) => page.mouse.click(8, 8),
      want: { '.overlay': backdrop, '.palette': { ...MODAL_IN, borderRadius: '8px', backgroundColor: c.panel } },
    },
    {
      name: 'host-manager',
      open: (page) => page.click('.manage-hosts-btn'),
      close: (page) => page.click('.manager .close-btn'),
      want: { '.overlay': backdrop, '.manager': { ...MODAL_IN, borderRadius: '8px', backgroundColor: c.panel } },
    },
    {
      name: 'sidebar-menu',
      open: (page) => page.click('.session-item', { button: 'right' }),
      close: clickOutside,
      want: {
        '.context-menu.popup-menu': { ...MENU_IN, backgroundColor: c.panel, borderRadius: '6px', zIndex: '1000', minWidth: '160px', padding: '4px 0px' },
        '.context-menu .context-item': { padding: '6px 12px', color: 'var' },
      },
    },
    {
      name: 'sidebar-rename',
      open: async (page) => {
        await page.click('.session-item', { button: 'right' });
        await page.click('.context-menu .context-item:text("Rename")');
      },
      close: (page) => page.press('.session-item .rename-input', 'Escape'),
      want: { '.session-item .rename-input': { backgroundColor: c.control, borderTopColor: c.accent, borderRadius: '2px', fontSize: '11.2px' } },
    },
    {
      name: 'tab-menu',
      open: (page) => page.click('.tab', { button: 'right' }),
      close: clickOutside,
      want: { '.tab-context-menu': { ...MENU_IN, backgroundColor: c.panel, borderRadius: '6px', zIndex: '1000', minWidth: '180px' } },
    },
    {
      name: 'workspace-dropdown',
      open: (page) => page.click('.workspace-btn'),
      close: (page) => page.click('.workspace-btn'),
      want: { '.dropdown': { ...MENU_IN, backgroundColor: c.panel, borderRadius: '6px', zIndex: '100', minWidth: '240px' } },
    },
    {
      name: 'grid-dropdown',
      open: (page) => page.click('.grid-trigger'),
      close: (page) => page.click('.grid-trigger'),
      want: { '.grid-dropdown': { ...MENU_IN, backgroundColor: c.panel, borderRadius: '8px', zIndex: '100', minWidth: '180px' } },
    },
    {
      name: 'file-tree-menu',
      open: async (page) => {
        await page.click('.tab-records');
        await page.click('.file-tree .tree-row[data-path="/home/ann/notes.txt"]', { button: 'right' });
      },
      close: (page) => page.click('.context-overlay'),
      want: { '.context-overlay + .context-menu': { ...MENU_IN, backgroundColor: c.panel, borderRadius: '6px', zIndex: '101', minWidth: '140px' } },
    },
  ];
}

/** The computed value of each listed property of the first match of each selector. */
function computed(page, want) {
  return page.evaluate((w) => {
    const out = {};
    for (const [sel, props] of Object.entries(w)) {
      const el = document.querySelector(sel);
      const style = el && getComputedStyle(el);
      out[sel] = Object.fromEntries(Object.keys(props).map((p) => [p, style ? style[p] : 'missing']));
    }
    return out;
  }, want);
}

/** Waits until every finite animation and transition under the selector has run out. */
function settled(page, selector) {
  return page.evaluate(
    (sel) =>
      Promise.all(
        [...document.querySelectorAll(sel)].flatMap((el) =>
          el.getAnimations({ subtree: true }).filter((a) => a.effect.getTiming().iterations !== Infinity).map((a) => a.finished),
        ),
      ).then(() => true),
    selector,
  );
}

/** A picture for looking at (QUORL_UI_SHOTS), taken once the opening animations have run. */
async function shotOf(page, name, selector = null) {
  const dir = process.env.QUORL_UI_SHOTS;
  if (!dir) return;
  await settled(page, selector ?? 'body');
  await (selector ? page.locator(selector) : page).screenshot({ path: path.join(dir, 'styles', `${name}.png`) });
}

function withPendingDiscovery(arg) {
  window.__app.sessions = [];
  window.__app.store.hosts = arg.hosts;
  window.__app.store.preferences = arg.preferences;
  window.__app.store.workspaces = arg.workspaces;
  Object.assign(window.__app.files, arg.files);
  window.__app.nextId = 100;
  window.__quorlFake.respond('remote_session_list', () => new Promise((resolve) => (window.__endDiscovery = () => resolve([]))));
}

/** The sidebar's header and its empty and discovering states. */
async function checkSidebar(page, theme) {
  const c = surfaces[theme];
  await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
  // The theme change starts colour transitions: let them run out first.
  await settled(page, '.sidebar');
  assert.deepEqual(
    await page.evaluate(() => ({
      empty: [...document.querySelectorAll('.sidebar .empty-state:not(.discovering-state)')].map((e) => e.textContent),
      discovering: document.querySelector('.discovering-state')?.textContent,
      actions: document.querySelectorAll('.remote-header .remote-actions button').length,
    })),
    { empty: ['No sessions yet'], discovering: 'Discovering sessions...', actions: 3 },
  );
  const want = {
    '.logo': { fontWeight: '700', color: c.muted, letterSpacing: '0.756px' },
    '.sidebar-header': { borderBottomWidth: '1px', borderBottomStyle: 'solid' },
    '.new-session': { borderTopStyle: 'none', backgroundColor: c.control, borderRadius: '4px' },
    '.discover-spinner': { animationName: 'spin', animationDuration: '0.6s', animationTimingFunction: 'linear', borderTopColor: c.accent },
    '.discovering-state': { display: 'flex', fontSize: '10.5px', fontStyle: 'italic' },
  };
  assert.deepEqual({ theme, ...(await computed(page, want)) }, { theme, ...want });
  // Engraved: one light edge below, one faint edge above.
  assert.match(await page.$eval('.logo', (e) => getComputedStyle(e).textShadow), /^\S.* 0px 1px 0px, .* 0px -1px 0px$/);
  await shotOf(page, `sidebar-discovering-${theme}`, '.sidebar');
}

/** Opens each menu, drop-down and dialog in turn and checks its computed styles. */
async function checkOverlays(page, theme) {
  for (const overlay of overlayCases(surfaces[theme])) {
    await overlay.open(page);
    const first = Object.keys(overlay.want)[0];
    await page.locator(first).waitFor();
    const want = structuredClone(overlay.want);
    const got = await computed(page, want);
    // Item colours follow the theme; only their presence is checked here.
    for (const props of Object.values(got)) if ('color' in props && props.color.startsWith('rgb')) props.color = 'var';
    assert.deepEqual({ [`${overlay.name} (${theme})`]: got }, { [`${overlay.name} (${theme})`]: want });
    await shotOf(page, `${overlay.name}-${theme}`);
    await overlay.more?.(page, theme);
    await overlay.close(page);
    await page.locator(first).waitFor({ state: 'detached' });
  }
}

test('styles: sidebar header and states, and the animation, surface and level of every menu and dialog, in both themes', async () => {
  const { page, problems, context } = await openPage(`${origin}/index.html`, {
    app: true,
    setup: withPendingDiscovery,
    setupArg: {
      hosts: [hostFixture],
      preferences: { theme: 'dark', keybindings: { commandPalette: 'Ctrl+Shift+K' } },
      workspaces: [{ id: 'w1', name: 'Work', hostIds: ['h1'], tabs: [], saved: true }],
      files: { '/home': { dir: true }, '/home/ann': { dir: true }, '/home/ann/notes.txt': { data: [104, 105, 10] } },
    },
  });
  await page.locator('.sidebar .version').filter({ hasText: 'v0.1.3' }).waitFor({ timeout: 30_000 });

  // While the workspace's host is searched: the empty local section and the spinner row.
  await page.locator('.discovering-state .discover-spinner').waitFor();
  await checkSidebar(page, 'dark');

  // The new-session button springs: its scale change uses the overshooting curve.
  const spring = await page.$eval('.new-session', (e) => {
    const s = getComputedStyle(e);
    const i = s.transitionProperty.split(', ').indexOf('transform');
    return [s.transitionDuration.split(', ')[i], s.transitionTimingFunction.split(/, (?=[a-z])/)[i]];
  });
  assert.deepEqual(spring, ['0.28s', 'cubic-bezier(0.34, 1.56, 0.64, 1)']);
  await page.hover('.new-session');
  await settled(page, '.new-session');
  assert.deepEqual(await computed(page, { '.new-session': { transform: 0, backgroundColor: 0 } }), {
    '.new-session': { transform: 'matrix(1.05, 0, 0, 1.05, 0, 0)', backgroundColor: surfaces.dark.accent },
  });

  // The theme switch recolours the same page at once.
  await page.click('.theme-toggle');
  await checkSidebar(page, 'light');

  await page.evaluate(() => window.__endDiscovery());
  await page.locator('.remote-header + .empty-state').filter({ hasText: 'No sessions' }).waitFor();
  await page.click('.new-session');
  await page.locator('.tab').waitFor();
  await checkOverlays(page, 'light');

  // Light → auto (the browser reports a light system) → dark.
  await page.click('.theme-toggle');
  await page.click('.theme-toggle');
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  await page.click('.tab');
  await checkOverlays(page, 'dark');
  assert.deepEqual(problems, []);
  await context.close();
});
