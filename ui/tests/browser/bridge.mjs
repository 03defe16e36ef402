// The command layer in the harness page and the built page's boot: wrappers,
// rejection texts, channels and events, under the content policy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, origin } from './support.mjs';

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
