// The window's store singletons, created when the main script is evaluated,
// each before the stores that use it.
import * as ipc from '../lib/ipc';
import { EVENTS } from '../lib/bridge-protocol';
import { invoke } from '../lib/bridge';
import { currentWindow, listenEvent } from '../lib/shell';
import { createGridStore } from '../grid/gridStore.svelte';
import { createNotificationStore } from './notifications.svelte';
import { createHostStore } from './hosts.svelte';
import { createWorkspaceStore } from './workspaces.svelte';
import { createSessionStore } from './sessions.svelte';
import { createPreferencesStore } from './preferences.svelte';
import { createTransferStore } from '../files/transfers.svelte';
import { createFileBrowserStore } from '../files/fileBrowser.svelte';
import { LEGACY_KEYS } from './legacy';
import { createSearchRegistry } from '../terminal/searchRegistry';
import { createRendererPool, webglAvailable } from '../terminal/rendererPool';
import { WebglAddon } from '@xterm/addon-webgl';

function legacy(key: string): () => string | null {
  return () => {
    try {
      return localStorage.getItem(key);
    } catch {
      return null;
    }
  };
}

const onStateChanged = (handler: (payload: unknown) => void) => listenEvent(EVENTS.stateChanged, handler);

export const gridStore = createGridStore();
export const notificationStore = createNotificationStore();
export const hostStore = createHostStore({
  appStoreGet: ipc.appStoreGet,
  appStoreSetHosts: (h) => ipc.appStoreSetHosts(h),
  // The contract lists host_test as called by this store, not through ipc.ts.
  hostTest: (params) => invoke<string>('host_test', { ...params }),
  listenStateChanged: onStateChanged,
  legacy: legacy(LEGACY_KEYS.hosts),
});
export const workspaceStore = createWorkspaceStore({
  appStoreGet: ipc.appStoreGet,
  appStoreWorkspaceCreate: ipc.appStoreWorkspaceCreate,
  appStoreSetWorkspaces: (w) => ipc.appStoreSetWorkspaces(w),
  // No wrapper in ipc.ts yet: the command list marks it as not called by the page.
  appStoreWorkspaceUpdate: (workspace) => invoke('app_store_workspace_update', { workspace }),
  appStoreWorkspaceDelete: ipc.appStoreWorkspaceDelete,
});
export const sessionStore = createSessionStore({
  ipc,
  grid: gridStore,
  notifications: notificationStore,
  workspaces: workspaceStore,
  hosts: hostStore,
});

const darkQuery = typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-color-scheme: dark)') : null;
export const preferencesStore = createPreferencesStore({
  appStoreGet: ipc.appStoreGet,
  appStoreSetPreferences: (p) => ipc.appStoreSetPreferences(p),
  setWindowTheme: (t) => currentWindow.setTheme(t),
  listenStateChanged: onStateChanged,
  prefersDark: () => darkQuery?.matches ?? true,
  watchSystemTheme: (onChange) => darkQuery?.addEventListener('change', onChange),
  legacy: legacy(LEGACY_KEYS.preferences),
  root: () => document.documentElement,
});

export const transferStore = createTransferStore({
  fsDownloadFile: ipc.fsDownloadFile,
  fsUploadFile: ipc.fsUploadFile,
});
export const fileBrowserStore = createFileBrowserStore({
  ...ipc,
  transfers: transferStore,
  sessions: sessionStore,
  hosts: hostStore,
});

export const searchRegistry = createSearchRegistry();
export const rendererPool = createRendererPool(() => new WebglAddon(), webglAvailable);
