import { describe, expect, it } from 'vitest';
import { createGridStore, rendererCapacity, type GridStore } from './gridStore.svelte';

function solo(id: string): GridStore {
  const g = createGridStore();
  g.activateSession(id);
  return g;
}

function page(preset: Parameters<GridStore['setGrid']>[0], ...ids: string[]): GridStore {
  const g = solo(ids[0]);
  g.setGrid(preset);
  for (const id of ids.slice(1)) g.tryAutoAssign(id);
  return g;
}

describe('grid store', () => {
  it('solo A with "2 Columns" makes a page with A and an empty slot', () => {
    const g = solo('A');
    g.setGrid('cols-2');
    expect(g.activePage?.id).toMatch(/^page-\d+$/);
    expect(g.gridSlots).toEqual(['A', null]);
    expect(g.viewMode).toBe('grid');
    expect(g.focusedIndex).toBe(0);
    expect(g.soloSessionId).toBeNull();
  });

  it('page ids are never reused', () => {
    const g = solo('A');
    g.setGrid('cols-2');
    const first = g.activePage!.id;
    g.setGrid('single');
    g.setGrid('cols-2');
    expect(g.activePage!.id).not.toBe(first);
  });

  it('a new tab fills the first empty slot and activating it focuses that slot', () => {
    const g = page('cols-2', 'A');
    expect(g.tryAutoAssign('B')).toBe(true);
    g.activateSession('B');
    expect(g.gridSlots).toEqual(['A', 'B']);
    expect(g.focusedIndex).toBe(1);
    expect(g.tryAutoAssign('C')).toBe(false);
    expect(g.tryAutoAssign('A')).toBe(true);
  });

  it('no active page: auto assign refuses and a drop changes nothing', () => {
    const g = solo('A');
    expect(g.tryAutoAssign('B')).toBe(false);
    g.assignToCell(0, 'B');
    expect(g.pages).toEqual([]);
  });

  it('2x2 to 2 columns drops C and D and moves the focus from slot 3 to 0', () => {
    const g = page('grid-2x2', 'A', 'B', 'C', 'D');
    g.focusCell(3);
    g.setGrid('cols-2');
    expect(g.gridSlots).toEqual(['A', 'B']);
    expect(g.hasSession('C')).toBe(false);
    expect(g.focusedIndex).toBe(0);
  });

  it.each([
    ['focused session goes solo', 1, 'B', ['A', null]],
    ['empty focused slot: first session goes solo', 2, 'A', [null, 'B', null]],
  ])('"Single": %s', (_name, focus, soloId, rest) => {
    const g = page('cols-3', 'A', 'B');
    g.focusCell(focus);
    g.setGrid('single');
    expect(g.viewMode).toBe('solo');
    expect(g.soloSessionId).toBe(soloId);
    expect(g.pages[0].slots.slice(0, rest.length)).toEqual(rest.length === 2 ? ['A', null] : rest);
    const other = soloId === 'A' ? 'B' : 'A';
    g.activateSession(other);
    expect(g.viewMode).toBe('grid');
  });

  it('dragging onto cells: replace, move', () => {
    const g = page('cols-3', 'A', 'B');
    g.assignToCell(0, 'E');
    expect(g.gridSlots).toEqual(['E', 'B', null]);
    expect(g.hasSession('A')).toBe(false);
    expect(g.focusedIndex).toBe(0);
    g.assignToCell(2, 'B');
    expect(g.gridSlots).toEqual(['E', null, 'B']);
    g.assignToCell(3, 'X');
    g.assignToCell(-1, 'X');
    expect(g.hasSession('X')).toBe(false);
  });

  it('removing the last session of the active page drops it; the first remaining page or solo follows', () => {
    const g = page('cols-2', 'A');
    const first = g.activePage!.id;
    g.setGrid('single'); // A solo, page dropped (it held only A)
    expect(g.pages).toEqual([]);
    g.setGrid('cols-2'); // new page from A
    g.removeSession('A');
    expect(g.pages).toEqual([]);
    expect(g.viewMode).toBe('solo');
    expect(g.activePageId).not.toBe(first);
    const h = page('cols-2', 'X', 'Y');
    h.setGrid('single'); // X solo; page keeps Y
    h.activateSession('Z');
    h.setGrid('rows-2'); // second page from Z
    h.removeSession('Z');
    expect(h.activePage?.slots).toEqual([null, 'Y']);
  });

  it('badges: slot label, page colour by position modulo 6', () => {
    const g = createGridStore();
    const ids: string[] = [];
    for (let i = 0; i < 7; i++) {
      const a = `a${i}`;
      const b = `b${i}`;
      ids.push(a);
      g.activateSession(a);
      g.setGrid('cols-2');
      g.tryAutoAssign(b);
    }
    expect(g.getSlotLabel('b1')).toBe('2');
    expect(g.getPageIndex('b1') + 1).toBe(2);
    expect(g.getPageColor('b1')).toBe('#7094a8');
    expect(g.getPageColor('a6')).toBe(g.getPageColor('a0'));
    expect(g.getPageColor('nowhere')).toBeNull();
    expect(g.getSlotLabel('nowhere')).toBeNull();
  });

  it('serialize: cols-3 page [Z, -, X] in solo view on Y', () => {
    const g = solo('Z');
    g.setGrid('cols-3');
    g.assignToCell(2, 'X');
    g.activateSession('Y');
    const tabs = ['X', 'Y', 'Z'].map((sessionId) => ({ sessionId }));
    expect(g.serialize(tabs)).toEqual({
      pages: [{ preset: 'cols-3', slotTabIndices: [2, null, 0] }],
      activePageIndex: null,
      soloTabIndex: 1,
    });
  });

  it('restore rebuilds pages from a saved layout', () => {
    const g = createGridStore();
    const tabs = ['X', 'Y', 'Z'].map((sessionId) => ({ sessionId }));
    g.restore({ pages: [{ preset: 'bogus', slotTabIndices: [9, 1] }, { preset: 'rows-2', slotTabIndices: [null, null] }], activePageIndex: 0, soloTabIndex: null }, tabs);
    expect(g.pages.map((p) => [p.preset, p.slots])).toEqual([['cols-2', [null, 'Y']]]);
    expect(g.activePage?.slots).toEqual([null, 'Y']);
  });

  it.each([
    [1, 4],
    [2, 4],
    [3, 5],
    [4, 6],
  ])('renderer capacity for %i cells is %i', (cells, capacity) => {
    expect(rendererCapacity(cells)).toBe(capacity);
  });

  it('focus-right areas only in grid view', () => {
    const g = page('focus-right', 'A');
    expect([0, 1, 2].map((i) => g.gridArea(i))).toEqual(['1 / 1 / 3 / 2', '1 / 2 / 2 / 3', '2 / 2 / 3 / 3']);
    g.setGrid('single');
    expect(g.gridArea(0)).toBe('');
    expect(g.effectiveTemplate).toEqual({ columns: '1fr', rows: '1fr' });
  });
});
