// Sends only the latest value, one call at a time: two resizes dispatched at
// once can reach the daemon in either order and leave the pty at the older
// size, so the next one waits until the previous has settled.
export function latestQueue<T>(send: (value: T) => Promise<unknown>) {
  let inFlight = false;
  let pending: { value: T } | null = null;
  const flush = () => {
    if (inFlight || !pending) return;
    const { value } = pending;
    pending = null;
    inFlight = true;
    send(value)
      .catch(() => {})
      .finally(() => {
        inFlight = false;
        flush();
      });
  };
  return (value: T) => {
    pending = { value };
    flush();
  };
}
