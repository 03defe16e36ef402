import { describe, expect, it } from 'vitest';
import { keyMatcher, keyLabel, recordedBinding, shortcuts, tabDigit, isCloseTab, type KeyLike } from '../lib/keys';
import { droppedPathText, fileName, terminalSafeText, CONTROL_PATH_ERROR } from '../lib/text';
import { attachRetryDelay, reconnectDelay } from '../lib/backoff';
import { steppedIndex } from './keyDispatch';
import { osc7Path } from '../terminal/osc7';
import { isOpenableLink } from '../terminal/links';

const press = (key: string, mods: Partial<KeyLike> = {}): KeyLike => ({
  key,
  metaKey: false,
  ctrlKey: false,
  shiftKey: false,
  altKey: false,
  ...mods,
});

describe('keyMatcher', () => {
  it.each([
    // The defaults, as Linux delivers them: Shift makes the letter upper case.
    ['Ctrl+Shift+T', press('T', { code: 'KeyT', ctrlKey: true, shiftKey: true }), true],
    ['Ctrl+Shift+T', press('t', { code: 'KeyT', ctrlKey: true }), false],
    ['Ctrl+Shift+T', press('T', { code: 'KeyT', ctrlKey: true, shiftKey: true, altKey: true }), false],
    ['Ctrl+Shift+T', press('T', { code: 'KeyT', metaKey: true, shiftKey: true }), false],
    ['Ctrl+PageDown', press('PageDown', { code: 'PageDown', ctrlKey: true }), true],
    ['Ctrl+PageUp', press('PageUp', { code: 'PageUp', ctrlKey: true }), true],
    ['Ctrl+PageUp', press('PageDown', { code: 'PageDown', ctrlKey: true }), false],
    ['Ctrl+PageUp', press('PageUp', { code: 'PageUp', ctrlKey: true, shiftKey: true }), false],
    ['Ctrl+,', press(',', { code: 'Comma', ctrlKey: true }), true],
    ['Ctrl+0', press('0', { code: 'Digit0', ctrlKey: true }), true],
    ['Ctrl+-', press('-', { code: 'Minus', ctrlKey: true }), true],
    ['Ctrl+=', press('+', { code: 'NumpadAdd', ctrlKey: true }), true],
    ['Ctrl+=', press('=', { code: 'Equal', ctrlKey: true }), true],
    ['Ctrl+=', press('+', { code: 'Equal', ctrlKey: true, shiftKey: true }), false],
    // Other layouts: letters by their place when the key types another
    // script, digits by their place always; a Latin layout's own letter wins.
    ['Ctrl+Shift+T', press('Е', { code: 'KeyT', ctrlKey: true, shiftKey: true }), true],
    ['Ctrl+0', press('à', { code: 'Digit0', ctrlKey: true }), true],
    ['Ctrl+Shift+Z', press('Y', { code: 'KeyZ', ctrlKey: true, shiftKey: true }), false],
    ['Ctrl+Shift+Y', press('Y', { code: 'KeyZ', ctrlKey: true, shiftKey: true }), true],
    // Super: saved by earlier versions as "Cmd", also written "Super".
    ['Cmd+Shift+D', press('D', { metaKey: true, shiftKey: true }), true],
    ['Cmd+D', press('D', { metaKey: true, shiftKey: true }), false],
    ['Cmd+D', press('d', { metaKey: true, altKey: true }), false],
    ['Cmd+D', press('d', { ctrlKey: true }), false], // Super is never Control
    ['Super+K', press('k', { metaKey: true }), true],
    [' cmd + t ', press('t', { metaKey: true }), true],
    ['Cmd+=', press('+', { metaKey: true }), true],
    ['Shift+Space', press(' ', { shiftKey: true }), true],
    ['Ctrl+Tab', press('Tab', { ctrlKey: true }), true],
    ['Esc', press('Escape'), true],
    ['Cmd+Return', press('Enter', { metaKey: true }), true],
    ['Cmd+Shift+?', press('?', { metaKey: true, shiftKey: true }), true],
    ['Cmd+F5', press('F5', { metaKey: true }), true],
  ])('%s against %o is %s', (binding, event, expected) => {
    expect(keyMatcher(binding, event)).toBe(expected);
  });

  it.each([
    [press('1', { code: 'Digit1', altKey: true }), 1],
    [press('9', { code: 'Digit9', altKey: true }), 9],
    [press('&', { code: 'Digit1', altKey: true }), 1], // AZERTY
    [press('0', { code: 'Digit0', altKey: true }), null],
    [press('1', { code: 'Digit1', altKey: true, ctrlKey: true }), null], // AltGr
    [press('!', { code: 'Digit1', altKey: true, shiftKey: true }), null],
    [press('1', { code: 'Digit1', metaKey: true }), null],
    [press('1', { code: 'Digit1', ctrlKey: true }), null],
  ])('the tab of %o is %s', (event, expected) => {
    expect(tabDigit(event)).toBe(expected);
  });

  it.each([
    [press('W', { code: 'KeyW', ctrlKey: true, shiftKey: true }), true],
    [press('w', { code: 'KeyW', ctrlKey: true }), false], // the shell's word erase
    [press('w', { code: 'KeyW', metaKey: true }), false],
    [press('W', { code: 'KeyW', ctrlKey: true, shiftKey: true, altKey: true }), false],
  ])('%o closes the tab: %s', (event, expected) => {
    expect(isCloseTab(event)).toBe(expected);
  });

  it.each([
    ['Ctrl+Shift+T', 'Ctrl+Shift+T'],
    ['Cmd+T', 'Super+T'],
    ['cmd+shift+d', 'Super+Shift+d'],
    ['Cmd+Ctrl+Shift+Alt+X', 'Super+Ctrl+Shift+Alt+X'],
    ['Ctrl+PageDown', 'Ctrl+PageDown'],
    ['Ctrl++', 'Ctrl++'],
    ['', ''],
  ])('%j is shown as %j', (binding, label) => {
    expect(keyLabel(binding)).toBe(label);
  });

  it('no default names Super, and none is a bare Ctrl+letter that the shell needs', () => {
    for (const s of shortcuts) {
      expect(keyLabel(s.defaultKey)).not.toMatch(/Super|Cmd/);
      expect(s.defaultKey).not.toMatch(/^Ctrl\+[A-Za-z]$/);
    }
  });

  it.each([
    [0, 1, 3, 1],
    [2, 1, 3, 0],
    [0, -1, 3, 2],
    [0, 1, 1, 0],
    [-1, 1, 3, null],
    [0, 1, 0, null],
  ])('stepping from %i by %i over %i tabs gives %s', (active, step, count, expected) => {
    expect(steppedIndex(active, step, count)).toBe(expected);
  });
});

describe('dropped paths', () => {
  it.each([
    ['/tmp/a.txt', '/tmp/a.txt '],
    ['/home/u/My File.txt', "'/home/u/My File.txt' "],
    ["/tmp/it's", "'/tmp/it'\\''s' "],
    ['/tmp/$(rm -rf ~)', "'/tmp/$(rm -rf ~)' "],
    ['/tmp/a;b', "'/tmp/a;b' "],
    ['/srv/x+y,z:1@h%2=ok-_', '/srv/x+y,z:1@h%2=ok-_ '],
    ['/tmp/été', "'/tmp/été' "],
    ['/tmp/*', "'/tmp/*' "],
  ])('%s is typed as %s', (path, typed) => {
    expect(droppedPathText(path)).toEqual({ ok: true, text: typed });
  });

  it.each(['/tmp/a\nrm -rf ~', '/tmp/\x1b[31m', '/tmp/a\x7f', '/tmp/\r', '/tmp/\t'])('%j is refused', (path) => {
    expect(droppedPathText(path)).toEqual({ ok: false, error: CONTROL_PATH_ERROR });
  });

  it('file names', () => {
    expect(fileName('/tmp/a.txt')).toBe('a.txt');
    expect(fileName('/tmp/dir/')).toBe('file');
    expect(fileName('plain')).toBe('plain');
  });

  it('native texts lose their controls before reaching a terminal', () => {
    expect(terminalSafeText('bad\x1b[2J\x1b]0;pwned\x07 host\r\n\x7f')).toBe('bad[2J]0;pwned host');
  });
});

describe('back-off', () => {
  it('attach retries wait 500, 1000, 2000 ms', () => {
    expect([0, 1, 2].map(attachRetryDelay)).toEqual([500, 1000, 2000]);
  });
  it('reconnects wait 2 s, 4 s, then at most 8 s', () => {
    expect([2, 3, 4, 5, 9].map(reconnectDelay)).toEqual([2000, 4000, 8000, 8000, 8000]);
  });
});

describe('OSC 7', () => {
  it.each([
    ['file://host/home/me/a%20b', '/home/me/a b'],
    ['file:///tmp', '/tmp'],
    ['file://host.example/', '/'],
    ['file://h/%E2%82%AC/x', '/€/x'],
    ['file://h/bad%zz', null],
    ['file://h/bad%E2', null],
    ['http://host/tmp', null],
    ['file://host', null],
    ['/tmp', null],
    ['', null],
  ])('%s gives %s', (payload, path) => {
    expect(osc7Path(payload)).toBe(path);
  });
});

describe('links in terminal output', () => {
  it.each([
    ['https://example.com/a?b', true],
    ['http://127.0.0.1:8080/', true],
    ['mailto:ann@example.com', true],
    ['tel:+331234', true],
    ['file:///etc/passwd', false],
    ['javascript:alert(1)', false],
    ['quorl://localhost/index.html', false],
    ['data:text/html,<b>x</b>', false],
    ['not a url', false],
  ])('%s may be opened: %s', (uri, expected) => {
    expect(isOpenableLink(uri)).toBe(expected);
  });
});

describe('key recorder', () => {
  it.each([
    [press('Meta', { metaKey: true }), null],
    [press('Shift', { shiftKey: true }), null],
    [press('Escape'), 'cancel'],
    [press('j', { metaKey: true }), 'Cmd+J'],
    [press(' ', { shiftKey: true }), 'Shift+Space'],
    [press('?', { metaKey: true, shiftKey: true }), 'Cmd+Shift+?'],
    [press('x', { altKey: true, shiftKey: true, ctrlKey: true, metaKey: true }), 'Cmd+Ctrl+Shift+Alt+X'],
    [press('ArrowUp', { ctrlKey: true }), 'Ctrl+ArrowUp'],
    [press('Tab', { altKey: true }), 'Alt+Tab'],
    [press('T', { code: 'KeyT', ctrlKey: true, shiftKey: true }), 'Ctrl+Shift+T'],
    [press('Е', { code: 'KeyT', ctrlKey: true, shiftKey: true }), 'Ctrl+Shift+T'],
    [press('PageDown', { code: 'PageDown', ctrlKey: true }), 'Ctrl+PageDown'],
  ])('%o records %j', (event, expected) => {
    expect(recordedBinding(event)).toBe(expected);
  });

  it('what is recorded matches the same press later', () => {
    for (const event of [
      press(' ', { shiftKey: true }),
      press('?', { metaKey: true, shiftKey: true }),
      press('j', { metaKey: true }),
      press('Е', { code: 'KeyT', ctrlKey: true, shiftKey: true }),
      press('1', { code: 'Digit1', altKey: true }),
    ]) {
      expect(keyMatcher(recordedBinding(event) as string, event)).toBe(true);
    }
  });
});
