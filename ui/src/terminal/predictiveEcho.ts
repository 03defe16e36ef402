// Local echo for remote terminals: a typed character is drawn at once while
// the shell sits at a prompt, the host's echo of it is swallowed, and the
// predictions are erased when the host answers with something else.

export type EchoMode = 'command' | 'predicting' | 'passthrough';

export interface EchoCallbacks {
  writeTerm(text: string): void;
  writeTermBytes(bytes: Uint8Array): void;
  getBufferType(): 'normal' | 'alternate';
  getCursorX(): number;
  getLineLength(): number;
}

const ESC = '\x1b';
const encoder = new TextEncoder();

/** Bytes at the end of a chunk that start a UTF-8 sequence not yet complete. */
export function incompleteUtf8Tail(bytes: Uint8Array): number {
  for (let back = 1; back <= Math.min(3, bytes.length); back++) {
    const b = bytes[bytes.length - back];
    if ((b & 0xc0) === 0x80) continue; // continuation byte: look further back
    const need = b >= 0xf0 && b <= 0xf7 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

export function findEscapeEnd(text: string, i: number): number {
  if (i + 1 >= text.length) return i;
  const kind = text[i + 1];
  if (kind === '[') {
    for (let j = i + 2; j < text.length; j++) {
      const c = text.charCodeAt(j);
      if (c >= 64 && c <= 126) return j + 1;
    }
    return text.length;
  }
  if (kind === ']') {
    for (let j = i + 2; j < text.length; j++) {
      if (text[j] === '\x07') return j + 1;
      if (text[j] === ESC && text[j + 1] === '\\') return j + 2;
    }
    return text.length;
  }
  return i + 2;
}

export function endsWithPrompt(bytes: Uint8Array): boolean {
  const text = new TextDecoder().decode(bytes);
  const last = text.slice(text.lastIndexOf('\n') + 1);
  // eslint-disable-next-line no-control-regex
  const plain = last.replace(/\x1b\[[0-9;]*[A-Za-z]/g, '').trimEnd();
  return /[$%>#]$/.test(plain);
}

export class PredictiveEcho {
  pending: string[] = [];
  mode: EchoMode = 'command';
  // An incomplete UTF-8 sequence at the end of a chunk that was decoded
  // here; it goes ahead of the next chunk so the character is not split.
  private carry = new Uint8Array(0);

  constructor(private readonly cb: EchoCallbacks) {}

  handleInput(data: string): void {
    if (this.cb.getBufferType() === 'alternate') {
      this.mode = 'passthrough';
      return;
    }
    if (this.mode !== 'predicting') return;
    if (data === '\x7f' || data === '\b') {
      if (this.pending.length > 0) {
        this.pending.pop();
        this.cb.writeTerm(`${ESC}[D${ESC}[P`);
      }
      return;
    }
    if (data === '\r' || data === '\n') {
      // A prompt that does not echo (a password) must not keep the typed
      // text on screen: predictions are taken back before the line is sent.
      this.erasePending();
      this.mode = 'command';
      return;
    }
    if (data === '\t' || data.length !== 1 || data.charCodeAt(0) < 32 || data.startsWith(ESC)) return;
    if (this.cb.getCursorX() < this.cb.getLineLength() && this.pending.length === 0) return;
    this.cb.writeTerm(data);
    this.pending.push(data);
  }

  handleOutput(chunk: Uint8Array): void {
    let bytes = chunk;
    if (this.carry.length > 0) {
      bytes = new Uint8Array(this.carry.length + chunk.length);
      bytes.set(this.carry);
      bytes.set(chunk, this.carry.length);
      this.carry = new Uint8Array(0);
    }
    if (this.cb.getBufferType() === 'alternate') {
      this.mode = 'passthrough';
      this.pending = [];
      this.cb.writeTermBytes(bytes);
      return;
    }
    if (this.pending.length === 0) {
      this.cb.writeTermBytes(bytes);
      if (endsWithPrompt(bytes)) this.mode = 'predicting';
      return;
    }
    const tail = incompleteUtf8Tail(bytes);
    this.carry = bytes.slice(bytes.length - tail);
    const text = new TextDecoder().decode(bytes.subarray(0, bytes.length - tail));
    let i = 0;
    while (i < text.length && this.pending.length > 0) {
      const ch = text[i];
      if (ch === ESC) {
        const end = findEscapeEnd(text, i);
        if (end > i) {
          this.cb.writeTerm(text.slice(i, end));
          i = end;
          continue;
        }
      }
      const code = text.charCodeAt(i);
      if (ch !== ESC && code < 32) {
        this.cb.writeTerm(ch);
        i++;
        continue;
      }
      const cp = String.fromCodePoint(text.codePointAt(i)!);
      if (cp === this.pending[0]) {
        this.pending.shift();
        i += cp.length;
        continue;
      }
      this.erasePending();
      break;
    }
    if (i < text.length) this.cb.writeTermBytes(encoder.encode(text.slice(i)));
    if (this.pending.length === 0 && endsWithPrompt(bytes)) this.mode = 'predicting';
  }

  setMode(mode: EchoMode): void {
    if (mode === this.mode) return;
    if (mode === 'passthrough') this.erasePending();
    this.mode = mode;
  }

  reset(): void {
    this.pending = [];
    this.mode = 'command';
    this.carry = new Uint8Array(0);
  }

  erasePending(): void {
    const n = this.pending.length;
    if (n === 0) return;
    this.cb.writeTerm(`${ESC}[${n}D${ESC}[K`);
    this.pending = [];
  }
}

export function createPredictiveEcho(callbacks: EchoCallbacks): PredictiveEcho {
  return new PredictiveEcho(callbacks);
}
