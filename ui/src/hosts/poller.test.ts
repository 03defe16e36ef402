import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MetricsPoller } from './poller.svelte';
import type { HostMetrics } from './metrics';

const sample = (hostname: string): HostMetrics => ({
  hostname,
  cpu_percent: 1,
  load_avg: [0, 0, 0],
  mem_used: 0,
  mem_total: 0,
  gpus: [],
  has_nvidia: false,
});

// A native side whose replies settle only when the test says so.
function slowNative() {
  const pending: { host: string; resolve: (m: HostMetrics) => void; reject: (e: unknown) => void }[] = [];
  const fetch = vi.fn(
    (host: string) => new Promise<HostMetrics>((resolve, reject) => pending.push({ host, resolve, reject })),
  );
  return { fetch, pending };
}

const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

describe('overview polling', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('fetches at once and every 3 s, skipping ticks while a fetch runs', async () => {
    const { fetch, pending } = slowNative();
    const poller = new MetricsPoller(fetch);
    poller.start('a');
    expect(fetch).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(9000); // a 5 s+ slow reply: no second fetch
    expect(fetch).toHaveBeenCalledTimes(1);
    pending[0].resolve(sample('a'));
    await flush();
    expect(poller.sample?.hostname).toBe('a');
    expect(poller.loading).toBe(false);
    await vi.advanceTimersByTimeAsync(3000);
    expect(fetch).toHaveBeenCalledTimes(2);
    poller.stop();
  });

  it('a later error keeps the sample and sets the error; a good sample clears it', async () => {
    const { fetch, pending } = slowNative();
    const poller = new MetricsPoller(fetch);
    poller.start('a');
    pending[0].resolve(sample('a'));
    await flush();
    await vi.advanceTimersByTimeAsync(3000);
    pending[1].reject('Failed to connect to a:22');
    await flush();
    expect(poller.sample?.hostname).toBe('a');
    expect(poller.error).toBe('Failed to connect to a:22');
    await vi.advanceTimersByTimeAsync(3000);
    pending[2].resolve(sample('a'));
    await flush();
    expect(poller.error).toBeNull();
    poller.stop();
  });

  it('a restart while a fetch runs drops its reply and fetches right after it settles', async () => {
    const { fetch, pending } = slowNative();
    const poller = new MetricsPoller(fetch);
    poller.start('a');
    poller.start('b');
    expect(fetch).toHaveBeenCalledTimes(1); // never two in flight
    pending[0].resolve(sample('a'));
    await flush();
    expect(poller.sample).toBeNull(); // the old generation's reply is dropped
    expect(fetch).toHaveBeenCalledTimes(2);
    expect(pending[1].host).toBe('b');
    pending[1].resolve(sample('b'));
    await flush();
    expect(poller.sample?.hostname).toBe('b');
    poller.stop();
  });

  it('a reply after stop changes nothing and no timer is left', async () => {
    const { fetch, pending } = slowNative();
    const poller = new MetricsPoller(fetch);
    poller.start('a');
    poller.stop();
    pending[0].reject('late');
    await flush();
    expect(poller.error).toBeNull();
    await vi.advanceTimersByTimeAsync(10000);
    expect(fetch).toHaveBeenCalledTimes(1);
  });
});
