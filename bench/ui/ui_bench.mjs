// Benchmarks of the page's chrome in headless Chromium against the fake
// bridge (a test build of the page, QUORL_UI_TEST_HOOKS=1). Prints figures;
// asserts nothing about time.
//
//   palette   keystroke to laid-out result list with 1,000 sessions
//             (goal: under 16 ms), p50/p99 over every prefix of a few queries
//   sidebar   main-thread time per 500 ms status-poll interval with 200
//             sessions over 20 hosts listed and 20 tabs open
//
// Usage: node bench/ui/ui_bench.mjs --dist build/ui/dist
import { appFake, fakeBridge, startBench } from './bench_page.mjs';

const { origin, browser, close } = await startBench();

async function open(arg) {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await page.addInitScript(fakeBridge);
  await page.addInitScript(appFake);
  await page.addInitScript((a) => {
    window.__app.sessions = a.sessions;
    window.__app.store.hosts = a.hosts;
  }, arg);
  await page.goto(`${origin}/index.html`);
  await page.locator('.sidebar .version').filter({ hasText: 'v' }).waitFor({ timeout: 60_000 });
  return page;
}

const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((xs.length * p) / 100))];
const session = (i, host) => ({ id: `s${i}`, name: `session ${i} ${['build', 'logs', 'shell', 'agent'][i % 4]}`, host_id: host, status: i % 3 ? 'running' : 'stopped', cwd: '/tmp', tags: [] });

// Palette
{
  const page = await open({ hosts: [], sessions: Array.from({ length: 1000 }, (_, i) => session(i, 'local')) });
  await page.keyboard.press('Meta+k');
  await page.waitForFunction(() => document.activeElement?.classList.contains('palette-input'));
  const times = await page.evaluate(async (queries) => {
    const input = document.querySelector('.palette-input');
    const out = [];
    for (const q of queries) {
      for (let n = 0; n <= q.length; n++) {
        const t0 = performance.now();
        input.value = q.slice(0, n);
        input.dispatchEvent(new Event('input', { bubbles: true }));
        await Promise.resolve();
        await new Promise((r) => setTimeout(r, 0));
        void document.querySelector('.results').offsetHeight; // layout of the new list
        out.push(performance.now() - t0);
      }
    }
    return out;
  }, ['session 99', 'run', 'build', 'zzz', 'cmd+', '']);
  console.log(`  per keystroke (ms): ${times.map((t) => t.toFixed(1)).join(" ")}`);
  console.log(`palette (1,000 sessions): keystroke to laid-out list p50 ${pct(times, 50).toFixed(2)} ms, p99 ${pct(times, 99).toFixed(2)} ms, max ${Math.max(...times).toFixed(2)} ms over ${times.length} keystrokes`);
  await page.close();
}

// Sidebar status poll
{
  const hosts = Array.from({ length: 20 }, (_, h) => ({ id: `h${h}`, name: `host ${h}`, hostname: `h${h}.test`, port: 22, username: 'ann', authMethod: 'agent' }));
  const sessions = [...Array.from({ length: 20 }, (_, i) => session(i, 'local')), ...Array.from({ length: 180 }, (_, i) => session(20 + i, `h${i % 20}`))];
  const page = await open({ hosts, sessions });
  for (let i = 0; i < 20; i++) await page.click(`.session-item[data-session-id="s${i}"]`);
  await page.waitForTimeout(2000);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const task = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
  // Output keeps a few tabs busy, so their dots change at every poll.
  const t0 = await task();
  const seconds = 10;
  for (let s = 0; s < seconds * 4; s++) {
    await page.evaluate(() => ['s0', 's1', 's2', 's3'].forEach((id) => window.__app.sendText(id, 'x')));
    await page.waitForTimeout(250);
  }
  const spent = (await task()) - t0;
  const ticks = (seconds * 1000) / 500;
  console.log(`sidebar (200 sessions, 20 hosts, 20 open tabs, 4 busy): main-thread time ${((spent * 1000) / ticks).toFixed(2)} ms per 500 ms poll interval (all page work, output included)`);
  await page.close();
}

await close();
