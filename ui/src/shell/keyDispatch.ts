// The window's keyboard shortcuts, in the order they are tried; the first
// rule that matches wins.
import { isCloseTab, tabDigit, type KeyLike, type ShortcutId } from '../lib/keys';
import { preferencesStore } from '../stores';

export interface KeyActions {
  matches(id: ShortcutId, event: KeyLike): boolean;
  newTab(): void;
  closeActiveTab(): void;
  stepTab(step: number): void;
  toggleFilesystem(): void;
  toggleSidebar(): void;
  togglePalette(): void;
  toggleSettings(): void;
  openSearch(): void;
  fontIncrease(): void;
  fontDecrease(): void;
  fontReset(): void;
  escape(): void;
  switchToTab(position: number): void;
}

type Rule = [(e: KeyLike, a: KeyActions) => boolean, (a: KeyActions, e: KeyLike) => void, boolean];

const on = (id: ShortcutId) => (e: KeyLike, a: KeyActions) => a.matches(id, e);

// [condition, effect, prevent default]
const rules: Rule[] = [
  [on('newTab'), (a) => a.newTab(), true],
  [(e) => isCloseTab(e), (a) => a.closeActiveTab(), true],
  [on('prevPage'), (a) => a.stepTab(-1), true],
  [on('nextPage'), (a) => a.stepTab(1), true],
  [on('toggleFilesystem'), (a) => a.toggleFilesystem(), true],
  [on('toggleSidebar'), (a) => a.toggleSidebar(), true],
  [on('commandPalette'), (a) => a.togglePalette(), true],
  [on('settings'), (a) => a.toggleSettings(), true],
  [on('search'), (a) => a.openSearch(), true],
  [on('fontIncrease'), (a) => a.fontIncrease(), true],
  [on('fontDecrease'), (a) => a.fontDecrease(), true],
  [on('fontReset'), (a) => a.fontReset(), true],
  [(e) => e.key === 'Escape', (a) => a.escape(), false],
  [(e) => tabDigit(e) !== null, (a, e) => a.switchToTab(tabDigit(e)!), true],
];

/** Runs the first matching rule; true when it asks for the default to be prevented. */
export function dispatchKey(event: KeyLike, actions: KeyActions): boolean {
  for (const [when, run, prevent] of rules) {
    if (when(event, actions)) {
      run(actions, event);
      return prevent;
    }
  }
  return false;
}

/** Keys the app takes for itself; the terminal must not also send them. */
export function isAppKey(event: KeyLike): boolean {
  return preferencesStore.matchesAnyAction(event) || isCloseTab(event) || tabDigit(event) !== null;
}

/** Index of the tab `step` away from the active one, wrapping; null without tabs. */
export function steppedIndex(active: number, step: number, count: number): number | null {
  if (count === 0 || active < 0) return null;
  return (active + step + count) % count;
}
