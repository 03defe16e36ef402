// The rebindable shortcuts and the rule that decides whether a key press is
// one of them.
//
// The defaults follow Linux terminal conventions: the app's actions sit on
// Ctrl+Shift+letter, so Ctrl+letter and Alt+letter stay with the shell, and
// nothing is on Super by default (GNOME and KDE take Super with digits and
// many letters before a window sees them). A binding may still use Super:
// it is stored as "Cmd" (the form earlier versions wrote and still read) and
// reaches the page as metaKey; labels call it "Super".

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
  { id: 'newTab', label: 'New session', defaultKey: 'Ctrl+Shift+T' },
  { id: 'toggleSidebar', label: 'Toggle sidebar', defaultKey: 'Ctrl+Shift+B' },
  { id: 'toggleFilesystem', label: 'Toggle filesystem', defaultKey: 'Ctrl+Shift+E' },
  { id: 'commandPalette', label: 'Command palette', defaultKey: 'Ctrl+Shift+P' },
  { id: 'search', label: 'Search in terminal', defaultKey: 'Ctrl+Shift+F' },
  { id: 'settings', label: 'Settings', defaultKey: 'Ctrl+,' },
  { id: 'nextPage', label: 'Next grid page', defaultKey: 'Ctrl+PageDown' },
  { id: 'prevPage', label: 'Previous grid page', defaultKey: 'Ctrl+PageUp' },
  { id: 'fontIncrease', label: 'Increase font size', defaultKey: 'Ctrl+=' },
  { id: 'fontDecrease', label: 'Decrease font size', defaultKey: 'Ctrl+-' },
  { id: 'fontReset', label: 'Reset font size', defaultKey: 'Ctrl+0' },
];

/** The fixed keys (not rebindable). */
export const CLOSE_TAB_KEY = 'Ctrl+Shift+W';
export const switchTabEntry = { label: 'Switch to tab 1–9', key: 'Alt+1–9' } as const;

export interface KeyLike {
  key: string;
  /** The physical key ("KeyT", "Digit1"); absent in some synthetic events. */
  code?: string;
  metaKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

type Modifier = 'meta' | 'ctrl' | 'shift' | 'alt';

const MODIFIER_NAMES: Record<string, Modifier> = {
  cmd: 'meta',
  super: 'meta',
  meta: 'meta',
  ctrl: 'ctrl',
  control: 'ctrl',
  shift: 'shift',
  alt: 'alt',
  option: 'alt',
};

const MODIFIER_LABELS: Record<Modifier, string> = { meta: 'Super', ctrl: 'Ctrl', shift: 'Shift', alt: 'Alt' };

// Modifier names other than these are ignored.
function parse(binding: string): { mods: Set<Modifier>; key: string } {
  const parts = binding.split('+').map((p) => p.trim());
  const key = parts.pop() ?? '';
  const mods = new Set<Modifier>();
  for (const p of parts) {
    const m = MODIFIER_NAMES[p.toLowerCase()];
    if (m) mods.add(m);
  }
  return { mods, key };
}

const isAsciiPrintable = (key: string) => key.length === 1 && key >= ' ' && key <= '~';

/** The key a binding names, compared in lower case with the event's key. */
function sameKey(b: string, event: KeyLike): boolean {
  const k = event.key.toLowerCase();
  switch (b) {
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
  }
  if (b === k) return true;
  const code = event.code ?? '';
  // A layout that types other letters (Cyrillic, Greek) still reaches the
  // letter keys by their place; digits go by their place on every layout
  // (AZERTY types "&" on the 1 key).
  if (/^[a-z]$/.test(b)) return !isAsciiPrintable(event.key) && code === `Key${b.toUpperCase()}`;
  if (/^[0-9]$/.test(b)) return code === `Digit${b}`;
  return false;
}

export function keyMatcher(binding: string, event: KeyLike): boolean {
  const { mods, key } = parse(binding);
  if (mods.has('meta') !== event.metaKey) return false;
  if (mods.has('ctrl') !== event.ctrlKey) return false;
  if (mods.has('shift') !== event.shiftKey) return false;
  if (mods.has('alt') !== event.altKey) return false;
  return sameKey(key.toLowerCase(), event);
}

/**
 * The text shown for a binding: modifiers under their Linux names (the
 * stored "Cmd" is the Super key), in the order written, then the key.
 */
export function keyLabel(binding: string): string {
  if (binding === '') return '';
  const parts = binding.split('+').map((p) => p.trim());
  // "Ctrl++" and the like: nothing to rename safely.
  if (parts.some((p) => p === '')) return binding;
  const key = parts.pop()!;
  const mods = parts.map((p) => {
    const m = MODIFIER_NAMES[p.toLowerCase()];
    return m ? MODIFIER_LABELS[m] : p;
  });
  return [...mods, key].join('+');
}

/** Alt with a digit 1..9 and nothing else: the tab position, else null. */
export function tabDigit(event: KeyLike): number | null {
  if (!event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return null;
  if (/^[1-9]$/.test(event.key)) return Number(event.key);
  const m = /^Digit([1-9])$/.exec(event.code ?? '');
  return m ? Number(m[1]) : null;
}

/** Ctrl+Shift+W: close the active tab. */
export function isCloseTab(event: KeyLike): boolean {
  return keyMatcher(CLOSE_TAB_KEY, event);
}

const MODIFIER_KEYS = new Set(['Meta', 'Control', 'Shift', 'Alt', 'OS', 'Super', 'Hyper', 'AltGraph']);

/**
 * What a key press records as a binding: null while only modifiers are held
 * (recording goes on), 'cancel' for Escape, else the binding text with the
 * modifiers in the order Cmd (Super), Ctrl, Shift, Alt.
 */
export function recordedBinding(event: KeyLike): string | null | 'cancel' {
  if (MODIFIER_KEYS.has(event.key)) return null;
  if (event.key === 'Escape') return 'cancel';
  const parts: string[] = [];
  if (event.metaKey) parts.push('Cmd');
  if (event.ctrlKey) parts.push('Ctrl');
  if (event.shiftKey) parts.push('Shift');
  if (event.altKey) parts.push('Alt');
  let key = event.key === ' ' ? 'Space' : event.key.length === 1 ? event.key.toUpperCase() : event.key;
  // A letter of another script is stored as the Latin letter of its key, the
  // form that matches on every layout.
  const letter = /^Key([A-Z])$/.exec(event.code ?? '');
  if (letter && event.key.length === 1 && !isAsciiPrintable(event.key)) key = letter[1];
  parts.push(key);
  return parts.join('+');
}
