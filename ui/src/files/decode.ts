// File contents as the editor opens them. The native side answers
// fs_read_file with a JSON array of byte values or, with bytes results, a
// Uint8Array or ArrayBuffer; every reader goes through fileBytes.
import { formatSize } from './fileTypes';

/** Text files above this are not read: the editor would hold them several times over. */
export const MAX_TEXT_BYTES = 16 * 1024 * 1024;

export function fileBytes(result: unknown): Uint8Array {
  if (result instanceof Uint8Array) return result;
  if (result instanceof ArrayBuffer) return new Uint8Array(result);
  if (ArrayBuffer.isView(result)) return new Uint8Array(result.buffer, result.byteOffset, result.byteLength);
  if (Array.isArray(result)) return Uint8Array.from(result);
  throw new Error('File contents are not bytes');
}

export function tooLargeText(size: number): string | null {
  return size > MAX_TEXT_BYTES ? `File too large to open (${formatSize(size)})` : null;
}

export const NOT_UTF8_NOTICE = 'Not valid UTF-8 — opened read-only';

export interface DecodedText {
  text: string;
  /** Saving would replace the invalid bytes, so such a file is not editable. */
  readOnly: boolean;
}

const strict = new TextDecoder('utf-8', { fatal: true });
const lenient = new TextDecoder('utf-8');

/** UTF-8 without a leading byte-order mark; invalid bytes show as U+FFFD, read-only. */
export function decodeText(bytes: Uint8Array): DecodedText {
  try {
    return { text: strict.decode(bytes), readOnly: false };
  } catch {
    return { text: lenient.decode(bytes), readOnly: true };
  }
}
