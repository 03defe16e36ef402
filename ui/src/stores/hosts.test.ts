import { describe, expect, it, vi } from 'vitest';
import { createHostStore, fromStoredHost, toStoredHost, type HostDeps } from './hosts.svelte';
import type { Host } from '../lib/hosts';

const flush = () => new Promise((r) => setTimeout(r, 0));

function native(hosts: unknown[] = []) {
  let listener: (p: unknown) => void = () => {};
  const store = { hosts };
  const deps: HostDeps = {
    appStoreGet: vi.fn(async () => JSON.parse(JSON.stringify(store))),
    appStoreSetHosts: vi.fn(async (list) => {
      store.hosts = list;
      // The native side tells every window, the saving one included.
      listener('hosts');
      return null;
    }),
    hostTest: vi.fn(async () => 'Connection successful'),
    listenStateChanged: (h) => {
      listener = h;
      return () => {};
    },
    legacy: () => null,
  };
  return { deps, store };
}

const a: Host = { id: 'a', name: 'A', hostname: 'a.lan', port: 22, username: 'u', authMethod: 'agent' };
const b: Host = { id: 'b', name: 'B', hostname: 'b.lan', port: 22, username: 'u', authMethod: 'key', keyPath: '~/.ssh/k' };

describe('host store', () => {
  it('converts absent keyPath/password to null on the way out and back, in field order', () => {
    const stored = toStoredHost(a);
    expect(Object.keys(stored)).toEqual(['id', 'name', 'hostname', 'port', 'username', 'authMethod', 'keyPath', 'password']);
    expect(stored.keyPath).toBeNull();
    expect(stored.password).toBeNull();
    expect(fromStoredHost(stored)).toEqual(a);
    expect('keyPath' in fromStoredHost(stored)).toBe(false);
    expect(fromStoredHost(toStoredHost(b))).toEqual(b);
    // A key of a newer build, first in the record it came in: kept, and the password still last.
    const later = fromStoredHost({ color: 'red', ...toStoredHost({ ...b, password: 'pw' }) });
    expect(Object.keys(toStoredHost(later))).toEqual(['id', 'name', 'hostname', 'port', 'username', 'authMethod', 'keyPath',
      'color', 'password']);
  });

  it('add shows at once and reloads from the store after saving; edit keeps id and position; remove drops', async () => {
    const { deps, store } = native();
    const hosts = createHostStore(deps);
    void hosts.add(a);
    expect(hosts.hosts).toEqual([a]);
    await hosts.add(b);
    await flush();
    expect(store.hosts).toEqual([toStoredHost(a), toStoredHost(b)]);
    expect(hosts.hosts).toEqual([a, b]);
    await hosts.update({ ...a, name: 'A2' });
    await flush();
    expect(hosts.hosts.map((h) => [h.id, h.name])).toEqual([['a', 'A2'], ['b', 'B']]);
    await hosts.update({ ...a, id: 'zz' });
    expect(hosts.hosts.map((h) => h.id)).toEqual(['a', 'b']);
    await hosts.remove('a');
    await flush();
    expect(hosts.hosts).toEqual([b]);
  });

  it('testConnection sends the six connection fields and passes a rejection on', async () => {
    const { deps } = native();
    const hosts = createHostStore(deps);
    await expect(hosts.testConnection({ ...b, hostId: 'x' } as never)).resolves.toBe('Connection successful');
    expect(deps.hostTest).toHaveBeenCalledWith({ hostname: 'b.lan', port: 22, username: 'u', authMethod: 'key', keyPath: '~/.ssh/k', password: undefined });
    deps.hostTest = vi.fn(async () => {
      throw 'Connection test failed';
    });
    await expect(createHostStore(deps).testConnection(a)).rejects.toBe('Connection test failed');
  });

  it('a failed load falls back to the legacy list; a broken one changes nothing', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { deps } = native();
    deps.appStoreGet = async () => {
      throw 'no store';
    };
    deps.legacy = () => JSON.stringify([a]);
    const hosts = createHostStore(deps);
    await hosts.load();
    expect(hosts.hosts).toEqual([a]);
    deps.legacy = () => '{broken';
    await hosts.load();
    expect(hosts.hosts).toEqual([a]);
    expect(warn).toHaveBeenCalledWith('Failed to load hosts:', 'no store');
    warn.mockRestore();
  });
});
