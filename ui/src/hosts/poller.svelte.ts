// The overview's polling: one fetch at once, then every interval. Never two
// fetches in flight: a tick while one runs is skipped, and a restart while one
// runs fetches as soon as it settles. A reply of an earlier generation (other
// host fields, or after stop) is dropped.
import type { HostMetrics } from './metrics';

export const POLL_INTERVAL_MS = 3000;

export class MetricsPoller<P> {
  sample = $state.raw<HostMetrics | null>(null);
  error = $state<string | null>(null);
  loading = $state(true);

  private generation = 0;
  private inFlight = false;
  private refetch = false;
  private timer: ReturnType<typeof setInterval> | null = null;
  private params: P | null = null;

  constructor(
    private readonly fetchMetrics: (params: P) => Promise<HostMetrics>,
    private readonly intervalMs = POLL_INTERVAL_MS,
  ) {}

  /** (Re)starts the cycle for these parameters; the shown figures stay. */
  start(params: P): void {
    this.stopTimer();
    this.generation++;
    this.params = params;
    this.timer = setInterval(() => this.tick(), this.intervalMs);
    if (this.inFlight) this.refetch = true;
    else this.tick();
  }

  stop(): void {
    this.stopTimer();
    this.generation++;
    this.params = null;
    this.refetch = false;
  }

  private stopTimer(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  private tick(): void {
    if (this.inFlight || this.params === null) return;
    const generation = this.generation;
    this.inFlight = true;
    let reply: Promise<HostMetrics>;
    try {
      reply = this.fetchMetrics(this.params);
    } catch (err) {
      reply = Promise.reject(err);
    }
    reply
      .then(
        (sample) => {
          if (generation !== this.generation) return;
          this.sample = sample;
          this.error = null;
          this.loading = false;
        },
        (err) => {
          if (generation !== this.generation) return;
          this.error = typeof err === 'string' ? err : String(err);
          this.loading = false;
        },
      )
      .finally(() => {
        this.inFlight = false;
        if (this.refetch) {
          this.refetch = false;
          this.tick();
        }
      });
  }
}
