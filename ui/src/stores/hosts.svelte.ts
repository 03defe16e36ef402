// Saved SSH hosts as the sessions store and the sidebar need them. The host
// manager and its editing come with the hosts views.
import type { HostParams } from '../lib/types';
import { createSaveQueue, type SaveQueue } from './saveQueue';

export interface Host {
  id: string;
  name: string;
  hostname: string;
  port: number;
  username: string;
  authMethod: string;
  keyPath?: string | null;
  password?: string | null;
  [key: string]: unknown;
}

export interface HostDeps {
  appStoreGet(): Promise<{ hosts?: unknown }>;
  appStoreSetHosts?(hosts: Host[]): Promise<unknown>;
  listenStateChanged(handler: (payload: unknown) => void): () => void;
  legacy(): string | null;
}

export class HostStore {
  hosts = $state.raw<Host[]>([]);
  showManager = $state(false);
  private readonly saves: SaveQueue;

  constructor(private readonly deps: HostDeps) {
    this.saves = createSaveQueue(
      () => deps.appStoreSetHosts?.(this.hosts) ?? Promise.resolve(),
      (err) => console.warn('Failed to save hosts:', err),
    );
    deps.listenStateChanged((payload) => {
      if (payload === 'hosts') void this.load();
    });
  }

  async load(): Promise<void> {
    try {
      const store = await this.deps.appStoreGet();
      this.hosts = Array.isArray(store?.hosts) ? (store.hosts as Host[]) : [];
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

  find(id: string | null | undefined): Host | undefined {
    return id ? this.hosts.find((h) => h.id === id) : undefined;
  }
}

export function hostParams(host: Host): Required<Pick<HostParams, 'hostId' | 'hostname' | 'port' | 'username' | 'authMethod'>> & HostParams {
  const params: HostParams & { hostId: string; hostname: string; port: number; username: string; authMethod: string } = {
    hostId: host.id,
    hostname: host.hostname,
    port: host.port,
    username: host.username,
    authMethod: host.authMethod,
  };
  if (host.keyPath != null) params.keyPath = host.keyPath;
  if (host.password != null) params.password = host.password;
  return params;
}

export function createHostStore(deps: HostDeps): HostStore {
  return new HostStore(deps);
}
