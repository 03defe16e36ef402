// Pages of cells, the page shown (or one session alone), the focused cell
// and the cell under a dragged tab. Every change assigns new lists and pages
// so views that read them follow.
import { gridPresets, isPresetKey, pageColors, type GridPreset, type PresetKey } from './presets';

export interface GridPage {
  id: string;
  preset: PresetKey;
  slots: (string | null)[];
}

export interface GridLayout {
  pages: { preset: string; slotTabIndices: (number | null)[] }[];
  activePageIndex: number | null;
  soloTabIndex: number | null;
}

// Page ids are never reused while the front end runs, whichever store made them.
let pageCounter = 1;

export class GridStore {
  pages = $state.raw<GridPage[]>([]);
  activePageId = $state<string | null>(null);
  soloSessionId = $state<string | null>(null);
  focusedIndex = $state(0);
  dropTargetIndex = $state(-1);

  get viewMode(): 'grid' | 'solo' {
    return this.activePageId !== null ? 'grid' : 'solo';
  }

  get activePage(): GridPage | null {
    if (this.activePageId === null) return null;
    return this.pages.find((p) => p.id === this.activePageId) ?? null;
  }

  get grid(): PresetKey {
    return this.activePage?.preset ?? 'single';
  }

  get preset(): GridPreset {
    return gridPresets[this.grid];
  }

  get effectiveTemplate(): { columns: string; rows: string } {
    return this.viewMode === 'solo' ? { columns: '1fr', rows: '1fr' } : this.preset.template;
  }

  get gridSlots(): (string | null)[] {
    return this.activePage?.slots ?? [];
  }

  gridArea(index: number): string {
    if (this.viewMode === 'solo') return '';
    return this.preset.areas?.[index] ?? '';
  }

  setGrid(key: PresetKey): void {
    const page = this.activePage;
    if (key === 'single') {
      if (!page) return;
      const focused = page.slots[this.focusedIndex] ?? null;
      const session = focused ?? page.slots.find((s) => s !== null) ?? null;
      if (session !== null) {
        this.pages = dropEmptyPages(clearEverywhere(this.pages, session));
      }
      this.activePageId = null;
      this.soloSessionId = session;
      return;
    }
    const cells = gridPresets[key].cells;
    if (page) {
      const slots = Array.from({ length: cells }, (_, i) => page.slots[i] ?? null);
      this.pages = this.pages.map((p) => (p.id === page.id ? { ...p, preset: key, slots } : p));
      if (this.focusedIndex >= cells) this.focusedIndex = 0;
      return;
    }
    if (this.soloSessionId === null) return;
    const slots: (string | null)[] = Array.from({ length: cells }, () => null);
    slots[0] = this.soloSessionId;
    const created: GridPage = { id: `page-${pageCounter++}`, preset: key, slots };
    this.pages = [...this.pages, created];
    this.activePageId = created.id;
    this.soloSessionId = null;
    this.focusedIndex = 0;
  }

  focusCell(index: number): void {
    this.focusedIndex = index;
  }

  activateSession(id: string): void {
    for (const page of this.pages) {
      const slot = page.slots.indexOf(id);
      if (slot >= 0) {
        this.activePageId = page.id;
        this.focusedIndex = slot;
        this.soloSessionId = null;
        return;
      }
    }
    this.activePageId = null;
    this.soloSessionId = id;
  }

  replaceSession(oldId: string, newId: string): void {
    this.pages = this.pages.map((p) =>
      p.slots.includes(oldId) ? { ...p, slots: p.slots.map((s) => (s === oldId ? newId : s)) } : p,
    );
    if (this.soloSessionId === oldId) this.soloSessionId = newId;
  }

  tryAutoAssign(id: string): boolean {
    if (this.hasSession(id)) return true;
    const page = this.activePage;
    if (!page) return false;
    const empty = page.slots.indexOf(null);
    if (empty < 0) return false;
    const slots = [...page.slots];
    slots[empty] = id;
    this.pages = this.pages.map((p) => (p.id === page.id ? { ...p, slots } : p));
    return true;
  }

  assignToCell(index: number, id: string): void {
    const page = this.activePage;
    if (!page || index < 0 || index >= page.slots.length) return;
    this.pages = clearEverywhere(this.pages, id).map((p) => {
      if (p.id !== page.id) return p;
      const slots = [...p.slots];
      slots[index] = id;
      return { ...p, slots };
    });
    this.focusedIndex = index;
  }

  removeSession(id: string): void {
    const pages = dropEmptyPages(clearEverywhere(this.pages, id));
    this.pages = pages;
    if (this.activePageId !== null && !pages.some((p) => p.id === this.activePageId)) {
      this.activePageId = pages[0]?.id ?? null;
    }
    if (this.soloSessionId === id) this.soloSessionId = null;
  }

  findPage(id: string): GridPage | null {
    return this.pages.find((p) => p.slots.includes(id)) ?? null;
  }

  hasSession(id: string): boolean {
    return this.findPage(id) !== null;
  }

  getSlotIndex(id: string): number {
    return this.activePage?.slots.indexOf(id) ?? -1;
  }

  getPageIndex(id: string): number {
    return this.pages.findIndex((p) => p.slots.includes(id));
  }

  getPageColor(id: string): string | null {
    const index = this.getPageIndex(id);
    return index < 0 ? null : pageColors[index % pageColors.length];
  }

  getSlotLabel(id: string): string | null {
    const page = this.findPage(id);
    if (!page || page.slots.length <= 1) return null;
    return String(page.slots.indexOf(id) + 1);
  }

  serialize(tabs: { sessionId: string }[]): GridLayout {
    const position = (id: string | null) => {
      if (id === null) return null;
      const i = tabs.findIndex((t) => t.sessionId === id);
      return i < 0 ? null : i;
    };
    const active = this.activePageId === null ? -1 : this.pages.findIndex((p) => p.id === this.activePageId);
    return {
      pages: this.pages.map((p) => ({ preset: p.preset, slotTabIndices: p.slots.map(position) })),
      activePageIndex: active < 0 ? null : active,
      soloTabIndex: position(this.soloSessionId),
    };
  }

  /** Rebuilds a saved layout against the given tabs (no caller applies it yet). */
  restore(layout: GridLayout | null | undefined, tabs: { sessionId: string }[]): void {
    if (!layout || !Array.isArray(layout.pages) || layout.pages.length === 0) return;
    const valid = (i: unknown): i is number => typeof i === 'number' && Number.isInteger(i) && i >= 0 && i < tabs.length;
    const rebuilt: GridPage[] = [];
    layout.pages.forEach((saved) => {
      const preset = isPresetKey(saved.preset) ? saved.preset : 'cols-2';
      const slots = Array.from({ length: gridPresets[preset].cells }, (_, i) => {
        const t = saved.slotTabIndices?.[i];
        return valid(t) ? tabs[t].sessionId : null;
      });
      if (slots.some((s) => s !== null)) rebuilt.push({ id: `page-${pageCounter++}`, preset, slots });
    });
    this.pages = rebuilt;
    const active = typeof layout.activePageIndex === 'number' ? rebuilt[layout.activePageIndex] : undefined;
    if (active) {
      this.activePageId = active.id;
      this.soloSessionId = null;
    } else if (valid(layout.soloTabIndex)) {
      this.activePageId = null;
      this.soloSessionId = tabs[layout.soloTabIndex].sessionId;
    }
    this.focusedIndex = 0;
  }
}

function clearEverywhere(pages: GridPage[], id: string): GridPage[] {
  return pages.map((p) => (p.slots.includes(id) ? { ...p, slots: p.slots.map((s) => (s === id ? null : s)) } : p));
}

function dropEmptyPages(pages: GridPage[]): GridPage[] {
  return pages.filter((p) => p.slots.some((s) => s !== null));
}

export function createGridStore(): GridStore {
  return new GridStore();
}

/** WebGL renderers kept for a layout: two more than its cells, at least four. */
export function rendererCapacity(cells: number): number {
  return Math.max(4, cells + 2);
}
