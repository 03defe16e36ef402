// The command palette's entries (sessions, then the shortcut list) and its
// filter.
import { shortcuts, switchTabEntry, type ShortcutId } from '../lib/keys';
import type { SessionInfo } from '../lib/types';

export interface PaletteEntry {
  id: string;
  label: string;
  detail?: string;
  isShortcut?: boolean;
  action?: () => void;
}

export function paletteEntries(sessions: SessionInfo[], keyOf: (id: ShortcutId) => string, open: (s: SessionInfo) => void): PaletteEntry[] {
  return [
    ...sessions.map((s) => ({ id: `session-${s.id}`, label: s.name, detail: String(s.status), action: () => open(s) })),
    ...shortcuts.map((s) => ({ id: `shortcut-${s.id}`, label: s.label, detail: keyOf(s.id), isShortcut: true })),
    { id: 'shortcut-switchTab', label: switchTabEntry.label, detail: switchTabEntry.key, isShortcut: true },
  ];
}

/** Entries whose label or detail contains the query, case-insensitively. */
export function filterEntries(entries: PaletteEntry[], query: string): PaletteEntry[] {
  if (query === '') return entries;
  const q = query.toLowerCase();
  return entries.filter((e) => e.label.toLowerCase().includes(q) || (e.detail?.toLowerCase().includes(q) ?? false));
}
