import { describe, expect, it } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import ConnectProgress from './ConnectProgress.svelte';

describe('connect screen', () => {
  it.each([
    ['StartingDaemon', 'Starting build', [['done', '✓'], ['done', '✓'], ['active', '3'], ['', '4']]],
    [undefined, 'Connecting to build', [['', '1'], ['', '2'], ['', '3'], ['', '4']]],
  ])('stage %s', (stage, line, steps) => {
    const target = document.createElement('div');
    const c = mount(ConnectProgress, { target, props: { name: 'build', stage } });
    flushSync();
    expect(target.querySelector('.loading-text')?.textContent).toBe(line);
    const got = [...target.querySelectorAll('.step')].map((s) => [
      s.classList.contains('done') ? 'done' : s.classList.contains('active') ? 'active' : '',
      s.querySelector('.step-dot')?.textContent,
    ]);
    expect(got).toEqual(steps);
    expect(target.querySelector('img.rabbit')?.getAttribute('alt')).toBe('Loading');
    unmount(c);
  });
});
