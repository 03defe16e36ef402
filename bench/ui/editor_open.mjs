// Opening a 10 MB TypeScript file in the file browser's editor, from the
// click on its tree row to the first painted frame that shows it, in
// headless Chromium against the fake bridge (a test build of the page,
// QUORL_UI_TEST_HOOKS=1). Goal: under 300 ms. Prints figures; asserts
// nothing about time.
//
// Two forms of fs_read_file's answer: a JSON array of numbers (parsed from
// its text on each call, as the drain script's literal would be) and a
// Uint8Array (bytes results). "cold" is the first text file of the page
// (editor chunk and language package load too); "warm" the next ones.
//
// Usage: node bench/ui/editor_open.mjs --dist build/ui/dist
import { appFake, fakeBridge, startBench } from './bench_page.mjs';

const SIZE = 10 * 1000 * 1000;
const RUNS = 5;
const { origin, browser, close } = await startBench();

function setup(arg) {
  const app = window.__app;
  app.sessions = [{ id: 'a', name: 'alpha', host_id: 'local', status: 'running', cwd: '/src', tags: [] }];
  const chunk =
    'export function compute(values: number[], scale = 2): number {\n' +
    '  // sums the scaled values\n  let total = 0;\n  for (const v of values) total += v * scale;\n  return total;\n}\n\n';
  const text = chunk.repeat(Math.ceil(arg.size / chunk.length)).slice(0, arg.size);
  const bytes = new TextEncoder().encode(text);
  const json = JSON.stringify(Array.from(bytes));
  app.files['/src'] = { dir: true };
  app.home = '/src';
  for (let i = 0; i < arg.runs; i++) app.files[`/src/big${i}.ts`] = { data: [], size: bytes.length };
  window.__quorlFake.respond('fs_read_file', () => (arg.typed ? bytes.slice() : JSON.parse(json)));
}

async function measure(typed) {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await page.addInitScript(fakeBridge);
  await page.addInitScript(appFake);
  await page.addInitScript(setup, { size: SIZE, runs: RUNS, typed });
  await page.goto(`${origin}/index.html`);
  await page.locator('.sidebar .version').filter({ hasText: 'v' }).waitFor({ timeout: 60_000 });
  await page.click('.session-item[data-session-id="a"]');
  await page.keyboard.press('Meta+/');
  await page.locator('.tree-row[data-path="/src/big0.ts"]').waitFor({ timeout: 60_000 });
  const times = [];
  for (let i = 0; i < RUNS; i++) {
    const ms = await page.evaluate(async (p) => {
      const t0 = performance.now();
      document.querySelector(`.tree-row[data-path="${p}"]`).click();
      await new Promise((resolve) => {
        const check = () => {
          if (document.querySelector(`.editor-wrapper[data-path="${p}"] .cm-line`)) requestAnimationFrame(() => requestAnimationFrame(resolve));
          else requestAnimationFrame(check);
        };
        check();
      });
      return performance.now() - t0;
    }, `/src/big${i}.ts`);
    times.push(ms);
  }
  await page.close();
  return times;
}

for (const typed of [false, true]) {
  const [cold, ...warm] = await measure(typed);
  const sorted = [...warm].sort((a, b) => a - b);
  console.log(
    `editor open, 10 MB TypeScript, ${typed ? 'Uint8Array result' : 'JSON number array'}: cold ${cold.toFixed(0)} ms; warm median ${sorted[Math.floor(sorted.length / 2)].toFixed(0)} ms, max ${sorted.at(-1).toFixed(0)} ms (goal < 300 ms)`,
  );
}
await close();
