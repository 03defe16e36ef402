// Bytes go to the native side as JSON arrays of 0..255. Bytes results
// (fs_read_file's file contents) come back as a Uint8Array (decoded from
// base64 by the drain script); session output as a string where it is UTF-8
// text, else as a Uint8Array. Number arrays, as fakes send them, are still
// accepted (fromByteArray, outputData).

const encoder = new TextEncoder();

/** Text is sent as its UTF-8 bytes. */
export function toByteArray(data: Uint8Array | string): number[] {
  return Array.from(typeof data === 'string' ? encoder.encode(data) : data);
}

/** A Uint8Array is taken as it is (each message decodes into its own). */
export function fromByteArray(data: ArrayLike<number>): Uint8Array {
  return data instanceof Uint8Array ? data : Uint8Array.from(data);
}

/** Terminal output: text (the UTF-8 the session wrote) or raw bytes. */
export type Output = string | Uint8Array;

/** A Data message's payload as the emulator takes it. */
export function outputData(data: ArrayLike<number> | string): Output {
  return typeof data === 'string' ? data : fromByteArray(data);
}

/** The bytes of terminal output. */
export function outputBytes(data: Output): Uint8Array {
  return typeof data === 'string' ? encoder.encode(data) : data;
}
