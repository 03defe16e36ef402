// Waits between retries.

/** Attach retries of a terminal view: 500, 1000, 2000 ms before attempts 1..3. */
export function attachRetryDelay(failedAttempt: number): number {
  return 500 * 2 ** failedAttempt;
}

/** Wait before reconnect attempt n (n >= 2): 2 s, 4 s, then 8 s at most. */
export function reconnectDelay(attempt: number): number {
  return Math.min(2000 * 2 ** (attempt - 2), 8000);
}

export const ATTACH_ATTEMPTS = 4;
