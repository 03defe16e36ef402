import './testing/fake-bridge.js';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { Channel, invoke } from './bridge';
import { sessionAttach, remoteSessionCreate } from './ipc';
import type { SessionOutput } from './types';

const fake = window.__quorlFake;
const bridge = window.__quorlBridge!;

beforeEach(() => fake.reset());

function data(text: string): SessionOutput {
  return { type: 'Data', data: Array.from(new TextEncoder().encode(text)) };
}

describe('bridge', () => {
  it('routes replies to their callers whatever order they come in', async () => {
    const ids: number[] = [];
    fake.respond('slow', (_args, call) => new Promise((r) => setTimeout(() => r(`slow ${call.id}`), 20)));
    fake.respond('fast', (_args, call) => {
      ids.push(call.id);
      return `fast ${call.id}`;
    });
    const slow = invoke('slow');
    const fast = invoke('fast');
    const first = await Promise.race([slow, fast]);
    expect(first).toMatch(/^fast/);
    expect(await slow).toBe(`slow ${fake.calls[0].id}`);
    expect(fake.calls[1].id).toBeGreaterThan(fake.calls[0].id);
  });

  it('delivers channel messages in order, across drains and around the reply', async () => {
    const got: SessionOutput[] = [];
    fake.respond('session_attach', () => new Promise(() => {}));
    void sessionAttach('s1', (m) => got.push(m));
    const channel = fake.channelId(fake.lastCall('session_attach')!.args.onOutput);
    const sent: SessionOutput[] = [];
    for (let i = 0; i < 300; i++) sent.push(data(`${i}\n`));
    fake.drain(sent.slice(0, 100).map((m) => ['channel', channel, m]));
    fake.drain([['channel', channel, sent[100]], ['resolve', fake.lastCall()!.id, null], ...sent.slice(101).map((m) => ['channel', channel, m] as ['channel', number, unknown])]);
    fake.send(`__CHANNEL__:${channel}`, { type: 'Exited', exit_code: -1 });
    expect(got).toEqual([...sent, { type: 'Exited', exit_code: -1 }]);
  });

  it('keeps progress already delivered when the command then rejects', async () => {
    const stages: unknown[] = [];
    fake.respond('remote_session_create', (args) => {
      fake.send(args.onProgress, { type: 'Connecting' });
      fake.send(args.onProgress, { type: 'InstallingDaemon' });
      throw 'Authentication failed';
    });
    await expect(remoteSessionCreate({ hostId: 'h', hostname: 'x', username: 'u', authMethod: 'agent' }, (m) => stages.push(m))).rejects.toBe('Authentication failed');
    expect(stages).toEqual([{ type: 'Connecting' }, { type: 'InstallingDaemon' }]);
  });

  it('goes on after a handler throws', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const got: unknown[] = [];
    const channel = new Channel<number>((n) => {
      if (n === 1) throw new Error('boom');
      got.push(n);
    });
    fake.drain([1, 2, 3].map((n) => ['channel', channel.id, n]));
    expect(got).toEqual([2, 3]);
    expect(error).toHaveBeenCalledOnce();
    error.mockRestore();
  });

  it('ignores replies to unknown or settled calls and messages to unknown channels', async () => {
    fake.respond('twice', () => 'first');
    const p = invoke('twice');
    await expect(p).resolves.toBe('first');
    const id = fake.calls[0].id;
    expect(() => fake.drain([['resolve', id, 'again'], ['reject', id, 'late'], ['resolve', 987654, 1], ['channel', 987654, {}], ['event', 'nobody-listens', 1]])).not.toThrow();
  });

  it('sends plain JSON: channels as id text, undefined keys left out, null kept', async () => {
    fake.respond('x_command', () => null);
    const channel = new Channel();
    await invoke('x_command', { a: undefined, b: null, c: channel, d: [1, 2] });
    const call = fake.lastCall()!;
    expect(call.rawKeys).toEqual(['b', 'c', 'd']);
    expect(call.args).toEqual({ b: null, c: `__CHANNEL__:${channel.id}`, d: [1, 2] });
  });

  it('rejects at once when there is no native side', async () => {
    const handlers = window.webkit!.messageHandlers!;
    const saved = handlers.quorl;
    delete handlers.quorl;
    try {
      await expect(invoke('session_list')).rejects.toBe('Native bridge unavailable');
    } finally {
      handlers.quorl = saved;
    }
  });

  it('cannot be replaced by page script', () => {
    expect(() => {
      (window as unknown as Record<string, unknown>).__quorlBridge = {};
    }).toThrow();
    expect(window.__quorlBridge).toBe(bridge);
  });
});
