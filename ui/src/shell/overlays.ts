// The overlays of a window (palette, Settings) in the order they were opened:
// the last one is drawn on top and is the one Escape closes.
export type Overlay = 'palette' | 'settings';

/** The stack with `name` open (on top when newly opened) or closed. */
export function withOverlay(stack: readonly Overlay[], name: Overlay, open: boolean): Overlay[] {
  if (open) return stack.includes(name) ? [...stack] : [...stack, name];
  return stack.filter((o) => o !== name);
}
