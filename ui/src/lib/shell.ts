// The shell's own operations the page uses: its window, application events,
// the opener, relaunch and the update check. Each is a `plugin:` call the
// shell checks against its permission table.
import { invoke, listen, listenerCount, type EventHandler } from './bridge';
import { EVENTS, type DragDropPayload, type DragPosition } from './bridge-protocol';

export type Theme = 'dark' | 'light';

export interface PhysicalPosition {
  x: number;
  y: number;
}

export interface PhysicalSize {
  width: number;
  height: number;
}

// Application

export function getVersion(): Promise<string> {
  return invoke('plugin:app|version', {});
}

/** Listens to an application event sent to every window ("quorl://state-changed"). */
export function listenEvent<T = unknown>(name: string, handler: EventHandler<T>): () => void {
  return listen(name, handler);
}

export function relaunch(): Promise<void> {
  return invoke('plugin:process|restart', {});
}

export function checkUpdate<T = unknown>(): Promise<T | null> {
  return invoke('plugin:updater|check', {});
}

export function downloadAndInstallUpdate(): Promise<null> {
  return invoke('plugin:updater|download_and_install', {});
}

export function openUrl(url: string): Promise<null> {
  return invoke('plugin:opener|open_url', { url });
}

export function revealItemInDir(path: string): Promise<null> {
  return invoke('plugin:opener|reveal_item_in_dir', { path });
}

// The page's own window

export const currentWindow = {
  setTitle(value: string): Promise<null> {
    return invoke('plugin:window|set_title', { value });
  },
  title(): Promise<string> {
    return invoke('plugin:window|title', {});
  },
  /** null follows the system's preference again. */
  setTheme(value: Theme | null): Promise<null> {
    return invoke('plugin:window|set_theme', { value });
  },
  theme(): Promise<Theme> {
    return invoke('plugin:window|theme', {});
  },
  startDragging(): Promise<null> {
    return invoke('plugin:window|start_dragging', {});
  },
  outerPosition(): Promise<PhysicalPosition> {
    return invoke('plugin:window|outer_position', {});
  },
  outerSize(): Promise<PhysicalSize> {
    return invoke('plugin:window|outer_size', {});
  },
  innerSize(): Promise<PhysicalSize> {
    return invoke('plugin:window|inner_size', {});
  },
  scaleFactor(): Promise<number> {
    return invoke('plugin:window|scale_factor', {});
  },
  destroy(): Promise<null> {
    return invoke('plugin:window|destroy', {});
  },
  close(): Promise<null> {
    return invoke('plugin:window|close', {});
  },
  onCloseRequested,
  onDragDropEvent,
};

export interface CloseRequestedEvent {
  preventDefault(): void;
  readonly defaultPrevented: boolean;
}

type CloseHandler = (event: CloseRequestedEvent) => void | Promise<void>;

const closeHandlers = new Set<CloseHandler>();

async function handleCloseRequested(): Promise<void> {
  let prevented = false;
  const event: CloseRequestedEvent = {
    preventDefault() {
      prevented = true;
    },
    get defaultPrevented() {
      return prevented;
    },
  };
  // The page saves and cleans up before the window goes, so async handlers
  // are awaited; a failing one must not keep the window open for ever.
  for (const handler of [...closeHandlers]) {
    try {
      await handler(event);
    } catch (err) {
      console.warn('Close handler failed:', err);
    }
  }
  if (!prevented) await currentWindow.destroy();
}

let stopCloseListener: (() => void) | null = null;

/**
 * While a handler is registered the shell asks the page before closing; the
 * window goes once every handler has run, unless one called preventDefault.
 */
function onCloseRequested(handler: CloseHandler): () => void {
  closeHandlers.add(handler);
  if (!stopCloseListener) {
    stopCloseListener = listen(EVENTS.closeRequested, () => {
      handleCloseRequested().catch((err) => console.warn('Window destroy failed:', err));
    });
    invoke('plugin:event|listen', { event: EVENTS.closeRequested }).catch((err) =>
      console.warn('Close listener registration failed:', err),
    );
  }
  return () => {
    closeHandlers.delete(handler);
    if (closeHandlers.size === 0 && stopCloseListener) {
      stopCloseListener();
      stopCloseListener = null;
      invoke('plugin:event|unlisten', { event: EVENTS.closeRequested }).catch((err) =>
        console.warn('Close listener removal failed:', err),
      );
    }
  };
}

export type DragDropEvent =
  | { type: 'enter'; paths: string[]; position: DragPosition }
  | { type: 'over'; position: DragPosition }
  | { type: 'drop'; paths: string[]; position: DragPosition }
  | { type: 'leave' };

function onDragDropEvent(handler: (event: DragDropEvent) => void): () => void {
  const stops = [
    listen<DragDropPayload>(EVENTS.dragEnter, (p) => handler({ type: 'enter', paths: p.paths, position: p.position })),
    listen<{ position: DragPosition }>(EVENTS.dragOver, (p) => handler({ type: 'over', position: p.position })),
    listen<DragDropPayload>(EVENTS.dragDrop, (p) => handler({ type: 'drop', paths: p.paths, position: p.position })),
    listen(EVENTS.dragLeave, () => handler({ type: 'leave' })),
  ];
  return () => stops.forEach((stop) => stop());
}

export { listenerCount };
