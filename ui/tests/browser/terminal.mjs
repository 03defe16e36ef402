// The app against the fake native side: tabs, typing, attach failures, the
// grid, dropped paths, the update banner, renderers and the find bar.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { callsOf, openPage, origin } from './support.mjs';

const cmds = (page) => page.evaluate(() => window.__quorlFake.calls.map((c) => c.cmd));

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

test('output as text and as bytes reaches the emulator byte for byte, a character split between byte messages included', async () => {
  const { page, problems, context } = await openApp();
  const id = await newTab(page);
  await page.waitForTimeout(100);
  // As the native side sends it: text as strings; bytes that are not UTF-8
  // (here a character cut between two messages, and a stray 0xff) as arrays.
  const pieces = ['h\u00e9llo ', [0x77, 0xc3], [0xb6, 0x72, 0x6c, 0x64], ' \u20ac\ud83d\ude00 ', [0xff], '!'];
  const bytes = Buffer.concat(pieces.map((p) => (typeof p === 'string' ? Buffer.from(p, 'utf8') : Buffer.from(p))));
  const hashed = await page.evaluate(
    ([sid, list]) =>
      new Promise((resolve) => {
        const hooks = window.__quorlTestHooks;
        hooks.capture(sid);
        let n = 0;
        hooks.parsedListeners.add((from) => {
          if (from === sid && ++n === list.length) resolve(hooks.captured(sid));
        });
        for (const p of list) window.__app.send(sid, { type: 'Data', data: typeof p === 'string' ? p : new Uint8Array(p) });
      }),
    [id, pieces],
  );
  assert.deepEqual(hashed, { bytes: bytes.length, sha256: createHash('sha256').update(bytes).digest('hex'), received: bytes.length });
  // xterm.js skips the stray 0xff.
  await waitScreen(page, id, (t) => t.includes('h\u00e9llo w\u00f6rld \u20ac\ud83d\ude00 !'), 'the text');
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
