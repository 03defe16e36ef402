// What tests of the real window read from the page (test builds only): the
// bytes each terminal view handed to the emulator, counted and hashed once
// parsed, and the emulators themselves. Listeners get output as the view
// does: text or bytes.
import { outputBytes, type Output } from '../lib/bytes';
import { Sha256 } from './sha256';

interface Capture {
  hash: Sha256;
  bytes: number;
  received: number;
}

export interface TestHooks {
  terminals: Map<string, unknown>;
  /** Starts (or restarts) counting a session's parsed output. */
  capture(sessionId: string): void;
  /** Parsed bytes and their hash, and the bytes that arrived on the channel meanwhile. */
  captured(sessionId: string): { bytes: number; sha256: string; received: number } | null;
  receivedListeners: Set<(sessionId: string, bytes: Output) => void>;
  parsedListeners: Set<(sessionId: string, bytes: Output) => void>;
  sentListeners: Set<(sessionId: string, bytes: Uint8Array) => void>;
}

export function installTestHooks(): TestHooks {
  const captures = new Map<string, Capture>();
  const hooks: TestHooks = {
    terminals: new Map(),
    capture(sessionId) {
      captures.set(sessionId, { hash: new Sha256(), bytes: 0, received: 0 });
    },
    captured(sessionId) {
      const c = captures.get(sessionId);
      return c ? { bytes: c.bytes, sha256: c.hash.hex(), received: c.received } : null;
    },
    receivedListeners: new Set(),
    parsedListeners: new Set(),
    sentListeners: new Set(),
  };
  hooks.parsedListeners.add((sessionId, bytes) => {
    const c = captures.get(sessionId);
    if (!c) return;
    const b = outputBytes(bytes);
    c.hash.update(b);
    c.bytes += b.length;
  });
  hooks.receivedListeners.add((sessionId, bytes) => {
    const c = captures.get(sessionId);
    if (c) c.received += outputBytes(bytes).length;
  });
  (window as unknown as { __quorlTestHooks: TestHooks }).__quorlTestHooks = hooks;
  return hooks;
}

declare const __QUORL_TEST_HOOKS__: boolean;

export const testHooks: TestHooks | null = __QUORL_TEST_HOOKS__ ? installTestHooks() : null;
