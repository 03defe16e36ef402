// The window's tabs: which sessions it knows, which of them have a tab, in
// what order, which is active and which have output not yet seen; and the
// saved form of the tabs a workspace keeps.
import type { GridStore } from '../grid/gridStore.svelte';
import type { TabData } from './workspaces.svelte';
import type { SessionInfo } from '../lib/types';
import { SessionIndicators, type IndicatorDeps } from './indicators.svelte';
import { without, withValue } from './sets';

export interface Tab {
  sessionId: string;
  title: string;
  remote?: boolean;
  viewMode?: 'terminal' | 'filesystem';
}

export interface TabDeps extends IndicatorDeps {
  grid: GridStore;
}

/** The value of the first tag with the prefix, without it. */
export function tagValue(session: SessionInfo | undefined, prefix: string): string | null {
  const tag = session?.tags?.find((t) => t.startsWith(prefix));
  return tag === undefined ? null : tag.slice(prefix.length);
}

/** A host id that names a remote host: non-empty and not "local". */
export function isRemoteHostId(hostId: string | null | undefined): boolean {
  return !!hostId && hostId !== 'local';
}

export class TabStore extends SessionIndicators {
  sessions = $state.raw<SessionInfo[]>([]);
  tabs = $state.raw<Tab[]>([]);
  activeTabId = $state<string | null>(null);
  mountedSessions = $state.raw<Set<string>>(new Set());
  overviewHostId = $state<string | null>(null);
  unreadActivity = $state.raw<Set<string>>(new Set());

  constructor(private readonly tabDeps: TabDeps) {
    super(tabDeps);
  }

  get activeSession(): SessionInfo | undefined {
    return this.sessions.find((s) => s.id === this.activeTabId);
  }

  hasUnread(id: string): boolean {
    return this.unreadActivity.has(id);
  }

  getViewMode(id: string): 'terminal' | 'filesystem' {
    return this.tabs.find((t) => t.sessionId === id)?.viewMode ?? 'terminal';
  }

  isRemoteTab(id: string): boolean {
    const tab = this.tabs.find((t) => t.sessionId === id);
    if (tab) return tab.remote ?? false;
    return isRemoteHostId(this.sessions.find((s) => s.id === id)?.host_id);
  }

  protected dropTab(id: string): void {
    const wasActive = this.activeTabId === id;
    this.tabs = this.tabs.filter((t) => t.sessionId !== id);
    if (wasActive) this.activeTabId = this.tabs.at(-1)?.sessionId ?? null;
  }

  protected settle(placeholder: string, session: SessionInfo): boolean {
    const wasActive = this.activeTabId === placeholder;
    this.sessions = [...this.sessions, session];
    this.tabs = this.tabs.map((t) =>
      t.sessionId === placeholder ? { sessionId: session.id, title: session.name, remote: true } : t,
    );
    this.mountedSessions = withValue(this.mountedSessions, session.id);
    if (wasActive) this.activeTabId = session.id;
    return wasActive;
  }

  openTab(session: SessionInfo, remote?: boolean): void {
    // A session of a host that is no longer saved is still remote: it must
    // never be sent to the local daemon.
    const isRemote = remote ?? isRemoteHostId(session.host_id);
    if (!this.tabs.some((t) => t.sessionId === session.id)) {
      this.tabs = [...this.tabs, { sessionId: session.id, title: session.name, remote: isRemote }];
    }
    if (!this.mountedSessions.has(session.id)) this.mountedSessions = withValue(this.mountedSessions, session.id);
    this.activateTab(session.id);
    this.tabDeps.grid.tryAutoAssign(session.id);
    this.tabDeps.grid.activateSession(session.id);
  }

  closeTab(id: string): void {
    const wasActive = this.activeTabId === id;
    this.tabs = this.tabs.filter((t) => t.sessionId !== id);
    this.tabDeps.grid.removeSession(id);
    if (wasActive) {
      const next = this.tabs.at(-1)?.sessionId ?? null;
      this.activeTabId = next;
      if (next !== null) this.tabDeps.grid.activateSession(next);
    }
  }

  activateTab(id: string): void {
    this.activeTabId = id;
    this.overviewHostId = null;
    if (this.unreadActivity.has(id)) this.unreadActivity = without(this.unreadActivity, id);
  }

  reorderTabs(movedId: string, targetId: string): void {
    const from = this.tabs.findIndex((t) => t.sessionId === movedId);
    const to = this.tabs.findIndex((t) => t.sessionId === targetId);
    if (from < 0 || to < 0) return;
    const next = [...this.tabs];
    const [moved] = next.splice(from, 1);
    next.splice(to, 0, moved);
    this.tabs = next;
  }

  toggleView(): void {
    const id = this.activeTabId;
    if (id === null) return;
    this.tabs = this.tabs.map((t) =>
      t.sessionId === id ? { ...t, viewMode: t.viewMode === 'filesystem' ? 'terminal' : 'filesystem' } : t,
    );
  }

  toggleHostOverview(hostId: string): void {
    this.overviewHostId = this.overviewHostId === hostId ? null : hostId;
  }

  markActivity(id: string, bytes = 0): void {
    if (bytes > 0 && id !== this.activeTabId && !this.unreadActivity.has(id)) {
      this.unreadActivity = withValue(this.unreadActivity, id);
    }
  }

  /** The saved form of the window's tabs, in tab order. */
  tabData(): TabData[] {
    return this.tabs.map((tab) => {
      const session = this.sessions.find((s) => s.id === tab.sessionId);
      return {
        title: tab.title,
        remote: tab.remote ?? false,
        hostId: session?.host_id ? session.host_id : null,
        cwd: this.getTerminalCwd(tab.sessionId) ?? session?.cwd ?? null,
        remoteSessionId: tagValue(session, 'remote_id:'),
        daemonSocket: tagValue(session, 'daemon_socket:'),
        localSessionId: null,
      };
    });
  }
}

export function createTabStore(deps: TabDeps): TabStore {
  return new TabStore(deps);
}
