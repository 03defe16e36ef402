import { describe, expect, it, vi } from 'vitest';
import { createPreferencesStore, DEFAULT_FONT_FAMILY, type PreferencesDeps } from './preferences.svelte';

// A native side whose writes settle only when the test says so; a write is
// stored when it settles, as a store that applies requests in reply order.
function nativeSide(preferences: Record<string, unknown> = {}) {
  const pending: { prefs: Record<string, unknown>; settle: () => void }[] = [];
  const native = { stored: null as Record<string, unknown> | null, sent: 0 };
  const root = document.createElement('div');
  let stateListener: (p: unknown) => void = () => {};
  const deps: PreferencesDeps = {
    appStoreGet: async () => ({ preferences }),
    appStoreSetPreferences: (prefs) => {
      native.sent++;
      return new Promise((resolve) => {
        pending.push({
          prefs,
          settle: () => {
            native.stored = prefs;
            resolve(null);
          },
        });
      });
    },
    setWindowTheme: vi.fn(async () => null),
    listenStateChanged: (h) => {
      stateListener = h;
      return () => {};
    },
    prefersDark: () => true,
    watchSystemTheme: () => {},
    legacy: () => null,
    root: () => root,
  };
  return { deps, native, pending, root, emit: (p: unknown) => stateListener(p) };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('preferences store', () => {
  it('takes only valid values from the app store and keeps the rest', async () => {
    const { deps } = nativeSide({
      theme: 'blue',
      fontSize: 15.5,
      fontFamily: '',
      cursorStyle: 'block',
      scrollback: 200000,
      sidebarWidth: 300,
      keybindings: { newTab: 'Cmd+J' },
    });
    const store = createPreferencesStore(deps);
    await store.init();
    expect(store.theme).toBe('dark');
    expect(store.fontSize).toBe(14);
    expect(store.fontFamily).toBe(DEFAULT_FONT_FAMILY);
    expect(store.cursorStyle).toBe('block');
    expect(store.scrollback).toBe(5000);
    expect(store.sidebarWidth).toBe(300);
    expect(store.getKey('newTab')).toBe('Cmd+J');
  });

  it.each([
    [500, 5000],
    [200000, 5000],
    [2000, 2000],
  ])('scrollback %s in the app store loads as %s', async (stored, loaded) => {
    const store = createPreferencesStore(nativeSide({ scrollback: stored }).deps);
    await store.init();
    expect(store.scrollback).toBe(loaded);
  });

  it.each([
    ['fontSize', 7, false],
    ['fontSize', 8, true],
    ['fontSize', 32, true],
    ['fontSize', 33, false],
    ['fontSize', 15.5, false],
    ['fontSize', Number.NaN, false],
    ['scrollback', 500, false],
    ['scrollback', 200000, false],
    ['scrollback', 2000, true],
    ['scrollback', 2000.5, false],
  ] as const)('typed %s %s is taken: %s', async (field, value, taken) => {
    const { deps, native } = nativeSide();
    const store = createPreferencesStore(deps);
    const before = store[field];
    const setter = field === 'fontSize' ? store.setFontSize.bind(store) : store.setScrollback.bind(store);
    expect(setter(value)).toBe(taken);
    expect(store[field]).toBe(taken ? value : before);
    await flush();
    expect(native.sent).toBe(taken ? 1 : 0);
  });

  it('font size keys stop at 8 and 32; reset gives 14', () => {
    const store = createPreferencesStore(nativeSide().deps);
    for (let i = 0; i < 30; i++) store.increaseFontSize();
    expect(store.fontSize).toBe(32);
    for (let i = 0; i < 30; i++) store.decreaseFontSize();
    expect(store.fontSize).toBe(8);
    store.resetFontSize();
    expect(store.fontSize).toBe(14);
  });

  it('toggleTheme cycles dark, light, auto and sets the page and the window', () => {
    const { deps, root } = nativeSide();
    const store = createPreferencesStore(deps);
    const seen: string[] = [];
    for (let i = 0; i < 3; i++) {
      store.toggleTheme();
      seen.push(`${store.theme}:${root.getAttribute('data-theme')}`);
    }
    expect(seen).toEqual(['light:light', 'auto:dark', 'dark:dark']);
    expect(deps.setWindowTheme).toHaveBeenLastCalledWith('dark');
  });

  it('key bindings: an override equal to the default is dropped, an empty one disables', () => {
    const store = createPreferencesStore(nativeSide().deps);
    const ctrlShiftT = { key: 'T', code: 'KeyT', metaKey: false, ctrlKey: true, shiftKey: true, altKey: false };
    store.setKey('newTab', 'Cmd+J');
    expect(store.keybindings).toEqual({ newTab: 'Cmd+J' });
    expect(store.matchesAction('newTab', ctrlShiftT)).toBe(false);
    store.setKey('newTab', 'Ctrl+Shift+T');
    expect(store.keybindings).toEqual({});
    expect(store.matchesAction('newTab', ctrlShiftT)).toBe(true);
    store.setKey('newTab', '');
    expect(store.matchesAction('newTab', ctrlShiftT)).toBe(false);
    store.resetKey('newTab');
    expect(store.getKey('newTab')).toBe('Ctrl+Shift+T');
  });

  it('saves never overlap: replies in reverse order still leave the last typed font family stored', async () => {
    const { deps, native, pending } = nativeSide();
    const store = createPreferencesStore(deps);
    for (const typed of ['F', 'Fi', 'Fir', 'Fira']) {
      store.fontFamily = typed;
      void store.save();
    }
    await flush();
    // Outstanding writes settle newest first, as long as any remain.
    while (pending.length > 0) {
      pending.splice(0).reverse().forEach((p) => p.settle());
      await flush();
    }
    expect(native.stored?.fontFamily).toBe('Fira');
    expect(native.sent).toBe(2); // the first write, then one for all later edits
  });

  it('a "preferences" change event reloads; other payloads do not', async () => {
    const prefs: Record<string, unknown> = { theme: 'light' };
    const { deps, emit, root } = nativeSide(prefs);
    const store = createPreferencesStore(deps);
    emit('hosts');
    await flush();
    expect(store.theme).toBe('dark');
    emit('preferences');
    await flush();
    expect(store.theme).toBe('light');
    expect(root.getAttribute('data-theme')).toBe('light');
  });
});
