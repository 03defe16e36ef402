// Saved SSH hosts as the sessions store needs them. The host manager and its
// editing come with the hosts views.
import type { HostParams } from '../lib/types';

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
  listenStateChanged(handler: (payload: unknown) => void): () => void;
  legacy(): string | null;
}

export class HostStore {
  hosts = $state.raw<Host[]>([]);
  showManager = $state(false);

  constructor(private readonly deps: HostDeps) {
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
