// The shared styles: every menu, drop-down and dialog opens with its
// animation on the theme's surfaces, in both themes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { hostFixture, openPage, origin } from './support.mjs';

const surfaces = {
  dark: { panel: 'rgb(33, 31, 28)', control: 'rgb(42, 39, 35)', muted: 'rgb(138, 126, 114)', accent: 'rgb(150, 168, 118)', overlay: 'rgba(10, 8, 6, 0.6)' },
  light: { panel: 'rgb(235, 229, 218)', control: 'rgb(226, 219, 208)', muted: 'rgb(122, 110, 98)', accent: 'rgb(92, 114, 64)', overlay: 'rgba(80, 70, 60, 0.3)' },
};
const MENU_IN = { animationName: 'menu-in', animationDuration: '0.15s', animationTimingFunction: 'ease' };
const MODAL_IN = { animationName: 'modal-in', animationDuration: '0.2s', animationTimingFunction: 'cubic-bezier(0.34, 1.56, 0.64, 1)' };

/** Each overlay: how to open and close it, and the computed styles its parts must have. */
function overlayCases(c) {
  const backdrop = { animationName: 'fade-in', animationDuration: '0.15s', animationTimingFunction: 'ease', zIndex: '1000', backgroundColor: c.overlay };
  const clickOutside = (page) => page.click('.status-bar');
  return [
    {
      name: 'settings',
      open: (page) => page.evaluate(() => window.__quorlOpenSettings()),
      close: (page) => page.click('.modal .close-btn'),
      // Pictures of the other two sections as well.
      more: async (page, theme) => {
        for (const section of ['Terminal', 'Shortcuts']) {
          await page.click(`.tab-btn:text("${section}")`);
          await shotOf(page, `settings-${section.toLowerCase()}-${theme}`);
        }
      },
      want: { '.backdrop': backdrop, '.modal': { ...MODAL_IN, borderRadius: '12px', backgroundColor: c.panel } },
    },
    {
      name: 'palette',
      open: (page) => page.keyboard.press('Control+Shift+K'),
      close: (page) => page.mouse.click(8, 8),
      want: { '.overlay': backdrop, '.palette': { ...MODAL_IN, borderRadius: '8px', backgroundColor: c.panel } },
    },
    {
      name: 'host-manager',
      open: (page) => page.click('.manage-hosts-btn'),
      close: (page) => page.click('.manager .close-btn'),
      want: { '.overlay': backdrop, '.manager': { ...MODAL_IN, borderRadius: '8px', backgroundColor: c.panel } },
    },
    {
      name: 'sidebar-menu',
      open: (page) => page.click('.session-item', { button: 'right' }),
      close: clickOutside,
      want: {
        '.context-menu.popup-menu': { ...MENU_IN, backgroundColor: c.panel, borderRadius: '6px', zIndex: '1000', minWidth: '160px', padding: '4px 0px' },
        '.context-menu .context-item': { padding: '6px 12px', color: 'var' },
      },
    },
    {
      name: 'sidebar-rename',
      open: async (page) => {
        await page.click('.session-item', { button: 'right' });
        await page.click('.context-menu .context-item:text("Rename")');
      },
      close: (page) => page.press('.session-item .rename-input', 'Escape'),
      inPlace: true,
      want: { '.session-item .rename-input': { backgroundColor: c.control, borderTopColor: c.accent, borderRadius: '2px', fontSize: '11.2px' } },
    },
    {
      name: 'tab-menu',
      open: (page) => page.click('.tab', { button: 'right' }),
      close: clickOutside,
      want: { '.tab-context-menu': { ...MENU_IN, backgroundColor: c.panel, borderRadius: '6px', zIndex: '1000', minWidth: '180px' } },
    },
    {
      name: 'workspace-dropdown',
      open: (page) => page.click('.workspace-btn'),
      close: (page) => page.click('.workspace-btn'),
      want: { '.dropdown': { ...MENU_IN, backgroundColor: c.panel, borderRadius: '6px', zIndex: '100', minWidth: '240px' } },
    },
    {
      name: 'grid-dropdown',
      open: (page) => page.click('.grid-trigger'),
      close: (page) => page.click('.grid-trigger'),
      want: { '.grid-dropdown': { ...MENU_IN, backgroundColor: c.panel, borderRadius: '8px', zIndex: '100', minWidth: '180px' } },
    },
    {
      name: 'file-tree-menu',
      open: async (page) => {
        await page.click('.tab-records');
        await page.click('.file-tree .tree-row[data-path="/home/ann/notes.txt"]', { button: 'right' });
      },
      close: (page) => page.click('.context-overlay'),
      want: { '.context-overlay + .context-menu': { ...MENU_IN, backgroundColor: c.panel, borderRadius: '6px', zIndex: '101', minWidth: '140px' } },
    },
  ];
}

/** The computed value of each listed property of the first match of each selector. */
function computed(page, want) {
  return page.evaluate((w) => {
    const out = {};
    for (const [sel, props] of Object.entries(w)) {
      const el = document.querySelector(sel);
      const style = el && getComputedStyle(el);
      out[sel] = Object.fromEntries(Object.keys(props).map((p) => [p, style ? style[p] : 'missing']));
    }
    return out;
  }, want);
}

/** Waits until every finite animation and transition under the selector has run out. */
function settled(page, selector) {
  return page.evaluate(
    (sel) =>
      Promise.all(
        [...document.querySelectorAll(sel)].flatMap((el) =>
          el.getAnimations({ subtree: true }).filter((a) => a.effect.getTiming().iterations !== Infinity).map((a) => a.finished),
        ),
      ).then(() => true),
    selector,
  );
}

/** A picture for looking at (QUORL_UI_SHOTS), taken once the opening animations have run. */
async function shotOf(page, name, selector = null) {
  const dir = process.env.QUORL_UI_SHOTS;
  if (!dir) return;
  await settled(page, selector ?? 'body');
  await (selector ? page.locator(selector) : page).screenshot({ path: path.join(dir, 'styles', `${name}.png`) });
}

function withPendingDiscovery(arg) {
  window.__app.sessions = [];
  window.__app.store.hosts = arg.hosts;
  window.__app.store.preferences = arg.preferences;
  window.__app.store.workspaces = arg.workspaces;
  Object.assign(window.__app.files, arg.files);
  window.__app.nextId = 100;
  window.__quorlFake.respond('remote_session_list', () => new Promise((resolve) => (window.__endDiscovery = () => resolve([]))));
}

/** The sidebar's header and its empty and discovering states. */
async function checkSidebar(page, theme) {
  const c = surfaces[theme];
  await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
  // The theme change starts colour transitions: let them run out first.
  await settled(page, '.sidebar');
  assert.deepEqual(
    await page.evaluate(() => ({
      empty: [...document.querySelectorAll('.sidebar .empty-state:not(.discovering-state)')].map((e) => e.textContent),
      discovering: document.querySelector('.discovering-state')?.textContent,
      actions: document.querySelectorAll('.remote-header .remote-actions button').length,
    })),
    { empty: ['No sessions yet'], discovering: 'Discovering sessions...', actions: 3 },
  );
  const want = {
    '.logo': { fontWeight: '700', color: c.muted, letterSpacing: '0.756px' },
    '.sidebar-header': { borderBottomWidth: '1px', borderBottomStyle: 'solid' },
    '.new-session': { borderTopStyle: 'none', backgroundColor: c.control, borderRadius: '4px' },
    '.discover-spinner': { animationName: 'spin', animationDuration: '0.6s', animationTimingFunction: 'linear', borderTopColor: c.accent },
    '.discovering-state': { display: 'flex', fontSize: '10.5px', fontStyle: 'italic' },
  };
  assert.deepEqual({ theme, ...(await computed(page, want)) }, { theme, ...want });
  // Engraved: one light edge below, one faint edge above.
  assert.match(await page.$eval('.logo', (e) => getComputedStyle(e).textShadow), /^\S.* 0px 1px 0px, .* 0px -1px 0px$/);
  await shotOf(page, `sidebar-discovering-${theme}`, '.sidebar');
}

/**
 * The titles (the page's tooltips) that could show while a popup is open:
 * those outside its root, and blank ones anywhere, which draw an empty box.
 */
function tooltipsBeside(page, root) {
  return page.evaluate((sel) => {
    const popup = sel === null ? null : document.querySelector(sel);
    const titled = [...document.querySelectorAll('[title]')];
    return {
      outside: popup ? titled.filter((e) => !popup.contains(e)).map((e) => e.title) : [],
      blank: titled.filter((e) => e.title.trim() === '').map((e) => e.outerHTML.slice(0, 80)),
    };
  }, root);
}

/** Opens each menu, drop-down and dialog in turn and checks its computed styles and tooltips. */
async function checkOverlays(page, theme) {
  for (const overlay of overlayCases(surfaces[theme])) {
    await overlay.open(page);
    const first = Object.keys(overlay.want)[0];
    await page.locator(first).waitFor();
    const want = structuredClone(overlay.want);
    const got = await computed(page, want);
    // Item colours follow the theme; only their presence is checked here.
    for (const props of Object.values(got)) if ('color' in props && props.color.startsWith('rgb')) props.color = 'var';
    assert.deepEqual({ [`${overlay.name} (${theme})`]: got }, { [`${overlay.name} (${theme})`]: want });
    assert.deepEqual(
      { [`${overlay.name} tooltips`]: await tooltipsBeside(page, overlay.inPlace ? null : first) },
      { [`${overlay.name} tooltips`]: { outside: [], blank: [] } },
    );
    await shotOf(page, `${overlay.name}-${theme}`);
    await overlay.more?.(page, theme);
    await overlay.close(page);
    await page.locator(first).waitFor({ state: 'detached' });
    // Closed: the tooltips outside are back.
    assert.ok((await page.locator('.sidebar [title]').count()) > 0, `${overlay.name}: tooltips back`);
  }
}

test('styles: sidebar header and states, and the animation, surface, level and tooltips of every menu and dialog, in both themes', async () => {
  const { page, problems, context } = await openPage(`${origin}/index.html`, {
    app: true,
    setup: withPendingDiscovery,
    setupArg: {
      hosts: [hostFixture],
      preferences: { theme: 'dark', keybindings: { commandPalette: 'Ctrl+Shift+K' } },
      workspaces: [{ id: 'w1', name: 'Work', hostIds: ['h1'], tabs: [], saved: true }],
      // A file named by a blank offers no tooltip: its box would be empty.
      files: { '/home': { dir: true }, '/home/ann': { dir: true }, '/home/ann/notes.txt': { data: [104, 105, 10] }, '/home/ann/ ': { data: [] } },
    },
  });
  await page.locator('.sidebar .version').filter({ hasText: 'v0.1.3' }).waitFor({ timeout: 30_000 });

  // While the workspace's host is searched: the empty local section and the spinner row.
  await page.locator('.discovering-state .discover-spinner').waitFor();
  await checkSidebar(page, 'dark');

  // The new-session button springs: its scale change uses the overshooting curve.
  const spring = await page.$eval('.new-session', (e) => {
    const s = getComputedStyle(e);
    const i = s.transitionProperty.split(', ').indexOf('transform');
    return [s.transitionDuration.split(', ')[i], s.transitionTimingFunction.split(/, (?=[a-z])/)[i]];
  });
  assert.deepEqual(spring, ['0.28s', 'cubic-bezier(0.34, 1.56, 0.64, 1)']);
  await page.hover('.new-session');
  await settled(page, '.new-session');
  assert.deepEqual(await computed(page, { '.new-session': { transform: 0, backgroundColor: 0 } }), {
    '.new-session': { transform: 'matrix(1.05, 0, 0, 1.05, 0, 0)', backgroundColor: surfaces.dark.accent },
  });

  // The theme switch recolours the same page at once.
  await page.click('.theme-toggle');
  await checkSidebar(page, 'light');

  await page.evaluate(() => window.__endDiscovery());
  await page.locator('.remote-header + .empty-state').filter({ hasText: 'No sessions' }).waitFor();
  await page.click('.new-session');
  await page.locator('.tab').waitFor();
  await checkOverlays(page, 'light');

  // Light → auto (the browser reports a light system) → dark.
  await page.click('.theme-toggle');
  await page.click('.theme-toggle');
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  await page.click('.tab');
  await checkOverlays(page, 'dark');
  assert.deepEqual(problems, []);
  await context.close();
});
