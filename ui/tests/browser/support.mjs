// What every browser test shares: the built page and the harness page served
// under the app's content policy, one Chromium, and fresh pages with the fake
// bridge (and for the app, the fake native side) installed.
import { before, after } from 'node:test';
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
export let origin;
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

/**
 * A fresh page with the fake bridge installed (unless bridge is false), fixed
 * answers for some commands, and every problem recorded.
 */
export async function openPage(url, { bridge = true, answers = {}, app = false, setup = null, setupArg = null } = {}) {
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

export const callsOf = (page, cmd) => page.evaluate((c) => window.__quorlFake.calls.filter((x) => x.cmd === c), cmd);

/** Saves a screenshot when QUORL_UI_SHOTS names a folder (for looking, not asserting). */
export async function shot(page, name) {
  const dir = process.env.QUORL_UI_SHOTS;
  if (dir) await page.screenshot({ path: path.join(dir, `${name}.png`) });
}

export const hostFixture = { id: 'h1', name: 'build', hostname: 'build.example', port: 22, username: 'ann', authMethod: 'key' };

function withSessions(arg) {
  window.__app.sessions = arg.sessions;
  window.__app.store.hosts = arg.hosts;
  if (arg.preferences) window.__app.store.preferences = arg.preferences;
  if (arg.workspaces) window.__app.store.workspaces = arg.workspaces;
  window.__app.nextId = 100;
}

export async function openAppWith(setupArg) {
  const opened = await openPage(`${origin}/index.html`, { app: true, setup: withSessions, setupArg });
  await opened.page.waitForFunction(() => window.__quorlTestHooks, null, { timeout: 30_000 });
  await opened.page.locator('.sidebar .version').filter({ hasText: 'v0.1.3' }).waitFor({ timeout: 30_000 });
  return opened;
}

const text = (s) => Array.from(new TextEncoder().encode(s));
export const fileFixture = {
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

export function withFiles(arg) {
  window.__app.sessions = arg.sessions;
  window.__app.store.hosts = [];
  window.__app.nextId = 100;
  Object.assign(window.__app.files, arg.files);
  window.__app.bytesResults = !!arg.bytesResults;
  window.__app.homeError = arg.homeError ?? null;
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
