import { describe, expect, it } from 'vitest';
import { Terminal } from '@xterm/headless';
import { activityDetector, judgeLines } from './activity';

// Screens top to bottom; the detector reads them bottom-up.
const judge = (screen: string[]) => judgeLines([...screen].reverse());

describe('activity detector', () => {
  it.each([
    ['empty screen', [], 'idle'],
    ['blank lines only', ['   ', ''], 'idle'],
    ['a shell prompt', ['$ ls', 'a b c', '$'], 'idle'],
    ['busy text', ['Working', '(esc to interrupt)'], 'busy'],
    ['busy text with colours', ['\x1b[1;33mThinking...\x1b[0m'], 'busy'],
    ['braille spinner in the lowest three lines', ['some', 'output', '\u280b loading', 'x', ''], 'busy'],
    ['spinner four lines up is not seen', ['\u280b loading', 'a', 'b', 'c'], 'idle'],
    ['waiting text', ['Do you want to proceed?', '\u276f Yes', '  No'], 'waiting'],
    ['busy wins over waiting', ['Do you want', 'ctrl+c to interrupt'], 'busy'],
    ['case-sensitive', ['do you want', 'thinking...'], 'idle'],
    ['busy text 16 non-empty lines up is not seen', ['Thinking...', ...Array.from({ length: 15 }, (_, i) => `line ${i}`)], 'idle'],
    ['busy text 15 lines up is seen', ['Thinking...', ...Array.from({ length: 14 }, (_, i) => `line ${i}`)], 'busy'],
  ])('%s', (_name, screen, expected) => {
    expect(judge(screen as string[])).toBe(expected);
  });

  it('reads the alternate screen of a real emulator when it shows', async () => {
    const term = new Terminal({ cols: 40, rows: 5, allowProposedApi: true });
    await new Promise<void>((r) => term.write('Thinking...\r\n', r));
    expect(activityDetector.judge(term)).toBe('busy');
    await new Promise<void>((r) => term.write('\x1b[?1049h\x1b[HContinue? [y/n]', r));
    expect(activityDetector.judge(term)).toBe('waiting');
    term.dispose();
  });
});
