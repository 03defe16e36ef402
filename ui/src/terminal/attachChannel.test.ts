import { describe, expect, it } from 'vitest';
import { AttachChannel } from './attachChannel';

describe('attach channel', () => {
  it('a channels-closed event naming the channel in use asks for a new attach; stale channels are dropped', () => {
    const got: unknown[] = [];
    const output = new AttachChannel<string>((m) => got.push(m));
    expect(output.closedBy({ channels: [1, 2, 3] })).toBe(false); // nothing attached yet
    const first = output.next();
    expect.soft(output.closedBy({ channels: [first.id + 1000] })).toBe(false);
    for (const bad of [null, 'x', { channels: 'all' }, { channels: [String(first.id)] }]) {
      expect.soft(output.closedBy(bad)).toBe(false);
    }
    expect(output.closedBy({ channels: [7, first.id] })).toBe(true);
    first.onmessage('before');
    const second = output.next();
    expect(output.closedBy({ channels: [first.id] })).toBe(false);
    first.onmessage('late on the closed channel');
    second.onmessage('history');
    expect(got).toEqual(['before', 'history']);
  });
});
