// Replayed history is not answered. The emulator answers terminal queries
// (device attributes, cursor and status reports, colour queries) through its
// data event while it parses; a query that is part of replayed history was
// answered long ago, and answering it again would type the reply into the
// user's next command. The parser hooks below run just before the emulator's
// own handler of each query and note whether the chunk being parsed is
// replayed; the data event then drops the reply.
import type { IDisposable } from '@xterm/xterm';

interface ParserHost {
  parser: {
    registerCsiHandler(id: { prefix?: string; intermediates?: string; final: string }, cb: () => boolean): IDisposable;
    registerOscHandler(ident: number, cb: (data: string) => boolean): IDisposable;
    registerDcsHandler(id: { intermediates?: string; final: string }, cb: () => boolean): IDisposable;
  };
}

const QUERY_CSI = [
  { final: 'c' }, // primary device attributes
  { prefix: '>', final: 'c' }, // secondary
  { prefix: '=', final: 'c' }, // tertiary
  { final: 'n' }, // status and cursor position reports
  { prefix: '?', final: 'n' },
  { intermediates: '$', final: 'p' }, // mode reports
  { prefix: '?', intermediates: '$', final: 'p' },
  { prefix: '>', final: 'q' }, // terminal version
  { final: 't' }, // window reports
  { final: 'x' }, // terminal parameters
  { prefix: '?', final: 'u' }, // keyboard protocol flags
];
const QUERY_OSC = [4, 10, 11, 12, 17, 19, 104];
const QUERY_DCS = [
  { intermediates: '$', final: 'q' }, // setting requests
  { intermediates: '+', final: 'q' }, // capability requests
];

export class ReplyGuard {
  // Replay flag of each chunk written and not yet parsed, oldest first: the
  // emulator parses in order and calls a chunk's callback as soon as the
  // chunk is done, so the head is the chunk being parsed.
  private chunks: boolean[] = [];
  private dropping = false;
  private readonly hooks: IDisposable[] = [];

  constructor(host: ParserHost) {
    const note = () => {
      // Replies come synchronously from the handler that runs next; the
      // mark ends with the chunk and never outlives this parse, so no
      // keystroke can meet it.
      this.dropping = this.chunks[0] === true;
      if (this.dropping) queueMicrotask(() => (this.dropping = false));
      return false;
    };
    for (const id of QUERY_CSI) this.hooks.push(host.parser.registerCsiHandler(id, note));
    for (const id of QUERY_OSC) this.hooks.push(host.parser.registerOscHandler(id, note));
    for (const id of QUERY_DCS) this.hooks.push(host.parser.registerDcsHandler(id, note));
  }

  /** Call before writing a chunk; call `parsed` from its write callback. */
  written(replay: boolean): void {
    this.chunks.push(replay);
  }

  parsed(): void {
    this.chunks.shift();
    this.dropping = false;
  }

  /** True when this data-event string is a reply to replayed history. */
  isReplayReply(): boolean {
    return this.dropping;
  }

  dispose(): void {
    for (const h of this.hooks) h.dispose();
  }
}
