// Hosts: the manager and the overview.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { callsOf, hostFixture, openAppWith, shot } from './support.mjs';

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
