// The one module that talks to the native shell. Everything else calls
// `invoke`, `Channel` and `listen`; the wire itself is in bridge-protocol.ts.
import {
  CHANNEL_PREFIX,
  MESSAGE_HANDLER,
  type CallMessage,
  type NativeToPage,
} from './bridge-protocol';

export type MessageHandler<T> = (message: T) => void;
export type EventHandler<T> = (payload: T) => void;

interface Pending {
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

let nextCallId = 1;
let nextChannelId = 1;
const pending = new Map<number, Pending>();
// The front end never closes a channel: the native side may send on it for as
// long as the session lives.
const channels = new Map<number, Channel<unknown>>();
const listeners = new Map<string, Set<EventHandler<unknown>>>();

/** An ordered message stream from the native side, passed as an argument value. */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: MessageHandler<T>;

  constructor(onmessage: MessageHandler<T> = () => {}) {
    this.id = nextChannelId++;
    this.onmessage = onmessage;
    channels.set(this.id, this as Channel<unknown>);
  }

  /** The id text the native side expects under `onOutput` / `onProgress`. */
  toJSON(): string {
    return `${CHANNEL_PREFIX}${this.id}`;
  }
}

// WebKit serialises the posted object itself; keep it plain JSON: channels
// become their id text and keys left undefined are dropped, never sent.
function wireArgs(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    if (value === undefined) continue;
    out[key] = value instanceof Channel ? value.toJSON() : value;
  }
  return out;
}

/**
 * Calls a native command. Resolves with its JSON result or rejects with the
 * native error text exactly as sent.
 */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = window.webkit?.messageHandlers?.[MESSAGE_HANDLER];
  if (!handler) return Promise.reject('Native bridge unavailable');
  const id = nextCallId++;
  const message: CallMessage = { id, cmd, args: wireArgs(args) };
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
    try {
      handler.postMessage(message);
    } catch (err) {
      pending.delete(id);
      reject(String(err));
    }
  });
}

/** Listens to a named event from the shell; returns the function that stops it. */
export function listen<T = unknown>(name: string, handler: EventHandler<T>): () => void {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  set.add(handler as EventHandler<unknown>);
  return () => {
    const current = listeners.get(name);
    if (!current) return;
    current.delete(handler as EventHandler<unknown>);
    if (current.size === 0) listeners.delete(name);
  };
}

export function listenerCount(name: string): number {
  return listeners.get(name)?.size ?? 0;
}

// A throwing handler must not stop the messages behind it.
function safely(what: string, fn: () => void): void {
  try {
    fn();
  } catch (err) {
    console.error(`Bridge ${what} handler failed:`, err);
  }
}

const nativeToPage: NativeToPage & {
  invoke: typeof invoke;
  createChannel: (onmessage: MessageHandler<unknown>) => Channel<unknown>;
} = {
  resolve(id, value) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    call.resolve(value);
  },
  reject(id, text) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    call.reject(text);
  },
  channel(channelId, message) {
    const channel = channels.get(channelId);
    if (!channel) return;
    safely('channel', () => channel.onmessage(message));
  },
  event(name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    for (const handler of [...set]) safely('event', () => handler(payload));
  },
  // For automation (WebDriver tests of the real window): the same calls the
  // page makes. Any script in the page could post to the handler directly, so
  // this grants nothing new.
  invoke,
  createChannel: (onmessage) => new Channel(onmessage),
};

Object.defineProperty(window, '__quorlBridge', {
  value: Object.freeze(nativeToPage),
  writable: false,
  configurable: false,
});
