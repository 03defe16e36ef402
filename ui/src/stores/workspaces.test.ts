import { describe, expect, it, vi } from 'vitest';
import { createWorkspaceStore, type Workspace } from './workspaces.svelte';

// One native app store that several windows' stores talk to, answering as
// the native commands do.
function nativeStore(initial: Workspace[] = []) {
  const native = { workspaces: structuredClone(initial) as Workspace[], next: 1 };
  const calls: string[] = [];
  const fail = new Set<string>();
  const guard = (cmd: string) => {
    calls.push(cmd);
    if (fail.has(cmd)) throw new Error(`${cmd} failed`);
  };
  const window = () =>
    createWorkspaceStore({
      appStoreGet: async () => {
        guard('get');
        return { workspaces: structuredClone(native.workspaces) };
      },
      appStoreWorkspaceCreate: async (name) => {
        guard('create');
        const ws: Workspace = { id: `w${native.next++}`, name, hostIds: [], tabs: [], saved: false };
        native.workspaces.push(ws);
        return structuredClone(ws);
      },
      appStoreSetWorkspaces: async (list) => {
        guard('set');
        native.workspaces = structuredClone(list);
        return null;
      },
      appStoreWorkspaceUpdate: async (ws) => {
        guard('update');
        const i = native.workspaces.findIndex((w) => w.id === ws.id);
        if (i < 0) throw 'Workspace not found';
        native.workspaces[i] = structuredClone(ws);
        return null;
      },
      appStoreWorkspaceDelete: async (id) => {
        guard('delete');
        if (native.workspaces.length <= 1) throw 'Cannot delete the last workspace';
        native.workspaces = native.workspaces.filter((w) => w.id !== id);
        return null;
      },
    });
  return { native, calls, fail, window };
}

const ws = (id: string, name = id, tabs: Workspace['tabs'] = []): Workspace => ({ id, name, hostIds: [], tabs, saved: true });
const flush = () => new Promise((r) => setTimeout(r, 0));

describe('workspace store', () => {
  it.each([
    ['the requested one', [ws('a'), ws('b')], 'b', [], 'b'],
    ['the first for an unknown id', [ws('a'), ws('b')], 'zz', [], 'a'],
    ['a created "My Workspace" for an empty store', [], 'zz', [], 'w1'],
    ['a local "My Workspace" when nothing answers', [], undefined, ['get', 'create'], 'local'],
  ])('init picks %s', async (_what, initial, requested, failing, expected) => {
    const { native, fail, window } = nativeStore(initial);
    failing.forEach((c) => fail.add(c));
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const store = window();
    await store.init(requested);
    warn.mockRestore();
    if (expected === 'local') {
      expect(store.workspaces).toHaveLength(1);
      expect(store.activeName).toBe('My Workspace');
      expect(store.activeId).toMatch(/^[0-9a-f-]{36}$/);
      expect(native.workspaces).toEqual([]); // never written
    } else {
      expect(store.activeId).toBe(expected);
    }
  });

  it('remove refuses the last workspace and moves off a removed active one', async () => {
    const { native, calls, window } = nativeStore([ws('a'), ws('b')]);
    const store = window();
    await store.init('a');
    store.remove('a');
    expect(store.activeId).toBe('b');
    await flush();
    store.remove('b');
    expect(store.workspaces.map((w) => w.id)).toEqual(['b']);
    expect(calls.filter((c) => c === 'delete')).toHaveLength(1);
    expect(native.workspaces.map((w) => w.id)).toEqual(['b']);
  });

  it('a failed delete writes the whole list instead', async () => {
    const { native, fail, window } = nativeStore([ws('a'), ws('b')]);
    const store = window();
    await store.init('a');
    fail.add('delete');
    store.remove('b');
    await flush();
    expect(native.workspaces.map((w) => w.id)).toEqual(['a']);
  });

  it.each([
    ['  Work  ', 'Work'],
    ['   ', 'a'],
    ['', 'a'],
  ])('rename to %j gives %j', async (typed, expected) => {
    const { native, window } = nativeStore([ws('a')]);
    const store = window();
    await store.init();
    store.rename('a', typed);
    await flush();
    expect(store.activeName).toBe(expected);
    expect(native.workspaces[0].name).toBe(expected);
  });

  it('two windows: a workspace created in one survives a rename and a tab save in the other', async () => {
    const { native, window } = nativeStore([ws('a', 'Main')]);
    const one = window();
    const two = window();
    await one.init('a');
    await two.init('a');
    const created = await two.create('My Workspace');
    one.rename('a', 'Work');
    await one.saveTabState('a', [{ title: 'zsh', remote: false, hostId: null, cwd: '/tmp', remoteSessionId: null, daemonSocket: null }]);
    one.addHost('h1');
    await flush();
    expect(native.workspaces.map((w) => [w.id, w.name, w.tabs.length, w.hostIds])).toEqual([
      ['a', 'Work', 1, ['h1']],
      [created.id, 'My Workspace', 0, []],
    ]);
  });

  it('"Workspace not found" is logged and the window keeps its copy', async () => {
    const { native, window } = nativeStore([ws('a'), ws('b')]);
    const one = window();
    const two = window();
    await one.init('a');
    await two.init('b');
    two.remove('a');
    await flush();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    one.rename('a', 'Still here');
    await flush();
    expect(warn).toHaveBeenCalledWith('Failed to save workspace:', 'Workspace not found');
    warn.mockRestore();
    expect(one.activeName).toBe('Still here');
    expect(native.workspaces.map((w) => w.id)).toEqual(['b']);
  });

  it('workspace writes never overlap and the last state wins', async () => {
    const sent: string[] = [];
    const settles: (() => void)[] = [];
    const store = createWorkspaceStore({
      appStoreGet: async () => ({ workspaces: [ws('a')] }),
      appStoreWorkspaceCreate: async () => ws('x'),
      appStoreSetWorkspaces: async () => null,
      appStoreWorkspaceUpdate: (w) =>
        new Promise((resolve) => {
          sent.push(w.name);
          settles.push(() => resolve(null));
        }),
      appStoreWorkspaceDelete: async () => null,
    });
    await store.init();
    store.rename('a', 'W');
    await flush();
    for (const name of ['Wo', 'Wor', 'Work']) store.rename('a', name);
    await flush();
    expect(sent).toEqual(['W']);
    settles.shift()!();
    await flush();
    expect(sent).toEqual(['W', 'Work']);
    settles.shift()!();
    await flush();
    expect(sent).toHaveLength(2);
  });
});
