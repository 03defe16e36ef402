// The user's interface preferences, kept in step with the app store; the
// shortcut bindings in force and the matcher of key presses.
import { keyMatcher, shortcuts, type KeyLike, type ShortcutId } from '../lib/keys';
import { createSaveQueue, type SaveQueue } from './saveQueue';

export type ThemeChoice = 'dark' | 'light' | 'auto';
export type CursorStyle = 'bar' | 'block' | 'underline';

export const DEFAULT_FONT_FAMILY = '"JetBrains Mono", "SF Mono", "Fira Code", "Cascadia Code", monospace';

export const defaultPreferences = {
  theme: 'dark' as ThemeChoice,
  fontSize: 14,
  fontFamily: DEFAULT_FONT_FAMILY,
  cursorStyle: 'bar' as CursorStyle,
  cursorBlink: true,
  scrollback: 5000,
  shell: '',
  sidebarWidth: 240,
  keybindings: {} as Record<string, string>,
};

export interface PreferencesDeps {
  appStoreGet(): Promise<{ preferences?: unknown }>;
  appStoreSetPreferences(p: Record<string, unknown>): Promise<unknown>;
  setWindowTheme(theme: 'dark' | 'light'): Promise<unknown>;
  listenStateChanged(handler: (payload: unknown) => void): () => void;
  prefersDark(): boolean;
  watchSystemTheme(onChange: () => void): void;
  legacy(): string | null;
  root(): HTMLElement;
}

const themes = ['dark', 'light', 'auto'];
const cursors = ['bar', 'block', 'underline'];
const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
// The native store takes whole numbers only for these; anything else would be
// refused there and the change lost.
const isCount = (v: unknown): v is number => Number.isInteger(v) && (v as number) > 0;

export const FONT_SIZE_RANGE = [8, 32] as const;
export const SCROLLBACK_RANGE = [1000, 100000] as const;
const inRange = (v: unknown, [lo, hi]: readonly [number, number]): v is number =>
  Number.isInteger(v) && (v as number) >= lo && (v as number) <= hi;

export class PreferencesStore {
  theme = $state<ThemeChoice>(defaultPreferences.theme);
  fontSize = $state(defaultPreferences.fontSize);
  fontFamily = $state(defaultPreferences.fontFamily);
  cursorStyle = $state<CursorStyle>(defaultPreferences.cursorStyle);
  cursorBlink = $state(defaultPreferences.cursorBlink);
  scrollback = $state(defaultPreferences.scrollback);
  shell = $state(defaultPreferences.shell);
  sidebarWidth = $state(defaultPreferences.sidebarWidth);
  keybindings = $state.raw<Record<string, string>>({});
  showSettings = $state(false);
  /** True while the settings dialog records a key binding. */
  recordingKey = $state(false);
  // Follows the system scheme for "auto".
  private systemDark = $state(true);
  private readonly saves: SaveQueue;

  constructor(private readonly deps: PreferencesDeps) {
    this.saves = createSaveQueue(
      () => deps.appStoreSetPreferences(this.snapshot()),
      (err) => console.warn('Failed to save preferences:', err),
    );
    this.systemDark = deps.prefersDark();
    this.loadFromLocalStorage();
    this.apply();
    deps.listenStateChanged((payload) => {
      if (payload === 'preferences') void this.reload();
    });
    this.watchSystemTheme();
  }

  get resolvedTheme(): 'dark' | 'light' {
    if (this.theme === 'auto') return this.systemDark ? 'dark' : 'light';
    return this.theme;
  }

  loadFromLocalStorage(): void {
    const text = this.deps.legacy();
    if (text === null) return;
    let saved: Record<string, unknown>;
    try {
      saved = JSON.parse(text);
    } catch {
      return;
    }
    if (!saved || typeof saved !== 'object') return;
    if (themes.includes(saved.theme as string)) this.theme = saved.theme as ThemeChoice;
    if (isNumber(saved.fontSize)) this.fontSize = saved.fontSize;
    if (typeof saved.fontFamily === 'string') this.fontFamily = saved.fontFamily;
    if (cursors.includes(saved.cursorStyle as string)) this.cursorStyle = saved.cursorStyle as CursorStyle;
    if (typeof saved.cursorBlink === 'boolean') this.cursorBlink = saved.cursorBlink;
    if (isNumber(saved.scrollback)) this.scrollback = saved.scrollback;
    if (typeof saved.shell === 'string') this.shell = saved.shell;
    if (isNumber(saved.sidebarWidth)) this.sidebarWidth = saved.sidebarWidth;
  }

  watchSystemTheme(): void {
    this.deps.watchSystemTheme(() => {
      this.systemDark = this.deps.prefersDark();
      if (this.theme === 'auto') this.apply();
    });
  }

  async init(): Promise<void> {
    try {
      const store = await this.deps.appStoreGet();
      const p = (store?.preferences ?? {}) as Record<string, unknown>;
      if (themes.includes(p.theme as string)) this.theme = p.theme as ThemeChoice;
      if (inRange(p.fontSize, FONT_SIZE_RANGE)) this.fontSize = p.fontSize;
      if (typeof p.fontFamily === 'string' && p.fontFamily !== '') this.fontFamily = p.fontFamily;
      if (cursors.includes(p.cursorStyle as string)) this.cursorStyle = p.cursorStyle as CursorStyle;
      if (typeof p.cursorBlink === 'boolean') this.cursorBlink = p.cursorBlink;
      if (inRange(p.scrollback, SCROLLBACK_RANGE)) this.scrollback = p.scrollback;
      if (typeof p.shell === 'string') this.shell = p.shell;
      if (isCount(p.sidebarWidth)) this.sidebarWidth = p.sidebarWidth;
      if (p.keybindings && typeof p.keybindings === 'object' && !Array.isArray(p.keybindings)) {
        this.keybindings = { ...(p.keybindings as Record<string, string>) };
      }
    } catch (err) {
      console.warn('Failed to load preferences from app store:', err);
    }
    this.apply();
  }

  reload(): Promise<void> {
    return this.init();
  }

  /** Starts a write of all saved members; the returned promise is for tests. */
  save(): Promise<void> {
    return this.saves.request();
  }

  private snapshot(): Record<string, unknown> {
    return {
        theme: this.theme,
        fontSize: this.fontSize,
        fontFamily: this.fontFamily,
        cursorStyle: this.cursorStyle,
        cursorBlink: this.cursorBlink,
        scrollback: this.scrollback,
        shell: this.shell,
        sidebarWidth: this.sidebarWidth,
        keybindings: this.keybindings,
    };
  }

  apply(): void {
    const resolved = this.resolvedTheme;
    this.deps.root().setAttribute('data-theme', resolved);
    this.deps.setWindowTheme(resolved).catch(() => {});
  }

  setTheme(theme: ThemeChoice): void {
    this.theme = theme;
    this.apply();
    void this.save();
  }

  /** A typed font size: whole numbers from 8 to 32 only, anything else is ignored. */
  setFontSize(value: unknown): boolean {
    if (!inRange(value, FONT_SIZE_RANGE)) return false;
    this.fontSize = value;
    void this.save();
    return true;
  }

  /** A typed scrollback: whole numbers from 1000 to 100000 only. */
  setScrollback(value: unknown): boolean {
    if (!inRange(value, SCROLLBACK_RANGE)) return false;
    this.scrollback = value;
    void this.save();
    return true;
  }

  toggleTheme(): void {
    this.theme = this.theme === 'dark' ? 'light' : this.theme === 'light' ? 'auto' : 'dark';
    this.apply();
    void this.save();
  }

  increaseFontSize(): void {
    if (this.fontSize < 32) {
      this.fontSize += 1;
      void this.save();
    }
  }

  decreaseFontSize(): void {
    if (this.fontSize > 8) {
      this.fontSize -= 1;
      void this.save();
    }
  }

  resetFontSize(): void {
    this.fontSize = 14;
    void this.save();
  }

  getKey(id: ShortcutId): string {
    if (Object.hasOwn(this.keybindings, id)) return this.keybindings[id];
    return shortcuts.find((s) => s.id === id)?.defaultKey ?? '';
  }

  setKey(id: ShortcutId, binding: string): void {
    const def = shortcuts.find((s) => s.id === id)?.defaultKey;
    const next = { ...this.keybindings };
    if (binding === def) delete next[id];
    else next[id] = binding;
    this.keybindings = next;
    void this.save();
  }

  resetKey(id: ShortcutId): void {
    const next = { ...this.keybindings };
    delete next[id];
    this.keybindings = next;
    void this.save();
  }

  matchesAction(id: ShortcutId, event: KeyLike): boolean {
    const binding = this.getKey(id);
    return binding !== '' && keyMatcher(binding, event);
  }

  /** Whether the event is any app shortcut (these never reach the shell). */
  matchesAnyAction(event: KeyLike): boolean {
    return shortcuts.some((s) => this.matchesAction(s.id, event));
  }
}

export function createPreferencesStore(deps: PreferencesDeps): PreferencesStore {
  return new PreferencesStore(deps);
}
