import { describe, expect, it, vi } from 'vitest';
import { runCloseSequence, CLOSE_TIME_LIMIT_MS, type CloseDeps } from './closeSequence';
import { legacyStore, scrubLegacyPasswords, LEGACY_KEYS } from '../stores/legacy';

function memoryStorage(entries: Record<string, string>) {
  const data = new Map(Object.entries(entries));
  return { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v), data };
}

function closeDeps(overrides: Partial<CloseDeps> = {}) {
  const order: string[] = [];
  const deps: CloseDeps = {
    activeWorkspaceId: () => 'w1',
    tabData: () => [],
    layout: () => ({ pages: [], activePageIndex: null, soloTabIndex: null }),
    saveTabState: async () => void order.push('workspaces saved'),
    outerPosition: async () => ({ x: 200, y: 100 }),
    outerSize: async () => ({ width: 2400, height: 1600 }),
    scaleFactor: async () => 2,
    saveWindowState: async (s) => void order.push(`window ${JSON.stringify(s)}`),
    killAllLocal: async () => void order.push('killed'),
    destroy: async () => void order.push('destroyed'),
    wait: () => new Promise(() => {}),
    ...overrides,
  };
  return { deps, order };
}

describe('closing a window', () => {
  it('saves the workspace, then the window in logical pixels, kills, destroys', async () => {
    const { deps, order } = closeDeps();
    await runCloseSequence(deps);
    expect(order).toEqual([
      'workspaces saved',
      'window [{"workspaceId":"w1","x":100,"y":50,"width":1200,"height":800}]',
      'killed',
      'destroyed',
    ]);
  });

  it('failures of the window save and the kill do not keep the window', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { deps, order } = closeDeps({
      saveWindowState: async () => Promise.reject('disk full'),
      killAllLocal: async () => Promise.reject('Daemon connection lost'),
    });
    await runCloseSequence(deps);
    expect(order).toEqual(['workspaces saved', 'destroyed']);
    expect(warn).toHaveBeenCalledWith('Failed to save window state:', 'disk full');
    warn.mockRestore();
  });

  it('a save that never ends is cut off after 5 s and the window goes', async () => {
    let waited = 0;
    const { deps, order } = closeDeps({
      saveTabState: () => new Promise(() => {}),
      wait: async (ms) => void (waited = ms),
    });
    await runCloseSequence(deps);
    expect(waited).toBe(CLOSE_TIME_LIMIT_MS);
    expect(order).toEqual(['destroyed']);
  });
});

describe('legacy storage', () => {
  it('nothing to migrate with only preferences, or with broken JSON', () => {
    expect(legacyStore(memoryStorage({ [LEGACY_KEYS.preferences]: '{"theme":"light"}' }))).toBeNull();
    expect(legacyStore(memoryStorage({ [LEGACY_KEYS.hosts]: '[{' }))).toBeNull();
    expect(legacyStore(memoryStorage({ [LEGACY_KEYS.hosts]: '[3]' }))).toBeNull();
  });

  it('builds the store with defaults filled in', () => {
    const store = legacyStore(
      memoryStorage({
        [LEGACY_KEYS.workspaces]: '[{"id":"w","name":"Dev"}]',
        [LEGACY_KEYS.hosts]: '[{"id":"h","name":"n","hostname":"x","username":"u","password":"hunter2"}]',
        [LEGACY_KEYS.preferences]: '{"fontSize":16,"extra":1}',
      }),
    );
    expect(store).toMatchObject({
      workspaces: [{ id: 'w', name: 'Dev', hostIds: [], tabs: [], saved: false }],
      hosts: [{ id: 'h', port: 22, authMethod: 'agent', keyPath: null, password: 'hunter2' }],
      preferences: { theme: 'dark', fontSize: 16, extra: 1, scrollback: 5000, keybindings: {} },
      windowState: [],
    });
  });

  it('after migration the old host entry keeps no password', () => {
    const storage = memoryStorage({ [LEGACY_KEYS.hosts]: '[{"id":"h","password":"hunter2","port":22}]' });
    scrubLegacyPasswords(storage);
    expect(JSON.parse(storage.data.get(LEGACY_KEYS.hosts)!)).toEqual([{ id: 'h', port: 22 }]);
  });
});
