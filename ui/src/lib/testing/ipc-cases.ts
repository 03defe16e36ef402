// What each wrapper must send: one row per call form, shared by the unit test
// and the browser test so both check the same table.
import * as ipc from '../ipc';
import type { FakeCall } from './fake-bridge';

/** Stands for "a channel id text" in an expected argument object. */
export const ANY_CHANNEL = '<channel>';

export interface IpcCase {
  name: string;
  call: (api: typeof ipc) => Promise<unknown>;
  cmd: string;
  args: Record<string, unknown>;
}

const host = {
  hostId: 'h1',
  hostname: 'example.test',
  port: 2222,
  username: 'ann',
  authMethod: 'key',
  keyPath: '/home/ann/.ssh/id_ed25519',
  password: '',
};
const ignore = () => {};

export const ipcCases: IpcCase[] = [
  { name: 'session_create from the new-tab shortcut', call: (a) => a.sessionCreate({ workspaceId: 'w1' }), cmd: 'session_create', args: { workspaceId: 'w1' } },
  { name: 'session_create with no workspace', call: (a) => a.sessionCreate(), cmd: 'session_create', args: {} },
  { name: 'session_create restoring a tab', call: (a) => a.sessionCreate({ name: 'build', cwd: '/srv', workspaceId: 'w1' }), cmd: 'session_create', args: { name: 'build', cwd: '/srv', workspaceId: 'w1' } },
  { name: 'session_create with every option', call: (a) => a.sessionCreate({ name: 'n', shell: '/bin/zsh', cwd: '/', cols: 80, rows: 24, workspaceId: 'w' }), cmd: 'session_create', args: { name: 'n', shell: '/bin/zsh', cwd: '/', cols: 80, rows: 24, workspaceId: 'w' } },
  { name: 'session_create keeps an explicit null', call: (a) => a.sessionCreate({ name: null as unknown as string }), cmd: 'session_create', args: { name: null } },
  { name: 'session_list', call: (a) => a.sessionList(), cmd: 'session_list', args: {} },
  { name: 'session_attach', call: (a) => a.sessionAttach('s1', ignore), cmd: 'session_attach', args: { sessionId: 's1', historyBytes: 65536, onOutput: ANY_CHANNEL } },
  { name: 'session_write text as UTF-8', call: (a) => a.sessionWrite('s1', 'ls'), cmd: 'session_write', args: { sessionId: 's1', data: [108, 115] } },
  { name: 'session_write multi-byte text', call: (a) => a.sessionWrite('s1', 'é€'), cmd: 'session_write', args: { sessionId: 's1', data: [0xc3, 0xa9, 0xe2, 0x82, 0xac] } },
  { name: 'session_write raw bytes', call: (a) => a.sessionWrite('s1', new Uint8Array([0, 3, 27, 255])), cmd: 'session_write', args: { sessionId: 's1', data: [0, 3, 27, 255] } },
  { name: 'session_write empty', call: (a) => a.sessionWrite('s1', ''), cmd: 'session_write', args: { sessionId: 's1', data: [] } },
  { name: 'session_resize', call: (a) => a.sessionResize('s1', 120, 40), cmd: 'session_resize', args: { sessionId: 's1', cols: 120, rows: 40 } },
  { name: 'session_kill', call: (a) => a.sessionKill('s1'), cmd: 'session_kill', args: { sessionId: 's1' } },
  { name: 'session_kill_all_local', call: (a) => a.sessionKillAllLocal(), cmd: 'session_kill_all_local', args: {} },
  { name: 'session_rename', call: (a) => a.sessionRename('s1', 'logs'), cmd: 'session_rename', args: { sessionId: 's1', name: 'logs' } },
  { name: 'remote_session_create', call: (a) => a.remoteSessionCreate({ ...host, name: 'r', workspaceId: 'w1' }, ignore), cmd: 'remote_session_create', args: { ...host, name: 'r', workspaceId: 'w1', onProgress: ANY_CHANNEL } },
  { name: 'remote_session_create without a handler', call: (a) => a.remoteSessionCreate({ hostId: 'h1', hostname: 'x', username: 'u', authMethod: 'agent' }), cmd: 'remote_session_create', args: { hostId: 'h1', hostname: 'x', username: 'u', authMethod: 'agent', onProgress: ANY_CHANNEL } },
  { name: 'remote_session_reconnect', call: (a) => a.remoteSessionReconnect({ ...host, remoteSessionId: 'rs', name: 'r', workspaceId: 'w1', daemonSocket: '/tmp/d.sock' }), cmd: 'remote_session_reconnect', args: { ...host, remoteSessionId: 'rs', name: 'r', workspaceId: 'w1', daemonSocket: '/tmp/d.sock' } },
  { name: 'remote_session_list', call: (a) => a.remoteSessionList(host), cmd: 'remote_session_list', args: host },
  { name: 'remote_session_attach', call: (a) => a.remoteSessionAttach('r1', ignore), cmd: 'remote_session_attach', args: { sessionId: 'r1', onOutput: ANY_CHANNEL } },
  { name: 'remote_session_write', call: (a) => a.remoteSessionWrite('r1', 'ls'), cmd: 'remote_session_write', args: { sessionId: 'r1', data: [108, 115] } },
  { name: 'remote_session_resize', call: (a) => a.remoteSessionResize('r1', 100, 30), cmd: 'remote_session_resize', args: { sessionId: 'r1', cols: 100, rows: 30 } },
  { name: 'remote_session_kill', call: (a) => a.remoteSessionKill('r1'), cmd: 'remote_session_kill', args: { sessionId: 'r1' } },
  { name: 'remote_host_metrics', call: (a) => a.remoteHostMetrics(host), cmd: 'remote_host_metrics', args: host },
  { name: 'fs_list_dir local', call: (a) => a.fsListDir({ path: '/tmp' }), cmd: 'fs_list_dir', args: { path: '/tmp' } },
  { name: 'fs_list_dir remote', call: (a) => a.fsListDir({ ...host, path: '/srv' }), cmd: 'fs_list_dir', args: { ...host, path: '/srv' } },
  { name: 'fs_read_file', call: (a) => a.fsReadFile({ path: '/etc/hostname' }), cmd: 'fs_read_file', args: { path: '/etc/hostname' } },
  { name: 'fs_write_file from a byte buffer', call: (a) => a.fsWriteFile({ path: '/tmp/a', data: new Uint8Array([104, 105, 10]) }), cmd: 'fs_write_file', args: { path: '/tmp/a', data: [104, 105, 10] } },
  { name: 'fs_write_file from an array', call: (a) => a.fsWriteFile({ ...host, path: '/tmp/a', data: [0, 255] }), cmd: 'fs_write_file', args: { ...host, path: '/tmp/a', data: [0, 255] } },
  { name: 'fs_create_dir', call: (a) => a.fsCreateDir({ path: '/tmp/d' }), cmd: 'fs_create_dir', args: { path: '/tmp/d' } },
  { name: 'fs_rename', call: (a) => a.fsRename({ oldPath: '/a', newPath: '/b' }), cmd: 'fs_rename', args: { oldPath: '/a', newPath: '/b' } },
  { name: 'fs_delete recursive', call: (a) => a.fsDelete({ path: '/tmp/d', recursive: true }), cmd: 'fs_delete', args: { path: '/tmp/d', recursive: true } },
  { name: 'fs_delete without recursive', call: (a) => a.fsDelete({ path: '/tmp/f' }), cmd: 'fs_delete', args: { path: '/tmp/f' } },
  { name: 'fs_home_dir local', call: (a) => a.fsHomeDir(), cmd: 'fs_home_dir', args: {} },
  { name: 'fs_home_dir remote', call: (a) => a.fsHomeDir(host), cmd: 'fs_home_dir', args: host },
  { name: 'fs_download_file', call: (a) => a.fsDownloadFile({ ...host, remotePath: '/r', localPath: '/l' }, ignore), cmd: 'fs_download_file', args: { ...host, remotePath: '/r', localPath: '/l', onProgress: ANY_CHANNEL } },
  { name: 'fs_upload_file', call: (a) => a.fsUploadFile({ localPath: '/l', remotePath: '/r' }, ignore), cmd: 'fs_upload_file', args: { localPath: '/l', remotePath: '/r', onProgress: ANY_CHANNEL } },
  { name: 'fs_pick_save_path', call: (a) => a.fsPickSavePath('notes.txt'), cmd: 'fs_pick_save_path', args: { defaultName: 'notes.txt' } },
  { name: 'fs_pick_open_path with nothing', call: (a) => a.fsPickOpenPath(), cmd: 'fs_pick_open_path', args: {} },
  { name: 'fs_pick_open_path with both', call: (a) => a.fsPickOpenPath('/home', 'Choose a key'), cmd: 'fs_pick_open_path', args: { defaultDir: '/home', title: 'Choose a key' } },
  { name: 'media_proxy_url local sends an empty host id', call: (a) => a.mediaProxyUrl(undefined, '/v.mp4'), cmd: 'media_proxy_url', args: { hostId: '', path: '/v.mp4' } },
  { name: 'media_proxy_url remote', call: (a) => a.mediaProxyUrl('h1', '/v.mp4'), cmd: 'media_proxy_url', args: { hostId: 'h1', path: '/v.mp4' } },
  { name: 'orchestrator_setup with cwd only', call: (a) => a.orchestratorSetup('/proj'), cmd: 'orchestrator_setup', args: { cwd: '/proj' } },
  { name: 'orchestrator_setup with all', call: (a) => a.orchestratorSetup('/proj', 'w1', 's1'), cmd: 'orchestrator_setup', args: { cwd: '/proj', workspaceId: 'w1', sessionId: 's1' } },
  { name: 'orchestrator_update_status', call: (a) => a.orchestratorUpdateStatus('s1', 'busy'), cmd: 'orchestrator_update_status', args: { sessionId: 's1', status: 'busy' } },
  { name: 'app_store_get', call: (a) => a.appStoreGet(), cmd: 'app_store_get', args: {} },
  { name: 'app_store_set_workspaces', call: (a) => a.appStoreSetWorkspaces([{ id: 'w1', name: 'Main' }]), cmd: 'app_store_set_workspaces', args: { workspaces: [{ id: 'w1', name: 'Main' }] } },
  { name: 'app_store_set_hosts', call: (a) => a.appStoreSetHosts([]), cmd: 'app_store_set_hosts', args: { hosts: [] } },
  { name: 'app_store_set_preferences', call: (a) => a.appStoreSetPreferences({ theme: 'dark' }), cmd: 'app_store_set_preferences', args: { preferences: { theme: 'dark' } } },
  { name: 'app_store_save_window_state', call: (a) => a.appStoreSaveWindowState([{ label: 'main', width: 1200 }]), cmd: 'app_store_save_window_state', args: { windowState: [{ label: 'main', width: 1200 }] } },
  { name: 'app_store_workspace_create', call: (a) => a.appStoreWorkspaceCreate('Ops'), cmd: 'app_store_workspace_create', args: { name: 'Ops' } },
  { name: 'app_store_workspace_delete', call: (a) => a.appStoreWorkspaceDelete('w2'), cmd: 'app_store_workspace_delete', args: { workspaceId: 'w2' } },
  { name: 'app_store_migrate', call: (a) => a.appStoreMigrate({ version: 1, workspaces: [] }), cmd: 'app_store_migrate', args: { store: { version: 1, workspaces: [] } } },
  { name: 'open_new_window', call: (a) => a.openNewWindow('w1'), cmd: 'open_new_window', args: { workspaceId: 'w1' } },
];

/** Differences between what a call sent and what its row expects; empty when they agree. */
export function compareCall(call: FakeCall | undefined, row: IpcCase): string[] {
  if (!call) return ['nothing was sent'];
  const problems: string[] = [];
  if (call.cmd !== row.cmd) problems.push(`sent ${call.cmd}, expected ${row.cmd}`);
  const sentKeys = [...call.rawKeys].sort();
  const wantKeys = Object.keys(row.args).sort();
  if (sentKeys.join() !== wantKeys.join()) problems.push(`keys [${sentKeys}] expected [${wantKeys}]`);
  for (const key of wantKeys) {
    const want = row.args[key];
    const got = call.args[key];
    if (want === ANY_CHANNEL) {
      if (typeof got !== 'string' || !/^__CHANNEL__:[1-9][0-9]*$/.test(got)) problems.push(`${key}: ${JSON.stringify(got)} is not a channel id`);
    } else if (JSON.stringify(got) !== JSON.stringify(want)) {
      problems.push(`${key}: sent ${JSON.stringify(got)}, expected ${JSON.stringify(want)}`);
    }
  }
  return problems;
}

/** Runs every row against the installed fake bridge, one at a time. */
export async function runIpcCases(): Promise<{ name: string; problems: string[] }[]> {
  const fake = window.__quorlFake;
  const results = [];
  for (const row of ipcCases) {
    fake.reset();
    fake.respond(row.cmd, () => null);
    let problems: string[];
    try {
      await row.call(ipc);
      problems = compareCall(fake.calls[0], row);
      if (fake.calls.length !== 1) problems.push(`${fake.calls.length} calls sent`);
    } catch (err) {
      problems = [`rejected: ${String(err)}`];
    }
    results.push({ name: row.name, problems });
  }
  return results;
}
