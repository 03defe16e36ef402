import { describe, expect, it, vi } from 'vitest';
import { createSessionStore, type SessionIpc } from './sessions.svelte';
import { createGridStore } from '../grid/gridStore.svelte';
import { createNotificationStore } from './notifications.svelte';
import { createWorkspaceStore, type Workspace } from './workspaces.svelte';
import { createHostStore } from './hosts.svelte';
import type { Host } from '../lib/hosts';
import type { SessionInfo } from '../lib/types';

const host: Host = { id: 'h1', name: 'build', hostname: 'build.test', port: 22, username: 'ann', authMethod: 'agent' };
const remote = (id: string, name = 'srv'): SessionInfo => ({
  id,
  name,
  host_id: 'h1',
  status: 'running',
  tags: [`remote_id:r-${name}`, 'daemon_socket:/home/ann/.quorl/daemon-0.1.3.sock'],
});

function setup(ipcOverrides: Partial<SessionIpc> = {}, workspace: Partial<Workspace> = {}) {
  const ipc: SessionIpc = {
    sessionCreate: vi.fn(async (o) => ({ id: `l-${o?.name ?? 'new'}`, name: o?.name ?? 'zsh', host_id: 'local', status: 'running', cwd: o?.cwd })),
    sessionList: vi.fn(async () => []),
    sessionKill: vi.fn(async () => null),
    sessionRename: vi.fn(async () => null),
    remoteSessionCreate: vi.fn(async () => remote('s-new')),
    remoteSessionReconnect: vi.fn(async () => remote('s-re')),
    remoteSessionList: vi.fn(async () => []),
    remoteSessionKill: vi.fn(async () => null),
    orchestratorUpdateStatus: vi.fn(async () => null),
    ...ipcOverrides,
  };
  const ws: Workspace = { id: 'w1', name: 'My Workspace', hostIds: [], tabs: [], saved: false, ...workspace };
  const setWorkspaces = vi.fn(async () => null);
  const workspaces = createWorkspaceStore({
    appStoreGet: async () => ({ workspaces: [ws] }),
    appStoreWorkspaceCreate: async () => ws,
    appStoreSetWorkspaces: setWorkspaces,
    appStoreWorkspaceUpdate: async () => null,
    appStoreWorkspaceDelete: async () => null,
  });
  const hosts = createHostStore({ appStoreGet: async () => ({ hosts: [host] }), listenStateChanged: () => () => {}, legacy: () => null });
  const notifications = createNotificationStore({ setTimeout: () => 0, clearTimeout: () => {}, now: () => 0 });
  const grid = createGridStore();
  const sleeps: number[] = [];
  const store = createSessionStore({
    ipc,
    grid,
    notifications,
    workspaces,
    hosts,
    timers: { sleep: async (ms) => void sleeps.push(ms), setInterval: () => 1, clearInterval: () => {} },
  });
  return { store, ipc, grid, notifications, workspaces, hosts, sleeps, setWorkspaces };
}

const toasts = (n: ReturnType<typeof createNotificationStore>) => n.items.map((t) => `${t.type}: ${t.message}`);

describe('sessions store', () => {
  it('relist takes the daemon\'s list, keeps known remote sessions and leaves the tabs alone', async () => {
    const { store, ipc } = setup();
    const old: SessionInfo = { id: 'l-old', name: 'ended elsewhere', host_id: 'local', status: 'running' };
    const remoteOne: SessionInfo = { id: 'r1', name: 'remote', host_id: 'h1', status: 'running' };
    store.sessions = [old, remoteOne];
    store.openTab(old);
    const fresh: SessionInfo = { id: 'l-new', name: 'from window 2', host_id: 'local', status: 'running' };
    vi.mocked(ipc.sessionList).mockResolvedValueOnce([fresh]);
    await store.relist();
    expect(store.sessions.map((s) => s.id)).toEqual(['l-new', 'r1']);
    expect(store.tabs.map((t) => t.sessionId)).toEqual(['l-old']);
    vi.mocked(ipc.sessionList).mockRejectedValueOnce('daemon gone');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await store.relist();
    warn.mockRestore();
    expect(store.sessions.map((s) => s.id)).toEqual(['l-new', 'r1']);
  });

  it('a tab opened while start-up lists the sessions keeps its session and stays active', async () => {
    const { store, ipc } = setup();
    let answer: (list: SessionInfo[]) => void = () => {};
    vi.mocked(ipc.sessionList).mockReturnValueOnce(new Promise((r) => (answer = r)));
    const refreshing = store.refresh();
    const made: SessionInfo = { id: 'l-early', name: 'early', host_id: 'local', status: 'running' };
    vi.mocked(ipc.sessionCreate).mockResolvedValueOnce(made);
    await store.createSession();
    answer([]);
    await refreshing;
    expect(store.sessions.map((s) => s.id)).toContain('l-early');
    expect(store.activeTabId).toBe('l-early');
  });

  it('a session created while a relist is on its way keeps its place', async () => {
    const { store, ipc } = setup();
    let answer: (list: SessionInfo[]) => void = () => {};
    vi.mocked(ipc.sessionList).mockReturnValueOnce(new Promise((r) => (answer = r)));
    const relisting = store.relist();
    const made: SessionInfo = { id: 'l-made', name: 'new tab', host_id: 'local', status: 'running' };
    vi.mocked(ipc.sessionCreate).mockResolvedValueOnce(made);
    await store.createSession();
    answer([]);
    await relisting;
    expect(store.sessions.map((s) => s.id)).toEqual(['l-made']);
    expect(store.tabs.map((t) => t.sessionId)).toEqual(['l-made']);
  });

  it('a session of a deleted host opens as remote and is killed remotely', async () => {
    const { store, ipc } = setup();
    const orphan: SessionInfo = { id: 'o1', name: 'old', host_id: 'gone-host', status: 'running' };
    store.sessions = [orphan];
    store.openTab(orphan);
    expect(store.isRemoteTab('o1')).toBe(true);
    await store.killSession('o1');
    expect(ipc.remoteSessionKill).toHaveBeenCalledWith('o1');
    expect(ipc.sessionKill).not.toHaveBeenCalled();
  });

  it('reconnectSession runs once per session at a time', async () => {
    let finish!: (s: SessionInfo) => void;
    const { store, ipc, hosts } = setup({
      remoteSessionReconnect: vi.fn(() => new Promise<SessionInfo>((r) => (finish = r))),
    });
    await hosts.load();
    store.sessions = [remote('s1')];
    store.markDisconnected('s1');
    const first = store.reconnectSession('s1');
    const second = store.reconnectSession('s1');
    await second;
    expect(ipc.remoteSessionReconnect).toHaveBeenCalledTimes(1);
    finish(remote('s1'));
    await first;
    expect(store.isDisconnected('s1')).toBe(false);
    expect(store.isPending('s1')).toBe(false);
  });

  it('three failed reconnects: retry toasts, 2 s and 4 s waits, then the error with the last text', async () => {
    let n = 0;
    const { store, hosts, notifications, sleeps } = setup({
      remoteSessionReconnect: vi.fn(async () => {
        throw `refused ${++n}`;
      }),
    });
    await hosts.load();
    store.sessions = [remote('s1')];
    store.markDisconnected('s1');
    await store.reconnectSession('s1');
    expect(sleeps).toEqual([2000, 4000]);
    expect(toasts(notifications)).toEqual([
      'info: Reconnecting to srv... (attempt 2)',
      'info: Reconnecting to srv... (attempt 3)',
      'error: Reconnect failed after 3 attempts: refused 3',
    ]);
    expect(store.isDisconnected('s1')).toBe(true);
    expect(store.isPending('s1')).toBe(false);
  });

  it('a reconnect under a new id keeps tab position, active state and grid slot', async () => {
    const { store, hosts, grid } = setup({ remoteSessionReconnect: vi.fn(async () => remote('s9')) });
    await hosts.load();
    const a: SessionInfo = { id: 'a', name: 'a', host_id: 'local', status: 'running' };
    store.sessions = [a, remote('s1')];
    store.openTab(a);
    grid.setGrid('cols-2');
    store.openTab(remote('s1'));
    await store.reconnectSession('s1');
    expect(store.tabs.map((t) => t.sessionId)).toEqual(['a', 's9']);
    expect(store.activeTabId).toBe('s9');
    expect(grid.gridSlots).toEqual(['a', 's9']);
    expect(store.mountedSessions.has('s1')).toBe(false);
  });

  it('refresh recreates saved local tabs in order and drops a failed remote reattach from the workspace', async () => {
    const { store, ipc, workspaces, hosts } = setup(
      { remoteSessionReconnect: vi.fn(async () => Promise.reject('gone')) },
      {
        hostIds: ['h1'],
        tabs: [
          { title: 'build', remote: false, hostId: 'local', cwd: '/srv', remoteSessionId: null, daemonSocket: null },
          { title: 'srv', remote: true, hostId: 'h1', cwd: null, remoteSessionId: 'r1', daemonSocket: null },
          { title: '', remote: false, hostId: 'local', cwd: null, remoteSessionId: null, daemonSocket: null },
        ],
      },
    );
    await Promise.all([workspaces.init(), hosts.load()]);
    await store.refresh();
    expect(vi.mocked(ipc.sessionCreate).mock.calls).toEqual([
      [{ name: 'build', cwd: '/srv', workspaceId: 'w1' }],
      [{ name: undefined, cwd: undefined, workspaceId: 'w1' }],
    ]);
    await vi.waitFor(() => expect(workspaces.active?.tabs.map((t) => t.title)).toEqual(['build', '']));
    expect(store.tabs.map((t) => t.title)).toEqual(['build', 'zsh']);
  });

  it('discovery counts every listed session and reattaches the running ones', async () => {
    const { store, ipc, workspaces, hosts, notifications } = setup(
      {
        remoteSessionList: vi.fn(async () => [
          { id: 'r1', name: 'one', status: 'running' },
          { id: 'r2', name: 'two', status: 'exited' },
          { id: 'r3', name: 'three', status: 'running' },
        ]),
        remoteSessionReconnect: vi.fn(async (p) => remote(`s-${p.remoteSessionId}`, p.name)),
      },
      { hostIds: ['h1'] },
    );
    await Promise.all([workspaces.init(), hosts.load()]);
    await store.discoverRemoteSessions();
    expect(toasts(notifications)).toEqual(['info: Found 3 sessions on build']);
    expect(ipc.remoteSessionReconnect).toHaveBeenCalledTimes(2);
    expect(store.tabs.map((t) => [t.sessionId, t.title, t.remote])).toEqual([
      ['s-r1', 'one', true],
      ['s-r3', 'three', true],
    ]);
  });

});

describe('remote create', () => {
  it('shows progress on a placeholder, then the session takes its tab and grid slot', async () => {
    let finish!: (s: SessionInfo) => void;
    let progress!: (m: { type: string }) => void;
    const { store, grid, hosts } = setup({
      remoteSessionCreate: vi.fn((_p, onProgress) => {
        progress = onProgress as (m: { type: string }) => void;
        return new Promise<SessionInfo>((r) => (finish = r));
      }),
    });
    await hosts.load();
    const created = store.createRemoteSession(host);
    const placeholder = store.activeTabId!;
    expect(placeholder).toMatch(/^pending-[0-9a-f-]{36}$/);
    expect(store.isPending(placeholder)).toBe(true);
    progress({ type: 'InstallingDaemon' });
    expect(store.getProgress(placeholder)).toBe('InstallingDaemon');
    expect(grid.soloSessionId).toBe(placeholder);
    finish(remote('s7'));
    await created;
    expect(store.tabs).toEqual([{ sessionId: 's7', title: 'srv', remote: true }]);
    expect(store.activeTabId).toBe('s7');
    expect(grid.soloSessionId).toBe('s7');
    expect(store.isPending(placeholder)).toBe(false);
    expect(store.getProgress(placeholder)).toBeUndefined();
  });

  it('a failed create removes the placeholder and says why', async () => {
    const { store, grid, notifications, hosts } = setup({
      remoteSessionCreate: vi.fn(async () => Promise.reject('Permission denied (publickey)')),
    });
    await hosts.load();
    expect(await store.createRemoteSession(host)).toBeNull();
    expect(store.tabs).toEqual([]);
    expect(store.activeTabId).toBeNull();
    expect(grid.pages).toEqual([]);
    expect(toasts(notifications)).toEqual(['error: Failed to create remote session: Permission denied (publickey)']);
  });
});
