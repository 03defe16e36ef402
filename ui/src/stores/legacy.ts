// Older versions of the front end kept workspaces, hosts and preferences in
// the page's local storage. They are read once into the app store.
import { defaultPreferences } from './preferences.svelte';

export const LEGACY_KEYS = {
  workspaces: 'quorl-workspaces',
  hosts: 'quorl-hosts',
  preferences: 'quorl-preferences',
} as const;

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

/** The store to migrate, or null when there is nothing (or nothing readable). */
export function legacyStore(storage: StorageLike): Record<string, unknown> | null {
  try {
    const ws = storage.getItem(LEGACY_KEYS.workspaces);
    const hosts = storage.getItem(LEGACY_KEYS.hosts);
    const prefs = storage.getItem(LEGACY_KEYS.preferences);
    if (ws === null && hosts === null) return null;
    const wsList = ws === null ? [] : JSON.parse(ws);
    const hostList = hosts === null ? [] : JSON.parse(hosts);
    if (!Array.isArray(wsList) || !Array.isArray(hostList)) return null;
    const workspaces = wsList.map((w) => {
      if (!isObject(w)) throw new Error('bad workspace');
      return { id: w.id, name: w.name, hostIds: Array.isArray(w.hostIds) ? w.hostIds : [], tabs: [], saved: false };
    });
    const migratedHosts = hostList.map((h) => {
      if (!isObject(h)) throw new Error('bad host');
      return {
        id: h.id,
        name: h.name,
        hostname: h.hostname,
        port: h.port ?? 22,
        username: h.username,
        authMethod: h.authMethod ?? 'agent',
        keyPath: h.keyPath ?? null,
        password: h.password ?? null,
      };
    });
    let preferences: Record<string, unknown> = { ...defaultPreferences, keybindings: {} };
    if (prefs !== null) {
      const parsed = JSON.parse(prefs);
      if (!isObject(parsed)) return null;
      preferences = { ...preferences, ...parsed };
    }
    return { workspaces, hosts: migratedHosts, preferences, windowState: [] };
  } catch {
    return null;
  }
}

/**
 * Once the app store holds the hosts (their passwords in the keychain), the
 * old entry must not keep passwords in the clear: it is rewritten without.
 */
export function scrubLegacyPasswords(storage: StorageLike): void {
  try {
    const text = storage.getItem(LEGACY_KEYS.hosts);
    if (text === null) return;
    const hosts = JSON.parse(text);
    if (!Array.isArray(hosts)) return;
    const scrubbed = hosts.map((h) => {
      if (!isObject(h)) return h;
      const { password: _password, ...rest } = h;
      return rest;
    });
    storage.setItem(LEGACY_KEYS.hosts, JSON.stringify(scrubbed));
  } catch (err) {
    console.warn('Failed to clear legacy host passwords:', err);
  }
}
