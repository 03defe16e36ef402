// The updater chunk, loaded three seconds after start-up. Until an update
// channel is configured the shell answers every check with null, so no
// banner shows.
import { checkUpdate, downloadAndInstallUpdate } from '../lib/shell';

export interface UpdateRecord {
  version: string;
  downloadAndInstall(): Promise<unknown>;
}

export async function checkForUpdates(): Promise<UpdateRecord | null> {
  try {
    const found = await checkUpdate<{ version?: unknown }>();
    if (!found || typeof found.version !== 'string') return null;
    return { version: found.version, downloadAndInstall: () => downloadAndInstallUpdate() };
  } catch {
    return null;
  }
}
