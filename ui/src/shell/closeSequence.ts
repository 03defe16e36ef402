// What happens when the user closes a window: the window's tabs and grid are
// saved, its geometry too, the local sessions are ended, then the window goes.
// The whole sequence is bounded so a stuck save cannot keep a window open.
import type { TabData } from '../stores/workspaces.svelte';
import type { GridLayout } from '../grid/gridStore.svelte';

export const CLOSE_TIME_LIMIT_MS = 5000;

export interface CloseDeps {
  activeWorkspaceId(): string;
  tabData(): TabData[];
  layout(): GridLayout;
  saveTabState(workspaceId: string, tabs: TabData[], layout: GridLayout): Promise<void>;
  outerPosition(): Promise<{ x: number; y: number }>;
  outerSize(): Promise<{ width: number; height: number }>;
  scaleFactor(): Promise<number>;
  saveWindowState(states: Record<string, unknown>[]): Promise<unknown>;
  killAllLocal(): Promise<unknown>;
  destroy(): Promise<unknown>;
  wait(ms: number): Promise<void>;
}

async function saveAndKill(deps: CloseDeps): Promise<void> {
  const workspaceId = deps.activeWorkspaceId();
  if (workspaceId) {
    await deps.saveTabState(workspaceId, deps.tabData(), deps.layout());
    try {
      const [pos, size, scale] = await Promise.all([deps.outerPosition(), deps.outerSize(), deps.scaleFactor()]);
      // Saved in logical pixels: the window is placed again in those.
      const s = scale > 0 ? scale : 1;
      await deps.saveWindowState([
        {
          workspaceId,
          x: Math.round(pos.x / s),
          y: Math.round(pos.y / s),
          width: Math.round(size.width / s),
          height: Math.round(size.height / s),
        },
      ]);
    } catch (err) {
      console.warn('Failed to save window state:', err);
    }
  }
  try {
    await deps.killAllLocal();
  } catch {
    // The window goes anyway.
  }
}

export async function runCloseSequence(deps: CloseDeps): Promise<void> {
  await Promise.race([saveAndKill(deps).catch((err) => console.warn('Close sequence failed:', err)), deps.wait(CLOSE_TIME_LIMIT_MS)]);
  await deps.destroy();
}
