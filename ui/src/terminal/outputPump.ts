// Session output on its way into the emulator. The emulator buffers what it
// has not parsed yet and throws data away past a limit, so bytes are handed
// over only while less than `highWater` is unparsed; the rest waits here and
// follows as the emulator's write callbacks report progress. Nothing is
// dropped. What is accepted and not yet parsed counts in the page's output
// backlog, which holds the native side back while it is large.

import { outputDone, outputTaken } from '../lib/outputFlow';

export type EmulatorWrite = (bytes: Uint8Array, replay: boolean, parsed: () => void) => void;

export interface Chunk {
  bytes: Uint8Array;
  replay: boolean;
  onParsed?: () => void;
}

export const OUTPUT_HIGH_WATER = 1 << 20;

export class OutputPump {
  private queue: Chunk[] = [];
  private queued = 0;
  private unparsed = 0;
  private stopped = false;

  constructor(
    private readonly write: EmulatorWrite,
    private readonly highWater = OUTPUT_HIGH_WATER,
  ) {}

  push(bytes: Uint8Array, replay = false, onParsed?: () => void): void {
    if (this.stopped || bytes.length === 0) return;
    this.queue.push({ bytes, replay, onParsed });
    this.queued += bytes.length;
    outputTaken(bytes.length);
    this.flush();
  }

  /** Bytes accepted and not yet parsed by the emulator (queued here or there). */
  get backlog(): number {
    return this.unparsed + this.queued;
  }

  stop(): void {
    if (this.stopped) return;
    this.stopped = true;
    // A disposed emulator reports no more progress: release it all now.
    outputDone(this.backlog);
    this.queue = [];
    this.queued = 0;
  }

  private flush(): void {
    while (!this.stopped && this.queue.length > 0 && this.unparsed < this.highWater) {
      const chunk = this.queue.shift()!;
      this.queued -= chunk.bytes.length;
      this.unparsed += chunk.bytes.length;
      this.write(chunk.bytes, chunk.replay, () => {
        if (!this.stopped) {
          this.unparsed -= chunk.bytes.length;
          outputDone(chunk.bytes.length);
        }
        chunk.onParsed?.();
        this.flush();
      });
    }
  }
}
