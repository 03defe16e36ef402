// Toasts: info toasts go after 5 s, error toasts stay until dismissed.

export interface Toast {
  id: string;
  message: string;
  type: string;
  timestamp: number;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  now(): number;
}

export const browserTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as number),
  now: () => Date.now(),
};

export const INFO_TOAST_MS = 5000;

export class NotificationStore {
  items = $state.raw<Toast[]>([]);

  constructor(private readonly timers: Timers = browserTimers) {}

  show(message: string, type: string = 'info'): string {
    const toast: Toast = { id: crypto.randomUUID(), message: String(message), type, timestamp: this.timers.now() };
    this.items = [...this.items, toast];
    if (type !== 'error') this.timers.setTimeout(() => this.dismiss(toast.id), INFO_TOAST_MS);
    return toast.id;
  }

  error(message: string): string {
    return this.show(message, 'error');
  }

  dismiss(id: string): void {
    if (this.items.some((t) => t.id === id)) this.items = this.items.filter((t) => t.id !== id);
  }
}

export function createNotificationStore(timers?: Timers): NotificationStore {
  return new NotificationStore(timers);
}
