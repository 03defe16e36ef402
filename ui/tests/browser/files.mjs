// Files: the browser and editor against the fake's in-memory tree.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { callsOf, fileFixture, openPage, origin, withFiles } from './support.mjs';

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
