// Where a dragged tab would land: a grid cell below the tab bar, else the
// tab under the pointer.
export const DRAG_THRESHOLD_PX = 5;

export function movedEnough(start: { x: number; y: number }, x: number, y: number): boolean {
  return Math.abs(x - start.x) > DRAG_THRESHOLD_PX || Math.abs(y - start.y) > DRAG_THRESHOLD_PX;
}

const contains = (r: DOMRect, x: number, y: number) => x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;

/** The CSS order of the last visible (then empty) grid cell under the point, or -1. */
export function gridCellAt(root: ParentNode, x: number, y: number): number {
  const grid = root.querySelector('.terminal-grid');
  if (!grid) return -1;
  const cells = [...grid.querySelectorAll<HTMLElement>('.grid-cell:not(.hidden-cell)'), ...grid.querySelectorAll<HTMLElement>('.grid-cell.empty')];
  let index = -1;
  for (const cell of cells) {
    if (!contains(cell.getBoundingClientRect(), x, y)) continue;
    const order = parseInt(getComputedStyle(cell).order, 10);
    index = Number.isFinite(order) ? order : -1;
  }
  return index;
}
