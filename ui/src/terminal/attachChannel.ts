// The output channel of a terminal view's current attach. The native side
// closes the channels of a page that took nothing for a while and names them
// in a channels-closed event; the view then attaches again on a new channel.
import { Channel } from '../lib/bridge';

export class AttachChannel<T> {
  private current: Channel<T> | null = null;

  constructor(private readonly onMessage: (message: T) => void) {}

  /** A channel for a new attach; whatever still arrives on earlier ones is dropped. */
  next(): Channel<T> {
    const channel: Channel<T> = new Channel<T>((message) => {
      if (this.current === channel) this.onMessage(message);
    });
    this.current = channel;
    return channel;
  }

  /** Whether a channels-closed payload names the channel in use. */
  closedBy(payload: unknown): boolean {
    const ids = (payload as { channels?: unknown } | null)?.channels;
    return this.current !== null && Array.isArray(ids) && ids.includes(this.current.id);
  }
}
