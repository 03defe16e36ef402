import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { MessageHandler } from '../lib/bridge';
import type { TransferProgress } from '../lib/types';
import { createTransferStore, transferSummary } from './transfers.svelte';
import { createFileBrowserStore, type FileBrowserDeps, type FileEntry } from './fileBrowser.svelte';
import type { Host } from '../lib/hosts';

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

describe('transfers', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('follows progress and leaves the list 3 s after the command resolved', async () => {
    const done = deferred<null>();
    let progress!: MessageHandler<TransferProgress>;
    const store = createTransferStore({
      fsDownloadFile: (_p, onProgress) => ((progress = onProgress), done.promise),
      fsUploadFile: () => Promise.resolve(null),
    });
    const run = store.download({}, '/srv/data.bin', '/tmp/data.bin');
    expect(store.transfers).toMatchObject([{ id: 'transfer-0', fileName: 'data.bin', direction: 'download', status: 'transferring' }]);
    expect(transferSummary(store.transfers)).toBe('1 transfer');
    progress({ bytesTransferred: 50, totalBytes: 100, fileName: 'data.bin', status: 'transferring' });
    expect(transferSummary(store.transfers)).toBe('1 transfer (50%)');
    progress({ bytesTransferred: 100, totalBytes: 100, fileName: 'data.bin', status: 'completed' });
    expect(transferSummary(store.transfers)).toBeNull();
    // Still listed while the command has not resolved, however long that takes.
    await vi.advanceTimersByTimeAsync(5000);
    expect(store.transfers).toHaveLength(1);
    done.resolve(null);
    await run;
    await vi.advanceTimersByTimeAsync(2999);
    expect(store.transfers).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(store.transfers).toEqual([]);
  });

  it('keeps a failed transfer with its text and counts only running ones', async () => {
    const slow = deferred<null>();
    const store = createTransferStore({
      fsDownloadFile: () => slow.promise,
      fsUploadFile: () => Promise.reject('SFTP write failed: Permission denied: denied'),
    });
    void store.download({}, '/a/one', '/tmp/one');
    await expect(store.upload({ hostId: 'h' }, '/home/ann/two.txt', '/srv/two.txt')).rejects.toBe('SFTP write failed: Permission denied: denied');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(store.transfers.map((t) => [t.id, t.status, t.error])).toEqual([
      ['transfer-0', 'transferring', undefined],
      ['transfer-1', 'error', 'SFTP write failed: Permission denied: denied'],
    ]);
    expect(transferSummary(store.transfers)).toBe('1 transfer');
    expect(transferSummary([...store.transfers, { ...store.transfers[0], id: 'x', totalBytes: 8, bytesTransferred: 3 }])).toBe('2 transfers');
  });
});

const entry = (name: string, isDir = false): FileEntry => ({ name, path: `/srv/${name}`, isDir, isSymlink: false, size: 1, modified: null });

const host: Host = { id: 'h1', name: 'box', hostname: 'box.lan', port: 22, username: 'ann', authMethod: 'agent' };

function browser(over: Partial<FileBrowserDeps> = {}, terminalCwd?: string) {
  const calls: [string, unknown][] = [];
  const record =
    (cmd: string, result: (args: never) => unknown = () => null) =>
    (args: unknown) => {
      calls.push([cmd, args]);
      return Promise.resolve(result(args as never));
    };
  const deps: FileBrowserDeps = {
    fsListDir: record('fs_list_dir', () => [entry('a')]),
    fsHomeDir: record('fs_home_dir', () => '/home/ann') as FileBrowserDeps['fsHomeDir'],
    fsReadFile: record('fs_read_file'),
    fsWriteFile: record('fs_write_file'),
    fsCreateDir: record('fs_create_dir'),
    fsRename: record('fs_rename'),
    fsDelete: record('fs_delete'),
    transfers: { download: () => Promise.resolve(), upload: () => Promise.resolve() },
    sessions: {
      sessions: [
        { id: 'local', host_id: 'local' },
        { id: 'remote', host_id: 'h1' },
        { id: 'orphan', host_id: 'gone' },
      ],
      getTerminalCwd: () => terminalCwd,
    },
    hosts: { find: (id) => (id === 'h1' ? host : undefined) },
    ...over,
  };
  return { store: createFileBrowserStore(deps), calls };
}

describe('file browser store', () => {
  it('sends host fields only for a session on a saved host', async () => {
    const { store, calls } = browser();
    await store.init('local');
    await store.init('orphan');
    await store.init('remote');
    expect(calls.filter(([c]) => c === 'fs_home_dir').map(([, a]) => a)).toEqual([
      {},
      {},
      { hostId: 'h1', hostname: 'box.lan', port: 22, username: 'ann', authMethod: 'agent' },
    ]);
    expect(store.hostName('remote')).toBe('box');
    expect(store.hostName('orphan')).toBeNull();
  });

  it('starts in the terminal directory and lists it once', async () => {
    const { store, calls } = browser({}, '/work');
    await Promise.all([store.init('local'), store.init('local')]);
    await store.init('local');
    expect(calls).toEqual([['fs_list_dir', { path: '/work' }]]);
    expect(store.getState('local')).toMatchObject({ cwd: '/work', loading: false, error: null });
  });

  it('words failures and keeps the old listing', async () => {
    const { store } = browser({ fsHomeDir: () => Promise.reject('SFTP connection failed: refused') });
    await store.init('remote');
    expect(store.getState('remote')).toMatchObject({ loading: false, error: 'Failed to initialize: SFTP connection failed: refused' });

    let fail = false;
    const { store: s2 } = browser({ fsListDir: () => (fail ? Promise.reject("Failed to read directory '/x': denied") : Promise.resolve([entry('a')])) });
    await s2.init('local');
    fail = true;
    await s2.navigate('local', '/x');
    expect(s2.getState('local')).toMatchObject({
      cwd: '/home/ann',
      entries: [entry('a')],
      error: "Failed to list directory: Failed to read directory '/x': denied",
    });
  });

  it('drops a listing that answers after a newer navigation', async () => {
    const replies = new Map<string, ReturnType<typeof deferred<FileEntry[]>>>();
    const { store } = browser({
      fsListDir: ({ path }) => {
        const d = deferred<FileEntry[]>();
        replies.set(path, d);
        return d.promise;
      },
    });
    const slow = store.navigate('local', '/slow');
    const fast = store.navigate('local', '/fast');
    replies.get('/fast')!.resolve([entry('f')]);
    await fast;
    replies.get('/slow')!.resolve([entry('s')]);
    await slow;
    expect(store.getState('local')).toMatchObject({ cwd: '/fast', entries: [entry('f')], loading: false });
  });

  it('refreshes after a change but not after a failed one, and walks up', async () => {
    const { store, calls } = browser({}, '/srv/app');
    await store.init('local');
    await store.rename('local', '/srv/app/a', '/srv/app/b');
    await store.delete('local', '/srv/app/b');
    await expect(store.createDir('orphan', '/x')).resolves.toBeUndefined();
    calls.length = 0;
    await store.navigateUp('local');
    expect(calls).toEqual([['fs_list_dir', { path: '/srv' }]]);

    const { store: failing, calls: failingCalls } = browser({ fsRename: () => Promise.reject('no') }, '/srv');
    await failing.init('local');
    failingCalls.length = 0;
    await expect(failing.rename('local', '/srv/a', '/srv/b')).rejects.toBe('no');
    expect(failingCalls).toEqual([]);
  });
});
