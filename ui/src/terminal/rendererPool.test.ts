import { describe, expect, it, vi } from 'vitest';
import { createRendererPool, webglAvailable } from './rendererPool';

function fakeAddons() {
  const made: { id: number; disposed: boolean; lose?: () => void }[] = [];
  const factory = () => {
    const a = { id: made.length, disposed: false, lose: undefined as undefined | (() => void) };
    made.push(a);
    return {
      onContextLoss: (l: () => void) => (a.lose = l),
      dispose: () => void (a.disposed = true),
    };
  };
  return { made, factory };
}
const term = () => ({ loadAddon: vi.fn(), options: {} as { theme?: unknown } });

describe('renderer pool', () => {
  it('keeps WebGL for the most recently activated terminals only', () => {
    const { made, factory } = fakeAddons();
    const pool = createRendererPool(factory);
    for (const id of ['a', 'b', 'c', 'd']) pool.activate(id, term());
    pool.activate('a', term()); // a is now the most recent
    pool.activate('e', term());
    expect([...pool.addons.keys()].sort()).toEqual(['a', 'c', 'd', 'e']);
    expect(made[1].disposed).toBe(true); // b's
  });

  it('a smaller layout evicts at the next activation that creates a renderer', () => {
    const { factory } = fakeAddons();
    const pool = createRendererPool(factory);
    pool.setCapacity(4);
    for (const id of ['a', 'b', 'c', 'd', 'e', 'f']) pool.activate(id, term());
    expect(pool.addons.size).toBe(6);
    pool.setCapacity(1);
    expect(pool.addons.size).toBe(6);
    pool.activate('g', term());
    expect(pool.addons.size).toBe(4);
  });

  it('context loss falls back to the DOM renderer; a failing renderer never evicts', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { made, factory } = fakeAddons();
    let fail = false;
    const pool = createRendererPool(() => {
      if (fail) throw new Error('no WebGL');
      return factory();
    });
    pool.activate('a', term());
    made[0].lose!();
    expect(pool.addons.has('a')).toBe(false);
    expect(pool.lru).toEqual(['a']);
    expect(warn).toHaveBeenCalledWith('WebGL context lost for a, falling back to DOM renderer');
    fail = true;
    pool.activate('b', term());
    expect(warn).toHaveBeenCalledWith('WebGL addon failed for b:', expect.any(Error));
    warn.mockRestore();
  });

  it('a theme change recreates every live renderer', () => {
    const { made, factory } = fakeAddons();
    const pool = createRendererPool(factory);
    const terms = [term(), term(), term()];
    terms.forEach((t, i) => pool.activate(`s${i}`, t));
    pool.reloadAllForTheme({ background: '#faf7f2' });
    expect(made.slice(0, 3).every((a) => a.disposed)).toBe(true);
    expect(made).toHaveLength(6);
    expect(terms.every((t) => (t.options.theme as { background: string }).background === '#faf7f2')).toBe(true);
    pool.dispose('s0');
    expect(pool.lru).toEqual(['s1', 's2']);
  });

  it('without WebGL in the page no terminal gets a renderer, and themes still reach every terminal', () => {
    const { made, factory } = fakeAddons();
    const hasWebgl = vi.fn(() => false);
    const pool = createRendererPool(factory, hasWebgl);
    const terms = [term(), term()];
    terms.forEach((t, i) => pool.activate(`s${i}`, t));
    pool.activate('s0', terms[0]);
    expect(made).toHaveLength(0);
    expect(hasWebgl).toHaveBeenCalledTimes(1);
    expect(pool.lru).toEqual(['s1', 's0']);
    pool.reloadAllForTheme({ background: '#faf7f2' });
    expect(made).toHaveLength(0);
    expect(terms.every((t) => (t.options.theme as { background: string }).background === '#faf7f2')).toBe(true);
  });

  it.each([
    ['WebGL 2 is off', null, false],
    ['WebGL 2 is there', {}, true],
  ])('webglAvailable: %s', (_what, context, expected) => {
    const lost = vi.fn();
    const gl = context === null ? null : { getExtension: () => ({ loseContext: lost }) };
    const doc = { createElement: () => ({ getContext: () => gl }) } as unknown as Document;
    expect(webglAvailable(doc)).toBe(expected);
    // The probe's context is given back at once.
    expect(lost).toHaveBeenCalledTimes(gl ? 1 : 0);
  });
});
