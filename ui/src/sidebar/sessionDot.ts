// The colour of a session's status dot in the sidebar: the first rule that
// holds wins.
import type { Activity } from '../terminal/activity';

export interface DotFacts {
  disconnected: boolean;
  status: string;
  hasTab: boolean;
  activity: Activity | undefined;
}

export function dotColour(f: DotFacts): string {
  if (f.disconnected) return 'var(--status-error)';
  if (f.status === 'exited') return 'var(--status-exited)';
  if (f.hasTab && f.activity === 'busy') return 'var(--status-busy)';
  if (f.hasTab && f.activity === 'waiting') return 'var(--status-waiting)';
  if (f.hasTab) return 'var(--status-running)';
  return 'var(--text-muted)';
}

export const SIDEBAR_WIDTH_RANGE = [160, 400] as const;

/** The width for a pointer at x: whole pixels, within the range. */
export function sidebarWidthAt(x: number): number {
  const [lo, hi] = SIDEBAR_WIDTH_RANGE;
  return Math.min(hi, Math.max(lo, Math.round(x)));
}
