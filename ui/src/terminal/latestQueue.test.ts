import { describe, expect, it } from 'vitest';
import { latestQueue } from './latestQueue';

describe('latestQueue', () => {
  it('keeps one call in flight and sends the latest value when it settles, after a rejection too', async () => {
    const calls: number[] = [];
    const settle: Array<(ok: boolean) => void> = [];
    const push = latestQueue((v: number) => {
      calls.push(v);
      return new Promise((resolve, reject) => settle.push((ok) => (ok ? resolve(null) : reject(new Error('no')))));
    });
    push(1);
    push(2);
    push(3);
    expect(calls).toEqual([1]);
    settle[0](false);
    await new Promise((r) => setTimeout(r, 0));
    expect(calls).toEqual([1, 3]);
    settle[1](true);
    await new Promise((r) => setTimeout(r, 0));
    expect(calls).toEqual([1, 3]);
  });
});
