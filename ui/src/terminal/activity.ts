// Whether the program in a terminal is busy, waiting for an answer, or idle,
// judged from the lowest non-empty lines of its screen.

export type Activity = 'busy' | 'waiting' | 'idle';

export const spinnerChars = new Set([
  '\u280b', '\u2819', '\u2839', '\u2838', '\u283c', '\u2834', '\u2826', '\u2827', '\u2807', '\u280f',
  '\u2733', '\u273d', '\u2736', '\u2722',
  '\u25d0', '\u25d1', '\u25d2', '\u25d3',
]);

export const busyTexts = [
  'ctrl+c to interrupt',
  'esc to interrupt',
  'esc to cancel',
  'Thinking...',
  'Generating...',
  'Clauding',
  'tokens remaining',
  'tokens used',
];

export const waitingTexts = [
  'Yes, allow once',
  'Allow always',
  'Do you want',
  'Run this command?',
  'Action Required',
  '\u276f Yes',
  '\u276f No',
  'Continue?',
  'approve or deny',
];

// CSI with digits and ";", OSC up to BEL, charset selection, private modes.
// eslint-disable-next-line no-control-regex
const ESCAPES = /\x1b\[[0-9;]*[A-Za-z]|\x1b\][^\x07]*\x07|\x1b[()][0-9A-Z]|\x1b\[\??[0-9;]*[hlm]/g;

export const MAX_JUDGED_LINES = 15;

/**
 * Judges screen lines given bottom-up (the last line first), each as its text
 * with trailing blanks dropped. Reading stops after 15 non-empty lines.
 */
export function judgeLines(bottomUp: Iterable<string>): Activity {
  const kept: string[] = [];
  for (const raw of bottomUp) {
    const line = raw.replace(ESCAPES, '').trim();
    if (line !== '') kept.unshift(line);
    if (kept.length >= MAX_JUDGED_LINES) break;
  }
  if (kept.length === 0) return 'idle';
  const joined = kept.join('\n');
  if (busyTexts.some((t) => joined.includes(t))) return 'busy';
  for (const ch of kept.slice(-3).join('')) if (spinnerChars.has(ch)) return 'busy';
  if (waitingTexts.some((t) => joined.includes(t))) return 'waiting';
  return 'idle';
}

/** The part of an xterm.js buffer the detector reads. */
export interface ScreenBuffer {
  length: number;
  getLine(y: number): { translateToString(trimRight?: boolean): string } | undefined;
}

function* linesBottomUp(buffer: ScreenBuffer): Generator<string> {
  for (let y = buffer.length - 1; y >= 0; y--) {
    yield buffer.getLine(y)?.translateToString(true) ?? '';
  }
}

export const activityDetector = {
  judge(terminal: { buffer: { active: ScreenBuffer } }): Activity {
    return judgeLines(linesBottomUp(terminal.buffer.active));
  },
};
