// The window's workspace and the saved workspace list. Each window holds its
// own copy; changes to one workspace are written as that workspace alone, so
// windows do not overwrite each other's lists.
import type { GridLayout } from '../grid/gridStore.svelte';
import { createSaveQueue, type SaveQueue } from './saveQueue';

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
  appStoreWorkspaceUpdate(workspace: Workspace): Promise<unknown>;
  appStoreWorkspaceDelete(id: string): Promise<unknown>;
}

export const DEFAULT_WORKSPACE_NAME = 'My Workspace';

function localWorkspace(name: string): Workspace {
  return { id: crypto.randomUUID(), name, hostIds: [], tabs: [], saved: false };
}

export class WorkspaceStore {
  workspaces = $state.raw<Workspace[]>([]);
  activeId = $state('');

  private readonly listSaves: SaveQueue;
  private readonly updates = new Map<string, SaveQueue>();

  constructor(private readonly deps: WorkspaceDeps) {
    this.listSaves = createSaveQueue(
      () => deps.appStoreSetWorkspaces(this.workspaces),
      (err) => console.warn('Failed to save workspaces:', err),
    );
  }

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

  /** Writes the whole list (only where a single-workspace write cannot do). */
  save(): Promise<void> {
    return this.listSaves.request();
  }

  // One write queue per workspace: the latest state of that workspace is sent.
  private update(id: string): Promise<void> {
    let queue = this.updates.get(id);
    if (!queue) {
      queue = createSaveQueue(
        () => {
          const ws = this.workspaces.find((w) => w.id === id);
          return ws ? this.deps.appStoreWorkspaceUpdate(ws) : Promise.resolve();
        },
        // "Workspace not found" among them: this window keeps its copy.
        (err) => console.warn('Failed to save workspace:', err),
      );
      this.updates.set(id, queue);
    }
    return queue.request();
  }

  private replace(id: string, change: (w: Workspace) => Workspace): boolean {
    let found = false;
    this.workspaces = this.workspaces.map((w) => {
      if (w.id !== id) return w;
      found = true;
      return change(w);
    });
    return found;
  }

  async create(name: string): Promise<Workspace> {
    let created: Workspace;
    try {
      created = (await this.deps.appStoreWorkspaceCreate(name)) as Workspace;
      this.workspaces = [...this.workspaces, created];
    } catch {
      created = localWorkspace(name);
      this.workspaces = [...this.workspaces, created];
      void this.save();
    }
    return created;
  }

  /** The name is trimmed; an empty one changes nothing. */
  rename(id: string, name: string): void {
    const trimmed = name.trim();
    if (trimmed === '') return;
    if (this.replace(id, (w) => ({ ...w, name: trimmed }))) void this.update(id);
  }

  remove(id: string): void {
    if (this.workspaces.length <= 1 || !this.workspaces.some((w) => w.id === id)) return;
    this.workspaces = this.workspaces.filter((w) => w.id !== id);
    if (this.activeId === id) this.activeId = this.workspaces[0].id;
    this.deps.appStoreWorkspaceDelete(id).catch(() => void this.save());
  }

  activate(id: string): void {
    if (this.activeId !== id) this.activeId = id;
  }

  /** Starts the write; resolves when it has settled (the close sequence waits). */
  saveTabState(id: string, tabs: TabData[], layout?: GridLayout): Promise<void> {
    if (!this.replace(id, (w) => ({ ...w, tabs, ...(layout ? { layout } : {}) }))) return Promise.resolve();
    return this.update(id);
  }

  addHost(hostId: string): void {
    const active = this.active;
    if (!active || active.hostIds.includes(hostId)) return;
    this.replace(active.id, (w) => ({ ...w, hostIds: [...w.hostIds, hostId] }));
    void this.update(active.id);
  }

  getSavedTabs(id: string): TabData[] {
    return this.workspaces.find((w) => w.id === id)?.tabs ?? [];
  }
}

export function createWorkspaceStore(deps: WorkspaceDeps): WorkspaceStore {
  return new WorkspaceStore(deps);
}
