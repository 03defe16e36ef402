// Bytes go to the native side as JSON arrays of 0..255. Session output and
// bytes results (fs_read_file's file contents) come back as a Uint8Array
// (decoded from base64 by the drain script); number arrays, as fakes send
// them, are still accepted (fromByteArray).

const encoder = new TextEncoder();

/** Text is sent as its UTF-8 bytes. */
export function toByteArray(data: Uint8Array | string): number[] {
  return Array.from(typeof data === 'string' ? encoder.encode(data) : data);
}

/** A Uint8Array is taken as it is (each message decodes into its own). */
export function fromByteArray(data: ArrayLike<number>): Uint8Array {
  return data instanceof Uint8Array ? data : Uint8Array.from(data);
}
