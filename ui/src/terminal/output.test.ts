import { describe, expect, it } from 'vitest';
import { Terminal } from '@xterm/headless';
import { WriteQueue } from './writeQueue';
import { OutputPump } from './outputPump';
import { ReplyGuard } from './replyGuard';

const text = (b: Uint8Array) => new TextDecoder().decode(b);
const tick = () => new Promise((r) => setTimeout(r, 0));

describe('keystroke order', () => {
  it('a fake that settles writes in reverse order still receives "abc" as typed', async () => {
    const received: string[] = [];
    const settlers: (() => void)[] = [];
    const q = new WriteQueue((bytes) => {
      received.push(text(bytes));
      return new Promise((resolve) => settlers.push(() => resolve(null)));
    });
    const enc = new TextEncoder();
    q.push(enc.encode('a'));
    q.push(enc.encode('b'));
    q.push(enc.encode('c'));
    expect(received).toEqual(['a']); // one write in flight
    settlers.pop()!(); // settles 'a'; 'b' and 'c' go as one
    await tick();
    expect(received).toEqual(['a', 'bc']);
    settlers.pop()!();
    await tick();
    expect(received.join('')).toBe('abc');
  });

  it('a rejected write does not stall the queue', async () => {
    const sent: string[] = [];
    let n = 0;
    const q = new WriteQueue((bytes) => {
      sent.push(text(bytes));
      return n++ === 0 ? Promise.reject('Session not found') : Promise.resolve(null);
    });
    const enc = new TextEncoder();
    q.push(enc.encode('x'));
    q.push(enc.encode('y'));
    await tick();
    await tick();
    expect(sent).toEqual(['x', 'y']);
    q.push(enc.encode('z'));
    await tick();
    expect(sent).toEqual(['x', 'y', 'z']);
  });
});

describe('output into the emulator', () => {
  it('hands over at most the high-water mark unparsed and loses nothing', async () => {
    const term = new Terminal({ cols: 80, rows: 24, scrollback: 0, allowProposedApi: true });
    let maxUnparsed = 0;
    let unparsed = 0;
    let parsed = 0;
    const pump = new OutputPump((bytes, _replay, done) => {
      unparsed += bytes.length;
      maxUnparsed = Math.max(maxUnparsed, unparsed);
      term.write(bytes, () => {
        unparsed -= bytes.length;
        parsed += bytes.length;
        done();
      });
    }, 4096);
    const chunk = new TextEncoder().encode('x'.repeat(1000) + '\r\n');
    for (let i = 0; i < 200; i++) pump.push(chunk);
    expect(pump.backlog).toBe(200 * chunk.length);
    await new Promise<void>((resolve) => {
      const check = () => (parsed === 200 * chunk.length ? resolve() : setTimeout(check, 5));
      check();
    });
    expect(maxUnparsed).toBeLessThan(4096 + chunk.length);
    expect(pump.backlog).toBe(0);
    term.dispose();
  });
});

describe('replayed history is not answered', () => {
  it('queries in replayed bytes get no reply; the same queries live do', async () => {
    const term = new Terminal({ cols: 80, rows: 24, allowProposedApi: true });
    const guard = new ReplyGuard(term);
    const sent: string[] = [];
    term.onData((d) => {
      if (!guard.isReplayReply()) sent.push(d);
    });
    const write = (data: string, replay: boolean) =>
      new Promise<void>((resolve) => {
        guard.written(replay);
        term.write(data, () => {
          guard.parsed();
          resolve();
        });
      });
    // What vim leaves in history: cursor reports, device attributes, a colour query.
    const queries = '\x1b[6n\x1b[c\x1b[>c\x1b]11;?\x07\x1b[5n';
    const replay = write(`vim history ${queries} done\r\n`, true);
    const live = write(`live ${queries}`, false);
    await Promise.all([replay, live]);
    await tick();
    expect(sent.length).toBeGreaterThanOrEqual(4);
    expect(sent.join('')).toContain('\x1b[?1;2c');
    // Every reply counted belongs to the live copy: one per query kind.
    const da1 = sent.filter((s) => s.startsWith('\x1b[?') && s.endsWith('c'));
    expect(da1).toHaveLength(1);
    // Keystrokes right after a replayed chunk still go through.
    await write('\x1b[c', true);
    term.input('k');
    expect(sent.at(-1)).toBe('k');
    guard.dispose();
    term.dispose();
  });
});
