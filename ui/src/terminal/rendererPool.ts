// WebGL renderers for the most recently shown terminals only; every other
// terminal draws with the DOM renderer, so the number of live WebGL contexts
// stays bounded however many sessions are open.
import { rendererCapacity } from '../grid/gridStore.svelte';

export interface RendererAddon {
  onContextLoss(listener: () => void): unknown;
  dispose(): void;
}

export interface PooledTerminal {
  loadAddon(addon: never): void;
  options: { theme?: unknown };
}

export type AddonFactory = () => RendererAddon;

/**
 * Whether the page can have WebGL 2 at all. The native side turns WebGL off
 * where there is no GPU (a software rasteriser draws no faster than the DOM
 * renderer and holds a context and glyph atlas per terminal, tens of MiB
 * each); the pool then leaves every terminal on the DOM renderer instead of
 * failing once per activation.
 */
export function webglAvailable(doc: Document = document): boolean {
  try {
    const gl = doc.createElement('canvas').getContext('webgl2') as WebGL2RenderingContext | null;
    if (!gl) return false;
    gl.getExtension('WEBGL_lose_context')?.loseContext();
    return true;
  } catch {
    return false;
  }
}

export class RendererPool {
  capacity = 4;
  lru: string[] = [];
  addons = new Map<string, RendererAddon>();
  terminals = new Map<string, PooledTerminal>();

  private webgl: boolean | undefined;

  /** `hasWebgl` is asked once, at the first activation. */
  constructor(
    private readonly createAddon: AddonFactory,
    private readonly hasWebgl: () => boolean = () => true,
  ) {}

  setCapacity(cells: number): void {
    this.capacity = rendererCapacity(cells);
  }

  activate(id: string, terminal: PooledTerminal): void {
    this.terminals.set(id, terminal);
    this.lru = [...this.lru.filter((x) => x !== id), id];
    if (this.addons.has(id)) return;
    this.webgl ??= this.hasWebgl();
    if (!this.webgl) return;
    try {
      this.attach(id, terminal);
    } catch (err) {
      console.warn(`WebGL addon failed for ${id}:`, err);
      return;
    }
    this.evict();
  }

  evict(): void {
    while (this.addons.size > this.capacity) {
      const victim = this.lru.find((id) => this.addons.has(id));
      if (victim === undefined) return;
      this.drop(victim);
    }
  }

  handleContextLost(id: string): void {
    console.warn(`WebGL context lost for ${id}, falling back to DOM renderer`);
    this.drop(id);
  }

  dispose(id: string): void {
    this.drop(id);
    this.lru = this.lru.filter((x) => x !== id);
    this.terminals.delete(id);
  }

  reloadAllForTheme(theme: unknown): void {
    for (const terminal of this.terminals.values()) terminal.options.theme = theme;
    const live = [...this.addons.keys()];
    for (const id of live) this.drop(id);
    for (const id of live) {
      const terminal = this.terminals.get(id);
      if (!terminal) continue;
      try {
        this.attach(id, terminal);
      } catch (err) {
        console.warn(`WebGL reload failed for ${id}:`, err);
      }
    }
  }

  private attach(id: string, terminal: PooledTerminal): void {
    const addon = this.createAddon();
    addon.onContextLoss(() => this.handleContextLost(id));
    terminal.loadAddon(addon as never);
    this.addons.set(id, addon);
  }

  private drop(id: string): void {
    const addon = this.addons.get(id);
    if (!addon) return;
    this.addons.delete(id);
    try {
      addon.dispose();
    } catch {
      // The terminal keeps drawing with the DOM renderer either way.
    }
  }
}

export function createRendererPool(createAddon: AddonFactory, hasWebgl?: () => boolean): RendererPool {
  return new RendererPool(createAddon, hasWebgl);
}
