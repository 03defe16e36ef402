import { describe, expect, it } from 'vitest';
import { EditorState } from '@codemirror/state';
import { MAX_TEXT_BYTES, decodeText, fileBytes, tooLargeText } from './decode';
import { documentBytes } from './editorSetup';

const bytes = (...b: number[]) => Uint8Array.from(b);

describe('file contents', () => {
  it('accepts a number list, a Uint8Array and an ArrayBuffer alike', () => {
    const want = bytes(104, 105, 255);
    expect(fileBytes([104, 105, 255])).toEqual(want);
    expect(fileBytes(bytes(104, 105, 255))).toEqual(want);
    expect(fileBytes(bytes(104, 105, 255).buffer)).toEqual(want);
    expect(fileBytes(new DataView(bytes(0, 104, 105, 255).buffer, 1))).toEqual(want);
    expect(() => fileBytes('hi')).toThrow();
  });

  it.each<[string, Uint8Array, string, boolean]>([
    ['plain UTF-8', bytes(0x68, 0xc3, 0xa9), 'hé', false],
    ['a byte-order mark is dropped', bytes(0xef, 0xbb, 0xbf, 0x61), 'a', false],
    ['only the first mark is dropped', bytes(0xef, 0xbb, 0xbf, 0xef, 0xbb, 0xbf), '\ufeff', false],
    ['an empty file', bytes(), '', false],
    ['invalid bytes open read-only', bytes(0x61, 0xff, 0x62), 'a\ufffdb', true],
    ['a cut sequence opens read-only', bytes(0x61, 0xc3), 'a\ufffd', true],
  ])('%s', (_name, input, text, readOnly) => {
    expect(decodeText(input)).toEqual({ text, readOnly });
  });

  it('refuses text files above 16 MiB', () => {
    expect(tooLargeText(MAX_TEXT_BYTES)).toBeNull();
    expect(tooLargeText(MAX_TEXT_BYTES + 1)).toBe('File too large to open (16.0 MB)');
    expect(tooLargeText(20 * 1024 * 1024)).toBe('File too large to open (20.0 MB)');
  });

  it('saves Windows line ends as "\\n" and no byte-order mark', () => {
    const { text } = decodeText(bytes(0xef, 0xbb, 0xbf, ...new TextEncoder().encode('a\r\nb\r\n')));
    const saved = documentBytes(EditorState.create({ doc: text }).doc);
    expect(new TextDecoder().decode(saved)).toBe('a\nb\n');
    expect(saved[0]).toBe(0x61);
  });
});
