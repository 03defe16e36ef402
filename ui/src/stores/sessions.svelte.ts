// The work of creating, restoring, reattaching, renaming and killing the
// window's sessions, over its tabs (tabs.svelte.ts) and their indicators
// (indicators.svelte.ts).
import { reconnectDelay } from '../lib/backoff';
import type { NotificationStore } from './notifications.svelte';
import type { WorkspaceStore, TabData } from './workspaces.svelte';
import { hostParams, type Host } from '../lib/hosts';
import type { HostStore } from './hosts.svelte';
import type { SessionInfo, RemoteDaemonSession, RemoteCreateProgress, HostParams } from '../lib/types';
import type { SessionCreateOptions } from '../lib/ipc';
import type { Activity } from '../terminal/activity';
import { TabStore, tagValue, isRemoteHostId, type TabDeps } from './tabs.svelte';
import { without, withValue } from './sets';

export interface SessionIpc {
  sessionCreate(options?: SessionCreateOptions): Promise<SessionInfo>;
  sessionList(): Promise<SessionInfo[]>;
  sessionKill(id: string): Promise<unknown>;
  sessionRename(id: string, name: string): Promise<unknown>;
  remoteSessionCreate(
    params: HostParams & { name?: string; workspaceId?: string },
    onProgress?: (m: RemoteCreateProgress) => void,
  ): Promise<SessionInfo>;
  remoteSessionReconnect(
    params: HostParams & { remoteSessionId: string; name?: string; workspaceId?: string; daemonSocket?: string },
  ): Promise<SessionInfo>;
  remoteSessionList(params: HostParams): Promise<RemoteDaemonSession[]>;
  remoteSessionKill(id: string): Promise<unknown>;
  orchestratorUpdateStatus(id: string, status: Activity): Promise<unknown>;
}

export interface SessionStoreDeps extends TabDeps {
  ipc: SessionIpc;
  notifications: NotificationStore;
  workspaces: WorkspaceStore;
  hosts: HostStore;
}

export class SessionStore extends TabStore {
  discovering = $state(false);

  constructor(private readonly deps: SessionStoreDeps) {
    super(deps);
  }

  private get workspaceId(): string | undefined {
    return this.deps.workspaces.activeId || undefined;
  }

  // Start-up

  async refresh(): Promise<void> {
    // A tab opened while the list is on its way (a key pressed during
    // start-up) keeps its session and stays active.
    const known = new Set(this.sessions.map((s) => s.id));
    const activeBefore = this.activeTabId;
    let listed: SessionInfo[];
    try {
      listed = await this.deps.ipc.sessionList();
    } catch (err) {
      this.deps.notifications.error(`Failed to list sessions: ${err}`);
      return;
    }
    const ids = new Set(listed.map((s) => s.id));
    this.sessions = [...listed, ...this.sessions.filter((s) => !ids.has(s.id) && !known.has(s.id))];
    if (this.activeTabId === activeBefore) this.activeTabId = null;
    await this.restoreLocalTabs();
    void (async () => {
      try {
        await this.reconnectRemoteSessions();
        if (!this.tabs.some((t) => t.remote)) await this.discoverRemoteSessions();
      } catch (err) {
        console.warn('Remote session reconnection failed:', err);
      }
    })();
  }

  /**
   * Lists the daemon's sessions again (another window may have created or
   * ended some) and keeps the remote sessions this window knows; tabs stay.
   */
  async relist(): Promise<void> {
    const known = new Set(this.sessions.map((s) => s.id));
    let listed: SessionInfo[];
    try {
      listed = await this.deps.ipc.sessionList();
    } catch (err) {
      console.warn('Failed to list sessions:', err);
      return;
    }
    const ids = new Set(listed.map((s) => s.id));
    // A session created while the list was on its way may not be in it: it
    // stays, or its new tab would lose its session.
    this.sessions = [
      ...listed,
      ...this.sessions.filter((s) => !ids.has(s.id) && (isRemoteHostId(s.host_id) || !known.has(s.id))),
    ];
  }

  private async restoreLocalTabs(): Promise<void> {
    const ws = this.deps.workspaces.active;
    if (!ws) return;
    for (const saved of ws.tabs.filter((t) => !t.remote)) {
      try {
        const session = await this.deps.ipc.sessionCreate({
          name: saved.title || undefined,
          cwd: saved.cwd || undefined,
          workspaceId: this.workspaceId,
        });
        this.sessions = [...this.sessions, session];
        this.openTab(session, false);
      } catch (err) {
        console.warn('Failed to restore local terminal:', err);
      }
    }
  }

  private placeholder(): string {
    return `pending-${crypto.randomUUID()}`;
  }

  async reconnectRemoteSessions(): Promise<void> {
    const ws = this.deps.workspaces.active;
    if (!ws) return;
    const saved = ws.tabs.filter((t) => t.remote && t.remoteSessionId && t.hostId);
    if (saved.length === 0) return;
    const groups = new Map<string, TabData[]>();
    for (const t of saved) groups.set(t.hostId!, [...(groups.get(t.hostId!) ?? []), t]);
    const placeholders = new Map<TabData, string>();
    for (const t of saved) {
      if (!this.deps.hosts.find(t.hostId)) continue;
      const id = this.placeholder();
      placeholders.set(t, id);
      this.pendingSessions = withValue(this.pendingSessions, id);
      this.tabs = [...this.tabs, { sessionId: id, title: t.title, remote: true }];
    }
    for (const [hostId, tabs] of groups) {
      const host = this.deps.hosts.find(hostId);
      if (!host) {
        for (const t of tabs) this.clearRemoteSessionMeta(t.remoteSessionId!);
        continue;
      }
      for (const t of tabs) {
        const id = placeholders.get(t)!;
        try {
          const session = await this.deps.ipc.remoteSessionReconnect({
            ...hostParams(host),
            remoteSessionId: t.remoteSessionId!,
            name: t.title,
            workspaceId: this.workspaceId,
            daemonSocket: t.daemonSocket ?? undefined,
          });
          const wasActive = this.settle(id, session);
          this.deps.grid.tryAutoAssign(session.id);
          if (wasActive) this.deps.grid.activateSession(session.id);
        } catch (err) {
          this.dropTab(id);
          this.clearRemoteSessionMeta(t.remoteSessionId!);
          console.warn(`Failed to reconnect remote session ${t.title}: ${err}`);
        }
        this.pendingSessions = without(this.pendingSessions, id);
      }
    }
  }

  clearRemoteSessionMeta(remoteSessionId: string): void {
    const ws = this.deps.workspaces.active;
    if (!ws) return;
    void this.deps.workspaces.saveTabState(
      ws.id,
      ws.tabs.filter((t) => t.remoteSessionId !== remoteSessionId),
    );
  }

  async discoverRemoteSessions(): Promise<void> {
    const hosts = this.deps.hosts.hosts;
    const ids = this.deps.workspaces.active?.hostIds ?? [];
    const used = hosts.filter((h) => ids.includes(h.id));
    if (used.length === 0) return;
    this.discovering = true;
    try {
      for (const host of used) await this.discoverOn(host);
    } finally {
      this.discovering = false;
    }
  }

  private async discoverOn(host: Host): Promise<void> {
    let listed: RemoteDaemonSession[];
    try {
      listed = await this.deps.ipc.remoteSessionList(hostParams(host));
    } catch (err) {
      this.deps.notifications.error(`Failed to discover sessions on ${host.name}: ${err}`);
      return;
    }
    if (listed.length === 0) return;
    const n = listed.length;
    this.deps.notifications.show(`Found ${n} session${n > 1 ? 's' : ''} on ${host.name}`);
    for (const remote of listed) {
      if (remote.status !== 'running') continue;
      const id = this.placeholder();
      this.pendingSessions = withValue(this.pendingSessions, id);
      this.tabs = [...this.tabs, { sessionId: id, title: remote.name, remote: true }];
      try {
        const session = await this.deps.ipc.remoteSessionReconnect({
          ...hostParams(host),
          remoteSessionId: remote.id,
          name: remote.name,
          workspaceId: this.workspaceId,
        });
        this.settle(id, session);
      } catch (err) {
        this.dropTab(id);
        this.deps.notifications.error(`Failed to reconnect session ${remote.name}: ${err}`);
      }
      this.pendingSessions = without(this.pendingSessions, id);
    }
  }

  // Creating and opening

  async createSession(options: SessionCreateOptions = {}): Promise<SessionInfo | null> {
    try {
      const session = await this.deps.ipc.sessionCreate({ ...options, workspaceId: this.workspaceId });
      this.sessions = [...this.sessions, session];
      this.openTab(session);
      return session;
    } catch (err) {
      this.deps.notifications.error(`Failed to create session: ${err}`);
      return null;
    }
  }

  async createRemoteSession(host: Host): Promise<SessionInfo | null> {
    this.deps.workspaces.addHost(host.id);
    const id = this.placeholder();
    this.pendingSessions = withValue(this.pendingSessions, id);
    this.tabs = [...this.tabs, { sessionId: id, title: host.name, remote: true }];
    this.activateTab(id);
    this.deps.grid.tryAutoAssign(id);
    this.deps.grid.activateSession(id);
    const dropProgress = () => {
      const next = new Map(this.pendingProgress);
      next.delete(id);
      this.pendingProgress = next;
    };
    try {
      const session = await this.deps.ipc.remoteSessionCreate(
        { ...hostParams(host), name: host.name, workspaceId: this.workspaceId },
        (m) => {
          if (this.pendingSessions.has(id)) this.pendingProgress = new Map(this.pendingProgress).set(id, m.type);
        },
      );
      this.settle(id, session);
      this.pendingSessions = without(this.pendingSessions, id);
      dropProgress();
      this.deps.grid.replaceSession(id, session.id);
      this.deps.grid.activateSession(session.id);
      return session;
    } catch (err) {
      this.dropTab(id);
      this.pendingSessions = without(this.pendingSessions, id);
      dropProgress();
      this.deps.grid.removeSession(id);
      this.deps.notifications.error(`Failed to create remote session: ${err}`);
      return null;
    }
  }

  // Session actions

  async killSession(id: string): Promise<void> {
    const remoteId = tagValue(this.sessions.find((s) => s.id === id), 'remote_id:');
    try {
      if (this.isRemoteTab(id)) await this.deps.ipc.remoteSessionKill(id);
      else await this.deps.ipc.sessionKill(id);
    } catch (err) {
      this.deps.notifications.error(`Failed to kill session: ${err}`);
      return;
    }
    this.closeTab(id);
    this.mountedSessions = without(this.mountedSessions, id);
    this.sessions = this.sessions.filter((s) => s.id !== id);
    if (remoteId !== null) this.clearRemoteSessionMeta(remoteId);
  }

  async renameSession(id: string, name: string): Promise<void> {
    try {
      if (!this.isRemoteTab(id)) await this.deps.ipc.sessionRename(id, name);
    } catch (err) {
      this.deps.notifications.error(`Failed to rename session: ${err}`);
      return;
    }
    this.sessions = this.sessions.map((s) => (s.id === id ? { ...s, name } : s));
    this.tabs = this.tabs.map((t) => (t.sessionId === id ? { ...t, title: name } : t));
  }

  async reconnectSession(id: string, attempts = 3): Promise<void> {
    // One reconnect at a time: a second one (the sidebar and the network
    // coming back together) would make two remote attaches of one session.
    if (this.pendingSessions.has(id)) return;
    const session = this.sessions.find((s) => s.id === id);
    const host = this.deps.hosts.find(session?.host_id);
    const remoteSessionId = tagValue(session, 'remote_id:');
    if (!session || !host || remoteSessionId === null) return;
    const daemonSocket = tagValue(session, 'daemon_socket:') ?? undefined;
    this.pendingSessions = withValue(this.pendingSessions, id);
    let lastError: unknown = null;
    for (let n = 1; n <= attempts; n++) {
      if (n >= 2) await this.timers.sleep(reconnectDelay(n));
      try {
        const fresh = await this.deps.ipc.remoteSessionReconnect({
          ...hostParams(host),
          remoteSessionId,
          name: session.name,
          workspaceId: this.workspaceId,
          daemonSocket,
        });
        this.sessions = this.sessions.map((s) => (s.id === id ? fresh : s));
        if (fresh.id !== id) {
          this.tabs = this.tabs.map((t) => (t.sessionId === id ? { ...t, sessionId: fresh.id } : t));
          const mounted = without(this.mountedSessions, id);
          mounted.add(fresh.id);
          this.mountedSessions = mounted;
          if (this.activeTabId === id) this.activeTabId = fresh.id;
          this.deps.grid.replaceSession(id, fresh.id);
        }
        this.disconnectedSessions = without(without(this.disconnectedSessions, id), fresh.id);
        this.deps.notifications.show(`Reconnected to ${session.name}`);
        this.pendingSessions = without(this.pendingSessions, id);
        return;
      } catch (err) {
        lastError = err;
        if (n < attempts) this.deps.notifications.show(`Reconnecting to ${session.name}... (attempt ${n + 1})`);
      }
    }
    this.deps.notifications.error(`Reconnect failed after ${attempts} attempts: ${lastError}`);
    this.pendingSessions = without(this.pendingSessions, id);
  }
}

export function createSessionStore(deps: SessionStoreDeps): SessionStore {
  return new SessionStore(deps);
}
