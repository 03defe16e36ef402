// One thin wrapper per native command. Each builds the argument object and
// returns the bridge's promise as it is: rejections reach the caller with the
// native text unchanged. Keys left undefined here are dropped by the bridge,
// so an option the caller did not give is never sent.
import { Channel, invoke, type MessageHandler } from './bridge';
import { toByteArray } from './bytes';
import type {
  FileEntry,
  HostData,
  HostMetrics,
  HostParams,
  PreferencesData,
  QuorlAppStore,
  RemoteCreateProgress,
  RemoteDaemonSession,
  SessionInfo,
  SessionOutput,
  TransferProgress,
  WindowState,
  WorkspaceData,
} from './types';

/** History replayed on attach. */
export const ATTACH_HISTORY_BYTES = 65536;

export type Bytes = Uint8Array | string;

export interface SessionCreateOptions {
  name?: string;
  shell?: string;
  cwd?: string;
  cols?: number;
  rows?: number;
  workspaceId?: string;
}

export interface RemoteSessionCreateParams extends HostParams {
  name?: string;
  workspaceId?: string;
}

export interface RemoteSessionReconnectParams extends HostParams {
  remoteSessionId: string;
  name?: string;
  workspaceId?: string;
  daemonSocket?: string;
}

export interface PathParams extends HostParams {
  path: string;
}

export interface WriteFileParams extends HostParams {
  path: string;
  data: number[] | Uint8Array;
}

export interface RenameParams extends HostParams {
  oldPath: string;
  newPath: string;
}

export interface DeleteParams extends HostParams {
  path: string;
  recursive?: boolean;
}

export interface DownloadParams extends HostParams {
  remotePath: string;
  localPath: string;
}

export interface UploadParams extends HostParams {
  localPath: string;
  remotePath: string;
}

export type OrchestratorStatus = 'busy' | 'waiting' | 'idle';

// Local sessions

export function sessionCreate(options: SessionCreateOptions = {}): Promise<SessionInfo> {
  return invoke('session_create', {
    name: options.name,
    shell: options.shell,
    cwd: options.cwd,
    cols: options.cols,
    rows: options.rows,
    workspaceId: options.workspaceId,
  });
}

export function sessionList(): Promise<SessionInfo[]> {
  return invoke('session_list', {});
}

/** `onMessage` may be a channel of the caller's, which then knows its id. */
export function sessionAttach(sessionId: string, onMessage: MessageHandler<SessionOutput> | Channel<SessionOutput>): Promise<null> {
  const onOutput = onMessage instanceof Channel ? onMessage : new Channel<SessionOutput>(onMessage);
  return invoke('session_attach', { sessionId, historyBytes: ATTACH_HISTORY_BYTES, onOutput });
}

export function sessionWrite(sessionId: string, data: Bytes): Promise<null> {
  return invoke('session_write', { sessionId, data: toByteArray(data) });
}

export function sessionResize(sessionId: string, cols: number, rows: number): Promise<null> {
  return invoke('session_resize', { sessionId, cols, rows });
}

export function sessionKill(sessionId: string): Promise<null> {
  return invoke('session_kill', { sessionId });
}

export function sessionKillAllLocal(): Promise<unknown> {
  return invoke('session_kill_all_local', {});
}

export function sessionRename(sessionId: string, name: string): Promise<null> {
  return invoke('session_rename', { sessionId, name });
}

// Remote sessions and hosts

export function remoteSessionCreate(
  params: RemoteSessionCreateParams,
  onProgressMessage?: MessageHandler<RemoteCreateProgress>,
): Promise<SessionInfo> {
  const onProgress = new Channel<RemoteCreateProgress>(onProgressMessage ?? (() => {}));
  return invoke('remote_session_create', { ...params, onProgress });
}

export function remoteSessionReconnect(params: RemoteSessionReconnectParams): Promise<SessionInfo> {
  return invoke('remote_session_reconnect', { ...params });
}

export function remoteSessionList(params: HostParams): Promise<RemoteDaemonSession[]> {
  return invoke('remote_session_list', { ...params });
}

export function remoteSessionAttach(sessionId: string, onMessage: MessageHandler<SessionOutput> | Channel<SessionOutput>): Promise<null> {
  const onOutput = onMessage instanceof Channel ? onMessage : new Channel<SessionOutput>(onMessage);
  return invoke('remote_session_attach', { sessionId, onOutput });
}

export function remoteSessionWrite(sessionId: string, data: Bytes): Promise<null> {
  return invoke('remote_session_write', { sessionId, data: toByteArray(data) });
}

export function remoteSessionResize(sessionId: string, cols: number, rows: number): Promise<null> {
  return invoke('remote_session_resize', { sessionId, cols, rows });
}

export function remoteSessionKill(sessionId: string): Promise<null> {
  return invoke('remote_session_kill', { sessionId });
}

export function remoteHostMetrics(params: HostParams): Promise<HostMetrics> {
  return invoke('remote_host_metrics', { ...params });
}

// Files (an empty host part means the local file system)

export function fsListDir(params: PathParams): Promise<FileEntry[]> {
  return invoke('fs_list_dir', { ...params });
}

/** The file's bytes: the native side sends them as base64 and the bridge
 * hands over a Uint8Array (decode text with TextDecoder). */
export function fsReadFile(params: PathParams): Promise<Uint8Array> {
  return invoke('fs_read_file', { ...params });
}

export function fsWriteFile(params: WriteFileParams): Promise<null> {
  // A typed array would not survive the bridge as an array.
  const data = params.data instanceof Uint8Array ? Array.from(params.data) : params.data;
  return invoke('fs_write_file', { ...params, data });
}

export function fsCreateDir(params: PathParams): Promise<null> {
  return invoke('fs_create_dir', { ...params });
}

export function fsRename(params: RenameParams): Promise<null> {
  return invoke('fs_rename', { ...params });
}

export function fsDelete(params: DeleteParams): Promise<null> {
  return invoke('fs_delete', { ...params });
}

export function fsHomeDir(params: HostParams = {}): Promise<string> {
  return invoke('fs_home_dir', { ...params });
}

export function fsDownloadFile(
  params: DownloadParams,
  onProgressMessage: MessageHandler<TransferProgress>,
): Promise<null> {
  const onProgress = new Channel<TransferProgress>(onProgressMessage);
  return invoke('fs_download_file', { ...params, onProgress });
}

export function fsUploadFile(params: UploadParams, onProgressMessage: MessageHandler<TransferProgress>): Promise<null> {
  const onProgress = new Channel<TransferProgress>(onProgressMessage);
  return invoke('fs_upload_file', { ...params, onProgress });
}

export function fsPickSavePath(defaultName: string): Promise<string | null> {
  return invoke('fs_pick_save_path', { defaultName });
}

export function fsPickOpenPath(defaultDir?: string, title?: string): Promise<string | null> {
  return invoke('fs_pick_open_path', { defaultDir, title });
}

// Media and orchestrator

export function mediaProxyUrl(hostId: string | null | undefined, path: string): Promise<string> {
  // A local file is asked for with the empty host id, not null.
  return invoke('media_proxy_url', { hostId: hostId ?? '', path });
}

export function orchestratorSetup(cwd: string, workspaceId?: string, sessionId?: string): Promise<string> {
  return invoke('orchestrator_setup', { cwd, workspaceId, sessionId });
}

export function orchestratorUpdateStatus(sessionId: string, status: OrchestratorStatus): Promise<null> {
  return invoke('orchestrator_update_status', { sessionId, status });
}

// App store and windows

export function appStoreGet(): Promise<QuorlAppStore> {
  return invoke('app_store_get', {});
}

export function appStoreSetWorkspaces(workspaces: WorkspaceData[]): Promise<null> {
  return invoke('app_store_set_workspaces', { workspaces });
}

export function appStoreSetHosts(hosts: HostData[]): Promise<null> {
  return invoke('app_store_set_hosts', { hosts });
}

export function appStoreSetPreferences(preferences: PreferencesData): Promise<null> {
  return invoke('app_store_set_preferences', { preferences });
}

export function appStoreSaveWindowState(windowState: WindowState[]): Promise<null> {
  return invoke('app_store_save_window_state', { windowState });
}

export function appStoreWorkspaceCreate(name: string): Promise<WorkspaceData> {
  return invoke('app_store_workspace_create', { name });
}

export function appStoreWorkspaceDelete(workspaceId: string): Promise<null> {
  return invoke('app_store_workspace_delete', { workspaceId });
}

export function appStoreMigrate(store: QuorlAppStore): Promise<null> {
  return invoke('app_store_migrate', { store });
}

export function openNewWindow(workspaceId: string): Promise<null> {
  return invoke('open_new_window', { workspaceId });
}
