// Headless Chromium plays a generated audio file through /stream and seeks:
// the element's currentTime moves and Range requests reach the server.
//
//   node media_browser_test.mjs --bin-dir BUILD/bin --ui-dir SOURCE/ui
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { sleep, startHeadlessApp } from './headless_app.mjs';

const arg = (name) => process.argv[process.argv.indexOf(name) + 1];
const binDir = path.resolve(arg('--bin-dir'));
const require = createRequire(path.join(path.resolve(arg('--ui-dir')), 'package.json'));
const { chromium } = require('playwright-core');

// 16-bit stereo PCM at 44.1 kHz: a soft tone, `seconds` long.
function wav(seconds) {
  const rate = 44100;
  const frames = rate * seconds;
  const data = Buffer.alloc(frames * 4);
  for (let i = 0; i < frames; i++) {
    const v = Math.round(Math.sin((2 * Math.PI * 440 * i) / rate) * 3000);
    data.writeInt16LE(v, i * 4);
    data.writeInt16LE(v, i * 4 + 2);
  }
  const h = Buffer.alloc(44);
  h.write('RIFF', 0); h.writeUInt32LE(36 + data.length, 4); h.write('WAVE', 8);
  h.write('fmt ', 12); h.writeUInt32LE(16, 16); h.writeUInt16LE(1, 20); h.writeUInt16LE(2, 22);
  h.writeUInt32LE(rate, 24); h.writeUInt32LE(rate * 4, 28); h.writeUInt16LE(4, 32); h.writeUInt16LE(16, 34);
  h.write('data', 36); h.writeUInt32LE(data.length, 40);
  return Buffer.concat([h, data]);
}

const app = await startHeadlessApp(binDir, 'qmedia-');
let browser;
let origin;
try {
  const { home, call } = app;
  const file = path.join(home, 'tone track.wav');
  fs.writeFileSync(file, wav(120));
  const url = await call('media_proxy_url', { hostId: '', path: file });
  assert.match(url, /\/stream\/.*tone%20track\.wav\?host_id=$/);

  browser = await chromium.launch({
    executablePath: process.env.QUORL_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: false,
    timeout: 60_000,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--autoplay-policy=no-user-gesture-required'],
  });
  const page = await browser.newPage();
  const ranges = [];
  page.on('request', async (req) => {
    if (req.url() === url) ranges.push((await req.allHeaders()).range ?? null);
  });
  // The page comes from a loopback origin, as the app's own pages are local:
  // Chromium refuses a public page's requests to 127.0.0.1.
  origin = http.createServer((req, res) => res.writeHead(200, { 'content-type': 'text/html' }).end('<!doctype html><body></body>'));
  await new Promise((resolve) => origin.listen(0, '127.0.0.1', resolve));
  await page.goto(`http://127.0.0.1:${origin.address().port}/`);
  const result = await page.evaluate(async (src) => {
    const audio = document.createElement('audio');
    audio.preload = 'metadata';
    audio.muted = true;
    document.body.appendChild(audio);
    const event = (name) => new Promise((resolve, reject) => {
      audio.addEventListener(name, resolve, { once: true });
      audio.addEventListener('error', () => reject(new Error(`media error ${audio.error?.code}`)), { once: true });
    });
    const loaded = event('loadedmetadata');
    audio.src = src;
    await loaded;
    const duration = audio.duration;
    await audio.play().catch(() => {});
    const seeked = event('seeked');
    audio.currentTime = 100;
    await seeked;
    return { duration, time: audio.currentTime };
  }, url);
  assert.ok(Math.abs(result.duration - 120) < 0.5, `duration ${result.duration}`);
  assert.ok(result.time >= 99.5, `currentTime ${result.time}`);
  for (let i = 0; i < 50 && !ranges.some((r) => r && !r.startsWith('bytes=0-')); i++) await sleep(100);
  assert.ok(ranges.some((r) => r && r.startsWith('bytes=')), `Range requests: ${JSON.stringify(ranges)}`);
  assert.ok(ranges.some((r) => r && !r.startsWith('bytes=0-')), `a seek's Range request: ${JSON.stringify(ranges)}`);
  console.log(`media in Chromium: ok (${ranges.length} requests: ${ranges.join(', ')})`);
} finally {
  await browser?.close();
  origin?.close();
  await app.close();
}
