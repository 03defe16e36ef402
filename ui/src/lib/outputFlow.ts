// Session output the page has taken from the native side and its emulators
// have not parsed yet, over every view of the window. The native side keeps
// one drain of messages in flight and waits for the promise a drain returns;
// while this backlog is above its bound that promise holds the next drain
// back, so output waits natively (bounded, back-pressured) instead of piling
// up in the page, where it only competes with the emulators for the thread.

export const PAGE_OUTPUT_HIGH_WATER = 4 << 20;
// A view that stops parsing must not hold replies and events back for long.
export const PAGE_OUTPUT_MAX_WAIT_MS = 1000;

let backlog = 0;
let waiters: (() => void)[] = [];

export function outputTaken(bytes: number): void {
  backlog += bytes;
}

export function outputDone(bytes: number): void {
  backlog -= bytes;
  if (backlog < PAGE_OUTPUT_HIGH_WATER && waiters.length > 0) {
    const wake = waiters;
    waiters = [];
    for (const w of wake) w();
  }
}

export function outputBacklog(): number {
  return backlog;
}

/** Nothing when there is room for more output now; otherwise a promise settled once there is. */
export function roomForOutput(): Promise<void> | undefined {
  if (backlog < PAGE_OUTPUT_HIGH_WATER) return undefined;
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, PAGE_OUTPUT_MAX_WAIT_MS);
    waiters.push(() => {
      clearTimeout(timer);
      resolve();
    });
  });
}
