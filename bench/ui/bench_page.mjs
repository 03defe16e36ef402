// What the page benchmarks share: the built page served on loopback, the
// fake bridge with its small native stand-in, and headless Chromium.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from '../../ui/node_modules/playwright-core/index.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const fakeBridge = fs.readFileSync(path.join(root, 'ui/src/lib/testing/fake-bridge.js'), 'utf8');
export const appFake = fs.readFileSync(path.join(root, 'ui/tests/browser/app-fake.js'), 'utf8');
const MIME = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.svg': 'image/svg+xml' };

/** Serves --dist (default ui/dist) and starts Chromium; close() ends both. */
export async function startBench(argv = process.argv) {
  const distArg = argv.indexOf('--dist');
  const dist = path.resolve(distArg > 0 ? argv[distArg + 1] : path.join(root, 'ui/dist'));
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/$/, '/index.html');
    const file = path.resolve(dist, '.' + rel);
    if (!file.startsWith(dist + path.sep) || !fs.existsSync(file)) return res.writeHead(404).end();
    res.writeHead(200, { 'content-type': MIME[path.extname(file)] ?? 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const browser = await chromium.launch({ executablePath: process.env.QUORL_CHROMIUM ?? '/usr/bin/chromium', headless: true, chromiumSandbox: false, args: ['--disable-gpu'] });
  return {
    origin,
    browser,
    close: async () => {
      await browser.close();
      server.close();
    },
  };
}
