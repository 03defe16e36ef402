// Keystrokes of one session in the order typed: at most one write in flight;
// whatever is typed meanwhile is joined and sent when it settles. A rejected
// write is dropped (the view shows nothing) and the queue goes on.

export type SendBytes = (bytes: Uint8Array) => Promise<unknown>;

export class WriteQueue {
  private waiting: Uint8Array[] = [];
  private inFlight = false;
  private closed = false;

  constructor(private readonly send: SendBytes) {}

  push(bytes: Uint8Array): void {
    if (this.closed || bytes.length === 0) return;
    this.waiting.push(bytes);
    if (!this.inFlight) this.next();
  }

  /** Stops sending; bytes not yet sent are dropped with the view. */
  close(): void {
    this.closed = true;
    this.waiting = [];
  }

  private next(): void {
    if (this.closed || this.waiting.length === 0) {
      this.inFlight = false;
      return;
    }
    const batch = join(this.waiting);
    this.waiting = [];
    this.inFlight = true;
    let sent: Promise<unknown>;
    try {
      sent = this.send(batch);
    } catch (err) {
      sent = Promise.reject(err);
    }
    sent.then(
      () => this.next(),
      () => this.next(),
    );
  }
}

export function join(parts: Uint8Array[]): Uint8Array {
  if (parts.length === 1) return parts[0];
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}
