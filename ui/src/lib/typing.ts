// Whether the user is typing in a field of the page, so that a view taking
// the keyboard would take it from them.

/** A field the user types in, other than a terminal's own input. */
export function typingInField(doc: Document = document): boolean {
  const el = doc.activeElement as HTMLElement | null;
  if (!el || el.classList.contains('xterm-helper-textarea')) return false;
  return el.matches('input, textarea, select, [contenteditable]:not([contenteditable="false"])');
}
