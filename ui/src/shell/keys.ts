// The rebindable shortcuts and the rule that decides whether a key press is
// one of them. "Cmd" is the Command key, which reaches the page as metaKey
// (Super on Linux); it is never Control.

export interface Shortcut {
  id: ShortcutId;
  label: string;
  defaultKey: string;
}

export type ShortcutId =
  | 'newTab'
  | 'toggleSidebar'
  | 'toggleFilesystem'
  | 'commandPalette'
  | 'search'
  | 'settings'
  | 'nextPage'
  | 'prevPage'
  | 'fontIncrease'
  | 'fontDecrease'
  | 'fontReset';

export const shortcuts: readonly Shortcut[] = [
  { id: 'newTab', label: 'New session', defaultKey: 'Cmd+T' },
  { id: 'toggleSidebar', label: 'Toggle sidebar', defaultKey: 'Cmd+B' },
  { id: 'toggleFilesystem', label: 'Toggle filesystem', defaultKey: 'Cmd+/' },
  { id: 'commandPalette', label: 'Command palette', defaultKey: 'Cmd+K' },
  { id: 'search', label: 'Search in terminal', defaultKey: 'Cmd+F' },
  { id: 'settings', label: 'Settings', defaultKey: 'Cmd+,' },
  { id: 'nextPage', label: 'Next grid page', defaultKey: 'Cmd+D' },
  { id: 'prevPage', label: 'Previous grid page', defaultKey: 'Cmd+Shift+D' },
  { id: 'fontIncrease', label: 'Increase font size', defaultKey: 'Cmd+=' },
  { id: 'fontDecrease', label: 'Decrease font size', defaultKey: 'Cmd+-' },
  { id: 'fontReset', label: 'Reset font size', defaultKey: 'Cmd+0' },
];

export const switchTabEntry = { label: 'Switch to tab 1–9', key: 'Cmd+1–9' } as const;

export interface KeyLike {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

export function keyMatcher(binding: string, event: KeyLike): boolean {
  const parts = binding.split('+').map((p) => p.trim());
  const key = (parts.pop() ?? '').toLowerCase();
  const mods = parts.map((p) => p.toLowerCase());
  if (mods.includes('cmd') !== event.metaKey) return false;
  if (mods.includes('ctrl') !== event.ctrlKey) return false;
  if (mods.includes('shift') !== event.shiftKey) return false;
  if (mods.includes('alt') !== event.altKey) return false;
  const k = event.key.toLowerCase();
  switch (key) {
    case 'tab':
      return k === 'tab';
    case 'escape':
    case 'esc':
      return k === 'escape';
    case 'enter':
    case 'return':
      return k === 'enter';
    case 'space':
      return k === ' ';
    case '=':
      return k === '=' || k === '+';
    default:
      return key === k;
  }
}

/** Command with a digit 1..9 and nothing else: the tab position, else null. */
export function tabDigit(event: KeyLike): number | null {
  if (!event.metaKey || event.ctrlKey || event.altKey) return null;
  return /^[1-9]$/.test(event.key) ? Number(event.key) : null;
}

/** Command+W with no Shift, Control or Option: close the active tab. */
export function isCloseTab(event: KeyLike): boolean {
  return event.metaKey && !event.shiftKey && !event.ctrlKey && !event.altKey && event.key.toLowerCase() === 'w';
}

const MODIFIER_KEYS = new Set(['Meta', 'Control', 'Shift', 'Alt', 'OS', 'Super', 'Hyper', 'AltGraph']);

/**
 * What a key press records as a binding: null while only modifiers are held
 * (recording goes on), 'cancel' for Escape, else the binding text with the
 * modifiers in the order Cmd, Ctrl, Shift, Alt.
 */
export function recordedBinding(event: KeyLike): string | null | 'cancel' {
  if (MODIFIER_KEYS.has(event.key)) return null;
  if (event.key === 'Escape') return 'cancel';
  const parts: string[] = [];
  if (event.metaKey) parts.push('Cmd');
  if (event.ctrlKey) parts.push('Ctrl');
  if (event.shiftKey) parts.push('Shift');
  if (event.altKey) parts.push('Alt');
  const key = event.key === ' ' ? 'Space' : event.key.length === 1 ? event.key.toUpperCase() : event.key;
  parts.push(key);
  return parts.join('+');
}
