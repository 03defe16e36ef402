// The page's tooltips are title attributes, drawn by the native side where
// the pointer rests. While a popup (menu, drop-down, dialog) is open, nothing
// outside it offers a tooltip, so the one of the button that opened it cannot
// stand over it; and no title is blank, which would draw an empty box.

const HELD = 'data-held-title';

/** A tooltip text, or none when it would be blank. */
export function tip(text: string | null | undefined): string | undefined {
  return text?.trim() ? text : undefined;
}

/** Svelte action for a popup's root: titles outside it are held while it is open. */
export function popup(node: HTMLElement) {
  const held: Element[] = [];
  for (const el of node.ownerDocument.querySelectorAll('[title]')) {
    if (node.contains(el)) continue;
    el.setAttribute(HELD, el.getAttribute('title') ?? '');
    el.removeAttribute('title');
    held.push(el);
  }
  return {
    destroy() {
      for (const el of held) {
        const title = el.getAttribute(HELD);
        el.removeAttribute(HELD);
        // A title set again meanwhile (the view changed it) stays.
        if (title !== null && !el.hasAttribute('title')) el.setAttribute('title', title);
      }
    },
  };
}
