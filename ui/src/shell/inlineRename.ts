// Inline renaming of sessions, tabs and workspaces: the input takes the focus
// on the next frame; Enter or leaving it commits the trimmed text when not
// empty, Escape drops the edit.
export function focusOnNextFrame(node: HTMLInputElement, select = true) {
  requestAnimationFrame(() => {
    node.focus();
    if (select) node.select();
  });
}

export interface RenameEdit {
  /** Applies the trimmed text (only called when it is not empty). */
  commit(name: string): void;
  /** Ends the edit, committed or not. */
  end(): void;
}

export function renameKeydown(event: KeyboardEvent, edit: RenameEdit) {
  event.stopPropagation();
  if (event.key === 'Enter') {
    event.preventDefault();
    (event.currentTarget as HTMLInputElement).blur();
  } else if (event.key === 'Escape') {
    event.preventDefault();
    const input = event.currentTarget as HTMLInputElement;
    input.dataset.cancelled = 'true';
    edit.end();
  }
}

export function renameBlur(event: FocusEvent, edit: RenameEdit) {
  const input = event.currentTarget as HTMLInputElement;
  if (input.dataset.cancelled === 'true') return;
  const name = input.value.trim();
  edit.end();
  if (name !== '') edit.commit(name);
}
