// Writes of one store to the app store, one at a time: a change made while a
// write is under way waits for it and then sends the state as it is by then,
// so replies settling out of order can never leave an older state stored.
export interface SaveQueue {
  /** Asks for a write of the current state; resolves once a write sent after this call settled. */
  request(): Promise<void>;
}

export function createSaveQueue(send: () => Promise<unknown>, onError: (err: unknown) => void): SaveQueue {
  let inFlight: Promise<void> | null = null;
  let pending: Promise<void> | null = null;

  function start(): Promise<void> {
    // The state is read when the write starts, not when it was asked for.
    inFlight = Promise.resolve()
      .then(send)
      .then(
        () => undefined,
        (err) => onError(err),
      )
      .finally(() => {
        inFlight = null;
      });
    return inFlight;
  }

  return {
    request() {
      if (!inFlight) return start();
      // Later changes join the one write that follows the current one.
      pending ??= inFlight.then(() => {
        pending = null;
        return start();
      });
      return pending;
    },
  };
}
