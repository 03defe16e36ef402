import { expect, it } from 'vitest';
import { fromByteArray } from './bytes';

it('takes output that arrives as a Uint8Array without copying it, and converts number lists', () => {
  const arrived = new Uint8Array([0x1b, 0x5b, 0xff, 0]);
  expect(fromByteArray(arrived)).toBe(arrived);
  const listed = fromByteArray([0x1b, 0x5b, 0xff, 0]);
  expect(listed).toBeInstanceOf(Uint8Array);
  expect([...listed]).toEqual([0x1b, 0x5b, 0xff, 0]);
});
