// Small text rules of the shell: typing dropped paths, and native texts that
// are written into a terminal.

export type DroppedPath = { ok: true; text: string } | { ok: false; error: string };

const PLAIN_PATH = /^[A-Za-z0-9_./+,:@%=-]+$/;
// eslint-disable-next-line no-control-regex
const CONTROL = /[\x00-\x1f\x7f]/;

export const CONTROL_PATH_ERROR = 'Cannot type path with control characters';

/**
 * The text typed into a local terminal for a dropped path: plain paths as
 * they are, any other POSIX single-quoted, then one space. A control
 * character could end the command line or drive the terminal, so such a
 * path is refused.
 */
export function droppedPathText(path: string): DroppedPath {
  if (CONTROL.test(path)) return { ok: false, error: CONTROL_PATH_ERROR };
  if (PLAIN_PATH.test(path)) return { ok: true, text: `${path} ` };
  return { ok: true, text: `'${path.replace(/'/g, `'\\''`)}' ` };
}

/** The last part of a path, "file" when it is empty. */
export function fileName(path: string): string {
  const name = path.slice(path.lastIndexOf('/') + 1);
  return name === '' ? 'file' : name;
}

/**
 * A native error text made safe to write into a terminal: C0 controls and
 * DEL are dropped (ESC among them), so the text cannot move the cursor,
 * change modes or answer for the user.
 */
export function terminalSafeText(text: string): string {
  // eslint-disable-next-line no-control-regex
  return String(text).replace(/[\x00-\x1f\x7f]/g, '');
}
