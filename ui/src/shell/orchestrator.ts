// "Install Orchestrator MCP" from the sidebar and the tab bar: set up the
// orchestrator in the session's directory (or the home directory).
import * as ipc from '../lib/ipc';
import { notificationStore, sessionStore, workspaceStore } from '../stores';

export const MUST_BE_LOCAL = 'Orchestrator must be a local session — it coordinates remote agents via MCP';

export async function installOrchestrator(sessionId: string, { fromTab }: { fromTab: boolean }): Promise<void> {
  const session = sessionStore.sessions.find((s) => s.id === sessionId);
  let cwd = session?.cwd || '';
  if (!cwd) {
    try {
      cwd = await ipc.fsHomeDir();
    } catch (err) {
      // The tab bar shows nothing when the home directory is unknown.
      if (!fromTab) notificationStore.error(`Failed to set up orchestrator: ${err}`);
      return;
    }
  }
  const workspaceId = workspaceStore.activeId || undefined;
  try {
    const result = await ipc.orchestratorSetup(cwd, workspaceId, fromTab ? sessionId : undefined);
    notificationStore.show(`${result} — now launch 'claude' in this terminal`);
  } catch (err) {
    notificationStore.error(`Failed to set up orchestrator: ${err}`);
  }
}
