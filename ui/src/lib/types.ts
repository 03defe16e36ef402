// Records as the front end reads them from native results.

export type SessionStatus = 'running' | 'idle' | 'exited' | 'suspended';

export interface SessionInfo {
  id: string;
  name: string;
  host_id?: string | null;
  cwd?: string | null;
  status: SessionStatus | string;
  tags?: string[];
  [key: string]: unknown;
}

export interface RemoteDaemonSession {
  id: string;
  name: string;
  status: string;
  cwd?: string | null;
  [key: string]: unknown;
}

export type SessionOutput =
  | { type: 'Data'; data: number[] | Uint8Array | string }
  | { type: 'Exited'; exit_code: number }
  // A remote session's connection was lost; the session may still run on the host.
  | { type: 'Disconnected' };

export type RemoteCreateProgress = {
  type: 'Connecting' | 'InstallingDaemon' | 'StartingDaemon' | 'CreatingSession';
};

export interface TransferProgress {
  bytesTransferred: number;
  totalBytes: number;
  fileName: string;
  status: 'transferring' | 'completed';
}

/** The seven keys copied from a saved host record. */
export interface HostParams {
  hostId?: string;
  hostname?: string;
  port?: number;
  username?: string;
  authMethod?: string;
  keyPath?: string;
  password?: string;
}

// Shapes owned by the app store; the stores that use them refine these.
export type FileEntry = Record<string, unknown>;
export type HostMetrics = Record<string, unknown>;
export type QuorlAppStore = Record<string, unknown>;
export type WorkspaceData = Record<string, unknown>;
export type HostData = Record<string, unknown>;
export type PreferencesData = Record<string, unknown>;
export type WindowState = Record<string, unknown>;
