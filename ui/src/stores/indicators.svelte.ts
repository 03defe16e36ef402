// What the window shows about each session beside its tab: sessions on their
// way (with the step they are at), busy or waiting terminals, lost
// connections and each terminal's working directory, and the link with the
// terminal views that report them.
import { activityDetector, type Activity } from '../terminal/activity';
import { without, withValue } from './sets';

export interface SessionTimers {
  sleep(ms: number): Promise<void>;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export const browserSessionTimers: SessionTimers = {
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (h) => clearInterval(h as number),
};

export interface IndicatorDeps {
  ipc: { orchestratorUpdateStatus(id: string, status: Activity): Promise<unknown> };
  timers?: SessionTimers;
}

export interface TerminalLike {
  buffer: { active: { length: number; getLine(y: number): { translateToString(trim?: boolean): string } | undefined } };
  focus(): void;
}

export const STATUS_POLL_MS = 500;

export class SessionIndicators {
  pendingSessions = $state.raw<Set<string>>(new Set());
  pendingProgress = $state.raw<Map<string, string>>(new Map());
  sessionStatus = $state.raw<Map<string, Activity>>(new Map());
  disconnectedSessions = $state.raw<Set<string>>(new Set());
  terminalCwd = $state.raw<Map<string, string>>(new Map());

  terminals = new Map<string, TerminalLike>();
  private statusTimer: unknown = null;
  protected readonly timers: SessionTimers;

  constructor(private readonly indicatorDeps: IndicatorDeps) {
    this.timers = indicatorDeps.timers ?? browserSessionTimers;
  }

  isPending(id: string): boolean {
    return this.pendingSessions.has(id);
  }

  getProgress(id: string): string | undefined {
    return this.pendingProgress.get(id);
  }

  isBusy(id: string): boolean {
    return this.sessionStatus.get(id) === 'busy';
  }

  isWaiting(id: string): boolean {
    return this.sessionStatus.get(id) === 'waiting';
  }

  isDisconnected(id: string): boolean {
    return this.disconnectedSessions.has(id);
  }

  getTerminalCwd(id: string): string | undefined {
    return this.terminalCwd.get(id);
  }

  registerTerminal(id: string, terminal: TerminalLike): void {
    this.terminals.set(id, terminal);
    if (this.statusTimer === null) this.statusTimer = this.timers.setInterval(() => this.pollTerminalStatus(), STATUS_POLL_MS);
  }

  unregisterTerminal(id: string): void {
    this.terminals.delete(id);
    if (this.terminals.size === 0 && this.statusTimer !== null) {
      this.timers.clearInterval(this.statusTimer);
      this.statusTimer = null;
    }
  }

  focusTerminal(id: string): void {
    this.terminals.get(id)?.focus();
  }

  setTerminalCwd(id: string, path: string): void {
    if (this.terminalCwd.get(id) !== path) this.terminalCwd = new Map(this.terminalCwd).set(id, path);
  }

  markDisconnected(id: string): void {
    if (!this.disconnectedSessions.has(id)) this.disconnectedSessions = withValue(this.disconnectedSessions, id);
  }

  pollTerminalStatus(): void {
    let next: Map<string, Activity> | null = null;
    for (const [id, terminal] of this.terminals) {
      const status = activityDetector.judge(terminal);
      if (this.sessionStatus.get(id) === status) continue;
      next ??= new Map(this.sessionStatus);
      next.set(id, status);
      this.indicatorDeps.ipc.orchestratorUpdateStatus(id, status).catch(() => {});
    }
    if (next) this.sessionStatus = next;
  }
}
