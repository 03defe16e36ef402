// Session output on its way into the emulator. The emulator buffers what it
// has not parsed yet and throws data away past a limit, so bytes are handed
// over only while less than `highWater` is unparsed; the rest waits here and
// follows as the emulator's write callbacks report progress. Nothing is
// dropped. Output is text or bytes, as the emulator takes either; sizes count
// a string's code units.
import type { Output } from '../lib/bytes';

export type EmulatorWrite = (bytes: Output, replay: boolean, parsed: () => void) => void;

export interface Chunk {
  bytes: Output;
  replay: boolean;
  onParsed?: () => void;
}

export const OUTPUT_HIGH_WATER = 1 << 20;

export class OutputPump {
  private queue: Chunk[] = [];
  private unparsed = 0;
  private stopped = false;

  constructor(
    private readonly write: EmulatorWrite,
    private readonly highWater = OUTPUT_HIGH_WATER,
  ) {}

  push(bytes: Output, replay = false, onParsed?: () => void): void {
    if (this.stopped || bytes.length === 0) return;
    this.queue.push({ bytes, replay, onParsed });
    this.flush();
  }

  /** Bytes accepted and not yet parsed by the emulator (queued here or there). */
  get backlog(): number {
    return this.unparsed + this.queue.reduce((n, c) => n + c.bytes.length, 0);
  }

  stop(): void {
    this.stopped = true;
    this.queue = [];
  }

  private flush(): void {
    while (!this.stopped && this.queue.length > 0 && this.unparsed < this.highWater) {
      const chunk = this.queue.shift()!;
      this.unparsed += chunk.bytes.length;
      this.write(chunk.bytes, chunk.replay, () => {
        this.unparsed -= chunk.bytes.length;
        chunk.onParsed?.();
        this.flush();
      });
    }
  }
}
