// Workspaces, sidebar, tab bar, settings and palette, and where the keyboard
// goes as overlays open and close.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { callsOf, fileFixture, hostFixture, openAppWith, openPage, origin, shot, withFiles } from './support.mjs';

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
