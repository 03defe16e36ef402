// The window's workspace and the saved workspace list. The selector and the
// rest of the workspace commands come with the workspace views.
import type { GridLayout } from '../grid/gridStore.svelte';

export interface TabData {
  title: string;
  remote: boolean;
  hostId: string | null;
  cwd: string | null;
  remoteSessionId: string | null;
  daemonSocket: string | null;
  localSessionId?: string | null;
}

export interface Workspace {
  id: string;
  name: string;
  hostIds: string[];
  tabs: TabData[];
  saved: boolean;
  layout?: GridLayout;
  [key: string]: unknown;
}

export interface WorkspaceDeps {
  appStoreGet(): Promise<{ workspaces?: unknown }>;
  appStoreWorkspaceCreate(name: string): Promise<unknown>;
  appStoreSetWorkspaces(workspaces: Workspace[]): Promise<unknown>;
}

export const DEFAULT_WORKSPACE_NAME = 'My Workspace';

function localWorkspace(name: string): Workspace {
  return { id: crypto.randomUUID(), name, hostIds: [], tabs: [], saved: false };
}

export class WorkspaceStore {
  workspaces = $state.raw<Workspace[]>([]);
  activeId = $state('');

  constructor(private readonly deps: WorkspaceDeps) {}

  get active(): Workspace | undefined {
    return this.workspaces.find((w) => w.id === this.activeId);
  }

  get activeName(): string {
    return this.active?.name ?? DEFAULT_WORKSPACE_NAME;
  }

  async init(requested?: string | null): Promise<void> {
    try {
      const store = await this.deps.appStoreGet();
      this.workspaces = Array.isArray(store?.workspaces) ? (store.workspaces as Workspace[]) : [];
      const wanted = this.workspaces.find((w) => w.id === requested);
      this.activeId = wanted?.id ?? this.workspaces[0]?.id ?? '';
    } catch (err) {
      console.warn('Failed to load app store, using defaults:', err);
      this.workspaces = [];
    }
    if (this.workspaces.length > 0) return;
    let created: Workspace;
    try {
      created = (await this.deps.appStoreWorkspaceCreate(DEFAULT_WORKSPACE_NAME)) as Workspace;
    } catch {
      created = localWorkspace(DEFAULT_WORKSPACE_NAME);
    }
    this.workspaces = [created];
    this.activeId = created.id;
  }

  save(): void {
    this.deps.appStoreSetWorkspaces(this.workspaces).catch((err) => console.warn('Failed to save workspaces:', err));
  }

  /** Starts the write; resolves when it has settled (the close sequence waits). */
  saveTabState(id: string, tabs: TabData[], layout?: GridLayout): Promise<void> {
    this.workspaces = this.workspaces.map((w) => (w.id === id ? { ...w, tabs, ...(layout ? { layout } : {}) } : w));
    return this.deps.appStoreSetWorkspaces(this.workspaces).then(
      () => undefined,
      (err) => console.warn('Failed to save workspaces:', err),
    );
  }

  addHost(hostId: string): void {
    const active = this.active;
    if (!active || active.hostIds.includes(hostId)) return;
    this.workspaces = this.workspaces.map((w) => (w.id === active.id ? { ...w, hostIds: [...w.hostIds, hostId] } : w));
    this.save();
  }

  getSavedTabs(id: string): TabData[] {
    return this.workspaces.find((w) => w.id === id)?.tabs ?? [];
  }
}

export function createWorkspaceStore(deps: WorkspaceDeps): WorkspaceStore {
  return new WorkspaceStore(deps);
}
