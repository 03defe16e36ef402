import { describe, expect, it } from 'vitest';
import { dotColour, sidebarWidthAt, type DotFacts } from './sessionDot';
import { filterEntries, paletteEntries } from '../settings/palette';

const facts = (f: Partial<DotFacts>): DotFacts => ({ disconnected: false, status: 'running', hasTab: false, activity: undefined, ...f });

describe('sidebar', () => {
  it.each([
    [facts({ disconnected: true, status: 'exited', hasTab: true, activity: 'busy' }), 'var(--status-error)'],
    [facts({ status: 'exited', hasTab: true, activity: 'busy' }), 'var(--status-exited)'],
    [facts({ hasTab: true, activity: 'busy' }), 'var(--status-busy)'],
    [facts({ hasTab: true, activity: 'waiting' }), 'var(--status-waiting)'],
    [facts({ hasTab: true, activity: 'idle' }), 'var(--status-running)'],
    [facts({ hasTab: false, activity: 'busy' }), 'var(--text-muted)'],
  ])('dot of %o is %s', (f, colour) => {
    expect(dotColour(f)).toBe(colour);
  });

  it.each([
    [10, 160],
    [160, 160],
    [250.6, 251],
    [400, 400],
    [1000, 400],
  ])('pointer at %s gives width %s', (x, width) => {
    expect(sidebarWidthAt(x)).toBe(width);
  });
});

describe('palette', () => {
  const sessions = [
    { id: 'a', name: 'Build', status: 'running' },
    { id: 'b', name: 'logs', status: 'stopped' },
  ];
  const entries = paletteEntries(sessions, (id) => (id === 'newTab' ? 'Super+J' : 'Ctrl+Shift+X'), () => {});
  it.each([
    ['', 2 + 11 + 1],
    ['RUN', 1],
    ['build', 1],
    ['super+j', 1],
    ['1–9', 1],
    ['zzz', 0],
  ])('%j finds %s entries', (query, count) => {
    expect(filterEntries(entries, query)).toHaveLength(count);
  });

  it('sessions come first and only they have an action', () => {
    expect(entries.slice(0, 3).map((e) => [e.id, !!e.action])).toEqual([
      ['session-a', true],
      ['session-b', true],
      ['shortcut-newTab', false],
    ]);
    expect(entries.at(-1)).toMatchObject({ id: 'shortcut-switchTab', detail: 'Alt+1–9', isShortcut: true });
  });
});
