import { describe, expect, it, vi } from 'vitest';
import { createTabStore } from './tabs.svelte';
import { createGridStore } from '../grid/gridStore.svelte';
import type { SessionInfo } from '../lib/types';

function setup() {
  const ipc = { orchestratorUpdateStatus: vi.fn(async () => null) };
  const grid = createGridStore();
  const store = createTabStore({ ipc, grid, timers: { sleep: async () => {}, setInterval: () => 1, clearInterval: () => {} } });
  return { store, ipc, grid };
}

describe('tabs store', () => {
  it.each([
    [{ host_id: 'local' }, false],
    [{ host_id: '' }, false],
    [{ host_id: null }, false],
    [{ host_id: 'h1' }, true],
  ])('isRemoteTab without a tab for %o is %s', (fields, expected) => {
    const { store } = setup();
    store.sessions = [{ id: 'x', name: 'x', status: 'running', ...fields }];
    expect(store.isRemoteTab('x')).toBe(expected);
  });

  it('output marks only background tabs unread, until activated', () => {
    const { store } = setup();
    const a: SessionInfo = { id: 'a', name: 'a', host_id: 'local', status: 'running' };
    const b: SessionInfo = { id: 'b', name: 'b', host_id: 'local', status: 'running' };
    store.openTab(a);
    store.openTab(b);
    store.markActivity('b', 10);
    store.markActivity('a', 0);
    expect(store.hasUnread('b')).toBe(false);
    store.markActivity('a', 5);
    expect(store.hasUnread('a')).toBe(true);
    store.activateTab('a');
    expect(store.hasUnread('a')).toBe(false);
  });

  it('closing the active tab activates the last tab; closing the only one leaves none', () => {
    const { store, grid } = setup();
    for (const id of ['a', 'b', 'c']) store.openTab({ id, name: id, host_id: 'local', status: 'running' });
    store.activateTab('a');
    store.closeTab('a');
    expect(store.activeTabId).toBe('c');
    expect(grid.soloSessionId).toBe('c');
    expect(store.mountedSessions.has('a')).toBe(true);
    store.closeTab('b');
    store.closeTab('c');
    expect(store.activeTabId).toBeNull();
  });

  it('status reports go out only on a change', () => {
    const { store, ipc } = setup();
    const lines = ['$ claude', 'Thinking...'];
    const term = {
      buffer: { active: { length: lines.length, getLine: (y: number) => ({ translateToString: () => lines[y] }) } },
      focus() {},
    };
    store.registerTerminal('a', term);
    store.pollTerminalStatus();
    store.pollTerminalStatus();
    lines[1] = '$';
    store.pollTerminalStatus();
    expect(vi.mocked(ipc.orchestratorUpdateStatus).mock.calls).toEqual([
      ['a', 'busy'],
      ['a', 'idle'],
    ]);
    expect(store.isBusy('a')).toBe(false);
  });

  it('saved tabs of a pending remote tab have no host, remote id or cwd', () => {
    const { store } = setup();
    store.tabs = [{ sessionId: 'pending-x', title: 'srv', remote: true }];
    const local: SessionInfo = { id: 'l', name: 'sh', host_id: 'local', status: 'running', cwd: '/home' };
    store.sessions = [local];
    store.openTab(local);
    store.setTerminalCwd('l', '/tmp/x');
    expect(store.tabData()).toEqual([
      { title: 'srv', remote: true, hostId: null, cwd: null, remoteSessionId: null, daemonSocket: null, localSessionId: null },
      { title: 'sh', remote: false, hostId: 'local', cwd: '/tmp/x', remoteSessionId: null, daemonSocket: null, localSessionId: null },
    ]);
  });
});
