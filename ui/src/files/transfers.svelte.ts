// Running uploads and downloads with their progress, for the status bar.
// A finished transfer leaves the list 3 s after its command resolved; a
// failed one stays with its text.
import type { MessageHandler } from '../lib/bridge';
import type { DownloadParams, UploadParams } from '../lib/ipc';
import type { HostParams, TransferProgress } from '../lib/types';
import { baseName } from './fileTypes';

export const COMPLETED_LINGER_MS = 3000;

export interface Transfer {
  id: string;
  fileName: string;
  direction: 'download' | 'upload';
  bytesTransferred: number;
  totalBytes: number;
  status: 'transferring' | 'completed' | 'error';
  error?: string;
}

export interface TransferDeps {
  fsDownloadFile(params: DownloadParams, onProgress: MessageHandler<TransferProgress>): Promise<unknown>;
  fsUploadFile(params: UploadParams, onProgress: MessageHandler<TransferProgress>): Promise<unknown>;
  setTimeout?(fn: () => void, ms: number): unknown;
}

export class TransferStore {
  transfers = $state.raw<Transfer[]>([]);
  private counter = 0;

  constructor(private readonly deps: TransferDeps) {}

  /** Transfers still moving, in start order. */
  get active(): Transfer[] {
    return this.transfers.filter((t) => t.status === 'transferring');
  }

  download(host: HostParams, remotePath: string, localPath: string): Promise<void> {
    return this.run('download', remotePath, (onProgress) =>
      this.deps.fsDownloadFile({ ...host, remotePath, localPath }, onProgress),
    );
  }

  upload(host: HostParams, localPath: string, remotePath: string): Promise<void> {
    return this.run('upload', localPath, (onProgress) => this.deps.fsUploadFile({ ...host, localPath, remotePath }, onProgress));
  }

  private async run(
    direction: Transfer['direction'],
    source: string,
    start: (onProgress: MessageHandler<TransferProgress>) => Promise<unknown>,
  ): Promise<void> {
    const id = `transfer-${this.counter++}`;
    this.transfers = [
      ...this.transfers,
      { id, fileName: baseName(source), direction, bytesTransferred: 0, totalBytes: 0, status: 'transferring' },
    ];
    const update = (change: Partial<Transfer>) => {
      this.transfers = this.transfers.map((t) => (t.id === id ? { ...t, ...change } : t));
    };
    try {
      await start((p) => update({ bytesTransferred: p.bytesTransferred, totalBytes: p.totalBytes, status: p.status }));
    } catch (err) {
      update({ status: 'error', error: String(err) });
      throw err;
    }
    const later = this.deps.setTimeout ?? ((fn: () => void, ms: number) => setTimeout(fn, ms));
    later(() => {
      this.transfers = this.transfers.filter((t) => t.id !== id);
    }, COMPLETED_LINGER_MS);
  }
}

/** The status bar's text for the running transfers, or null when none runs. */
export function transferSummary(transfers: readonly Transfer[]): string | null {
  const active = transfers.filter((t) => t.status === 'transferring');
  if (active.length === 0) return null;
  const first = active[0];
  const percent = first.totalBytes > 0 ? ` (${Math.round((first.bytesTransferred / first.totalBytes) * 100)}%)` : '';
  return `${active.length} ${active.length === 1 ? 'transfer' : 'transfers'}${percent}`;
}

export function createTransferStore(deps: TransferDeps): TransferStore {
  return new TransferStore(deps);
}
