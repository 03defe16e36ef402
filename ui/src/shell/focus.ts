// Where the keyboard goes when a field, an overlay or a dialog goes away: to
// the active tab's view, so typed text reaches the shell. Nothing is taken
// from a field the user has moved to meanwhile.
import { sessionStore } from '../stores';

/** Nothing holds the keyboard: typed text would go nowhere. */
export function nothingFocused(doc: Document = document): boolean {
  const el = doc.activeElement;
  return !el || el === doc.body || el === doc.documentElement;
}

/** The file panel's element that takes the keyboard, by session id. */
export function filePanel(id: string, doc: Document = document): HTMLElement | null {
  return doc.querySelector<HTMLElement>(`[data-file-panel="${CSS.escape(id)}"]`);
}

/** Gives the active tab's view (its terminal or its file panel) the keyboard. */
export function focusActiveView(): void {
  const id = sessionStore.activeTabId;
  if (id === null) return;
  if (sessionStore.getViewMode(id) === 'filesystem') filePanel(id)?.focus();
  else sessionStore.focusTerminal(id);
}

/**
 * On the next frame, when nothing holds the keyboard: the overlay still open
 * (its element marked data-overlay-focus) takes it, else the active view.
 */
export function returnFocus(overlay: () => string | undefined = () => undefined): void {
  requestAnimationFrame(() => {
    if (!nothingFocused()) return;
    const open = overlay();
    if (open) document.querySelector<HTMLElement>(`[data-overlay-focus="${open}"]`)?.focus();
    else focusActiveView();
  });
}

/** Svelte action: the element takes the keyboard once it is drawn. */
export function focusOnMount(node: HTMLElement) {
  requestAnimationFrame(() => node.focus({ preventScroll: true }));
}
