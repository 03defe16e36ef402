// The browser state of each session and the only caller of the file
// commands. A local session's commands carry no host fields; a remote one's
// carry its saved host's, so they run on that host.
import type { DeleteParams, PathParams, RenameParams, WriteFileParams } from '../lib/ipc';
import type { HostParams } from '../lib/types';
import { hostParams, type Host } from '../lib/hosts';
import { parentDir } from './paths';
import type { TransferStore } from './transfers.svelte';

export interface FileEntry {
  name: string;
  path: string;
  isDir: boolean;
  isSymlink: boolean;
  size: number;
  modified: number | null;
}

export interface BrowserState {
  cwd: string;
  entries: FileEntry[];
  loading: boolean;
  error: string | null;
  selectedPath: string | null;
  /** Size of the selected entry as listed; null when the tree did not list it. */
  selectedSize: number | null;
}

export const defaultBrowserState: BrowserState = Object.freeze({
  cwd: '',
  entries: [],
  loading: false,
  error: null,
  selectedPath: null,
  selectedSize: null,
}) as BrowserState;

export interface FileBrowserDeps {
  fsListDir(params: PathParams): Promise<unknown>;
  fsHomeDir(params: HostParams): Promise<string>;
  fsReadFile(params: PathParams): Promise<unknown>;
  fsWriteFile(params: WriteFileParams): Promise<unknown>;
  fsCreateDir(params: PathParams): Promise<unknown>;
  fsRename(params: RenameParams): Promise<unknown>;
  fsDelete(params: DeleteParams): Promise<unknown>;
  transfers: Pick<TransferStore, 'download' | 'upload'>;
  sessions: {
    readonly sessions: readonly { id: string; host_id?: string | null }[];
    getTerminalCwd(id: string): string | undefined;
  };
  hosts: { find(id: string | null | undefined): Host | undefined };
}

export class FileBrowserStore {
  states = $state.raw<Map<string, BrowserState>>(new Map());
  private readonly initialising = new Set<string>();
  // The latest navigation of each session: an older listing that answers
  // late is dropped rather than replacing the newer one.
  private readonly navigations = new Map<string, number>();

  constructor(private readonly deps: FileBrowserDeps) {}

  getState(sessionId: string): BrowserState {
    return this.states.get(sessionId) ?? defaultBrowserState;
  }

  hostParams(sessionId: string): HostParams {
    const session = this.deps.sessions.sessions.find((s) => s.id === sessionId);
    const host = this.deps.hosts.find(session?.host_id);
    return host ? hostParams(host) : {};
  }

  /** The name of the session's saved host, or null for the local machine. */
  hostName(sessionId: string): string | null {
    const session = this.deps.sessions.sessions.find((s) => s.id === sessionId);
    return this.deps.hosts.find(session?.host_id)?.name ?? null;
  }

  private update(sessionId: string, change: Partial<BrowserState>): void {
    this.states = new Map(this.states).set(sessionId, { ...this.getState(sessionId), ...change });
  }

  async init(sessionId: string): Promise<void> {
    if (this.getState(sessionId).cwd !== '' || this.initialising.has(sessionId)) return;
    this.initialising.add(sessionId);
    try {
      this.states = new Map(this.states).set(sessionId, { ...defaultBrowserState, loading: true });
      let start = this.deps.sessions.getTerminalCwd(sessionId);
      if (!start) {
        try {
          start = await this.deps.fsHomeDir(this.hostParams(sessionId));
        } catch (err) {
          this.update(sessionId, { loading: false, error: `Failed to initialize: ${err}` });
          return;
        }
      }
      await this.navigate(sessionId, start);
    } finally {
      this.initialising.delete(sessionId);
    }
  }

  async navigate(sessionId: string, path: string): Promise<void> {
    const seq = (this.navigations.get(sessionId) ?? 0) + 1;
    this.navigations.set(sessionId, seq);
    this.update(sessionId, { loading: true, error: null });
    try {
      const entries = (await this.deps.fsListDir({ ...this.hostParams(sessionId), path })) as FileEntry[];
      if (this.navigations.get(sessionId) !== seq) return;
      this.update(sessionId, { cwd: path, entries, loading: false, error: null, selectedPath: null, selectedSize: null });
    } catch (err) {
      if (this.navigations.get(sessionId) !== seq) return;
      this.update(sessionId, { loading: false, error: `Failed to list directory: ${err}` });
    }
  }

  navigateUp(sessionId: string): Promise<void> {
    const cwd = this.getState(sessionId).cwd;
    if (cwd === '') return Promise.resolve();
    return this.navigate(sessionId, parentDir(cwd));
  }

  async listDir(sessionId: string, path: string): Promise<FileEntry[]> {
    return (await this.deps.fsListDir({ ...this.hostParams(sessionId), path })) as FileEntry[];
  }

  select(sessionId: string, entry: Pick<FileEntry, 'path'> & Partial<FileEntry>): void {
    this.update(sessionId, { selectedPath: entry.path, selectedSize: entry.size ?? null });
  }

  private async refresh(sessionId: string): Promise<void> {
    const cwd = this.getState(sessionId).cwd;
    if (cwd !== '') await this.navigate(sessionId, cwd);
  }

  async createDir(sessionId: string, path: string): Promise<void> {
    await this.deps.fsCreateDir({ ...this.hostParams(sessionId), path });
    await this.refresh(sessionId);
  }

  async rename(sessionId: string, oldPath: string, newPath: string): Promise<void> {
    await this.deps.fsRename({ ...this.hostParams(sessionId), oldPath, newPath });
    await this.refresh(sessionId);
  }

  async delete(sessionId: string, path: string, recursive = false): Promise<void> {
    await this.deps.fsDelete({ ...this.hostParams(sessionId), path, recursive });
    await this.refresh(sessionId);
  }

  readFile(sessionId: string, path: string): Promise<unknown> {
    return this.deps.fsReadFile({ ...this.hostParams(sessionId), path });
  }

  async writeFile(sessionId: string, path: string, data: Uint8Array | number[]): Promise<void> {
    await this.deps.fsWriteFile({ ...this.hostParams(sessionId), path, data });
  }

  downloadFile(sessionId: string, remotePath: string, localPath: string): Promise<void> {
    return this.deps.transfers.download(this.hostParams(sessionId), remotePath, localPath);
  }

  async uploadFile(sessionId: string, localPath: string, remotePath: string): Promise<void> {
    await this.deps.transfers.upload(this.hostParams(sessionId), localPath, remotePath);
    await this.refresh(sessionId);
  }

  dispose(sessionId: string): void {
    // A listing still on its way belongs to the forgotten record.
    this.navigations.set(sessionId, (this.navigations.get(sessionId) ?? 0) + 1);
    if (!this.states.has(sessionId)) return;
    const next = new Map(this.states);
    next.delete(sessionId);
    this.states = next;
  }
}

export function createFileBrowserStore(deps: FileBrowserDeps): FileBrowserStore {
  return new FileBrowserStore(deps);
}
