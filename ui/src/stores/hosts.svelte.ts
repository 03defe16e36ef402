// Saved SSH hosts: the list every component reads (sessions, sidebar, files,
// the host views), persisted whole through the native app store, which keeps
// passwords in the keychain and tells every window when the list changed.
import type { HostParams } from '../lib/types';
import type { Host } from '../lib/hosts';
import { createSaveQueue, type SaveQueue } from './saveQueue';

/** A host as the app store holds it: keyPath and password null when absent. */
export type StoredHost = Omit<Host, 'keyPath' | 'password'> & { keyPath: string | null; password: string | null };

export interface HostDeps {
  appStoreGet(): Promise<{ hosts?: unknown }>;
  appStoreSetHosts?(hosts: StoredHost[]): Promise<unknown>;
  hostTest?(params: Omit<HostParams, 'hostId'>): Promise<string>;
  listenStateChanged(handler: (payload: unknown) => void): () => void;
  legacy(): string | null;
}

/** Front end → app store: absent keyPath/password become null, fields in their fixed order. */
export function toStoredHost(host: Host): StoredHost {
  const { id, name, hostname, port, username, authMethod, keyPath, password, ...rest } = host;
  // Keys this build does not know stay, before the password, which is last as in the store's record.
  return { id, name, hostname, port, username, authMethod, keyPath: keyPath ?? null, ...rest, password: password ?? null };
}

/** App store → front end: a null keyPath/password becomes absent. */
export function fromStoredHost(stored: Record<string, unknown>): Host {
  const { keyPath, password, ...rest } = stored;
  const host = { ...rest } as Host;
  if (keyPath != null) host.keyPath = keyPath as string;
  if (password != null) host.password = password as string;
  return host;
}

export class HostStore {
  hosts = $state.raw<Host[]>([]);
  showManager = $state(false);
  private readonly saves: SaveQueue;

  constructor(private readonly deps: HostDeps) {
    this.saves = createSaveQueue(
      () => deps.appStoreSetHosts?.(this.hosts.map(toStoredHost)) ?? Promise.resolve(),
      (err) => console.warn('Failed to save hosts:', err),
    );
    deps.listenStateChanged((payload) => {
      if (payload === 'hosts') void this.load();
    });
  }

  async load(): Promise<void> {
    try {
      const store = await this.deps.appStoreGet();
      const list = Array.isArray(store?.hosts) ? (store.hosts as Record<string, unknown>[]) : [];
      this.hosts = list.map(fromStoredHost);
    } catch (err) {
      console.warn('Failed to load hosts:', err);
      const text = this.deps.legacy();
      if (text === null) return;
      try {
        this.hosts = JSON.parse(text);
      } catch {
        // A broken legacy entry changes nothing.
      }
    }
  }

  /** Writes the host list; one write at a time, the latest list last. */
  save(): Promise<void> {
    return this.saves.request();
  }

  add(host: Host): Promise<void> {
    this.hosts = [...this.hosts, host];
    return this.save();
  }

  remove(id: string): Promise<void> {
    this.hosts = this.hosts.filter((h) => h.id !== id);
    return this.save();
  }

  /** Replaces the host with the same id in place; no match changes nothing but still saves. */
  update(host: Host): Promise<void> {
    this.hosts = this.hosts.map((h) => (h.id === host.id ? host : h));
    return this.save();
  }

  /** Runs host_test with the host's connection fields; a rejection passes to the caller. */
  testConnection(host: Omit<HostParams, 'hostId'>): Promise<string> {
    if (!this.deps.hostTest) return Promise.reject('Connection test unavailable');
    const { hostname, port, username, authMethod, keyPath, password } = host;
    return this.deps.hostTest({ hostname, port, username, authMethod, keyPath, password });
  }

  find(id: string | null | undefined): Host | undefined {
    return id ? this.hosts.find((h) => h.id === id) : undefined;
  }
}

export function createHostStore(deps: HostDeps): HostStore {
  return new HostStore(deps);
}
