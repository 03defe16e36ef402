import { describe, expect, it } from 'vitest';
import { Terminal } from '@xterm/headless';
import { createPredictiveEcho, findEscapeEnd, incompleteUtf8Tail } from './predictiveEcho';

const enc = new TextEncoder();

function setup() {
  const term = new Terminal({ cols: 40, rows: 6, scrollback: 100, allowProposedApi: true });
  const log: string[] = [];
  let chain = Promise.resolve();
  const write = (data: string | Uint8Array) => {
    chain = chain.then(() => new Promise<void>((r) => term.write(data, r)));
  };
  const echo = createPredictiveEcho({
    writeTerm: (t) => {
      log.push(t);
      write(t);
    },
    writeTermBytes: (b) => write(b),
    getBufferType: () => term.buffer.active.type,
    getCursorX: () => term.buffer.active.cursorX,
    getLineLength: () => {
      const b = term.buffer.active;
      return b.getLine(b.baseY + b.cursorY)?.translateToString(true).trimEnd().length ?? 0;
    },
  });
  const settled = async () => {
    await chain;
  };
  const screen = async () => {
    await settled();
    const b = term.buffer.active;
    const lines: string[] = [];
    for (let y = 0; y < b.length; y++) lines.push(b.getLine(y)!.translateToString(true));
    return lines.join('\n').trimEnd();
  };
  const output = async (s: string | Uint8Array) => {
    await settled();
    echo.handleOutput(typeof s === 'string' ? enc.encode(s) : s);
  };
  const input = async (s: string) => {
    await settled();
    echo.handleInput(s);
  };
  return { term, echo, log, screen, output, input, settled };
}

describe('predictive echo', () => {
  it('draws typed characters at a prompt and swallows their echo', async () => {
    const t = setup();
    await t.output('$ ');
    expect(t.echo.mode).toBe('predicting');
    await t.input('l');
    await t.input('s');
    expect(await t.screen()).toBe('$ ls');
    await t.output('ls');
    expect(t.echo.pending).toEqual([]);
    await t.output('\r\nfile\r\n$ ');
    expect(await t.screen()).toBe('$ ls\nfile\n$');
  });

  it('control characters and escapes pass; a differing character erases the predictions', async () => {
    const t = setup();
    await t.output('$ ');
    await t.input('a');
    await t.input('b');
    await t.output('\x07\x1b[31mX\x1b[0m');
    expect(t.log).toContain('\x1b[2D\x1b[K');
    expect(await t.screen()).toBe('$ X');
  });

  it('Enter at a prompt that does not echo takes the predictions back', async () => {
    const t = setup();
    await t.output('Password: $ ');
    await t.input('s');
    await t.input('3');
    await t.input('\r');
    expect(t.echo.mode).toBe('command');
    const shown = await t.screen();
    expect(shown).not.toContain('s3');
    await t.output('\r\n');
    // Nothing of the secret in scrollback either.
    for (let y = 0; y < t.term.buffer.active.length; y++) {
      expect(t.term.buffer.active.getLine(y)!.translateToString()).not.toContain('s3');
    }
  });

  it('carries an incomplete UTF-8 sequence into the next chunk', async () => {
    const t = setup();
    await t.output('$ ');
    await t.input('l');
    await t.output(Uint8Array.from([0x6c, 0xe2]));
    await t.output(Uint8Array.from([0x82, 0xac]));
    expect(await t.screen()).toBe('$ l€');
  });

  it('backspace removes the last prediction; typing inside a line and pastes are not predicted', async () => {
    const t = setup();
    await t.output('$ ');
    await t.input('a');
    await t.input('b');
    await t.input('\x7f');
    expect(t.echo.pending).toEqual(['a']);
    expect(await t.screen()).toBe('$ a');
    await t.input('pasted text');
    await t.input('\t');
    expect(t.echo.pending).toEqual(['a']);
    const u = setup();
    await u.output('$ echo hi\x1b[5D');
    await u.input('x');
    expect(u.echo.pending).toEqual([]);
  });

  it('the alternate screen switches to passthrough and drops predictions', async () => {
    const t = setup();
    await t.output('$ ');
    await t.input('v');
    t.echo.setMode('passthrough');
    expect(t.echo.pending).toEqual([]);
    await t.output('\x1b[?1049hfull screen');
    await t.input('j');
    expect(t.echo.mode).toBe('passthrough');
    expect(t.echo.pending).toEqual([]);
  });

  it.each([
    ['\x1b[31m', 0, 5],
    ['\x1b[', 0, 2],
    ['\x1b]0;title\x07x', 0, 10],
    ['\x1b]0;t\x1b\\x', 0, 7],
    ['\x1b', 0, 0],
    ['\x1b7', 0, 2],
  ])('escape end of %j from %i is %i', (s, i, end) => {
    expect(findEscapeEnd(s, i)).toBe(end);
  });

  it.each([
    [[0x6c, 0xe2], 1],
    [[0xe2, 0x82], 2],
    [[0xe2, 0x82, 0xac], 0],
    [[0xf0, 0x9f, 0x98], 3],
    [[0x41], 0],
    [[0xc3], 1],
  ])('incomplete tail of %j is %i', (bytes, n) => {
    expect(incompleteUtf8Tail(Uint8Array.from(bytes))).toBe(n);
  });
});
