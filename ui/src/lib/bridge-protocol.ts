// The wire between the page and the native shell. ui/README.md describes it
// in prose; the native side implements the other half from that description.

/** Name of the WebKit script-message handler the page posts to. */
export const MESSAGE_HANDLER = 'quorl';

/** Text prefix of a channel id sent as an argument value. */
export const CHANNEL_PREFIX = '__CHANNEL__:';

/** One call, page to native, via window.webkit.messageHandlers.quorl.postMessage. */
export interface CallMessage {
  /** Unique per page load, increasing from 1. */
  id: number;
  /** Application command name, or "plugin:<plug-in>|<operation>". */
  cmd: string;
  /** Argument object; {} when the command has none. */
  args: Record<string, unknown>;
}

/**
 * Installed by the page as window.__quorlBridge. The shell calls these by
 * evaluating script with the values written inline as JSON. None of them throws.
 */
export interface NativeToPage {
  /** Call `id` succeeded with `value` (null when the command has no result). */
  resolve(id: number, value: unknown): void;
  /** Call `id` failed; `text` reaches the caller unchanged. */
  reject(id: number, text: string): void;
  /** One message on channel `channelId` (the number after the prefix). */
  channel(channelId: number, message: unknown): void;
  /** An event addressed to this window. */
  event(name: string, payload: unknown): void;
}

/** Event names the shell sends. */
export const EVENTS = {
  stateChanged: 'quorl://state-changed',
  closeRequested: 'quorl://close-requested',
  dragEnter: 'quorl://drag-enter',
  dragOver: 'quorl://drag-over',
  dragDrop: 'quorl://drag-drop',
  dragLeave: 'quorl://drag-leave',
  channelsClosed: 'quorl://channels-closed',
} as const;

export interface DragPosition {
  x: number;
  y: number;
}

export interface DragDropPayload {
  paths: string[];
  position: DragPosition;
}

interface ScriptMessageHandler {
  postMessage(message: CallMessage): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ScriptMessageHandler | undefined> };
    __quorlBridge?: NativeToPage;
    __quorlOpenSettings?: () => void;
  }
}
