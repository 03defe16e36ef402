import { describe, expect, it, vi } from 'vitest';
import { createNotificationStore, INFO_TOAST_MS } from './notifications.svelte';

describe('toasts', () => {
  it('info toasts go after 5 s, error toasts stay until dismissed', () => {
    vi.useFakeTimers();
    try {
      const store = createNotificationStore();
      store.show('Found 3 sessions on build');
      const err = store.error('Failed to create session: boom');
      store.show('odd kind', 'warning');
      expect(store.items.map((t) => [t.message, t.type])).toEqual([
        ['Found 3 sessions on build', 'info'],
        ['Failed to create session: boom', 'error'],
        ['odd kind', 'warning'],
      ]);
      vi.advanceTimersByTime(INFO_TOAST_MS - 1);
      expect(store.items).toHaveLength(3);
      vi.advanceTimersByTime(1);
      expect(store.items.map((t) => t.id)).toEqual([err]);
      vi.advanceTimersByTime(60_000);
      expect(store.items).toHaveLength(1);
      const before = store.items;
      store.dismiss('gone');
      expect(store.items).toBe(before);
      store.dismiss(err);
      expect(store.items).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });
});
