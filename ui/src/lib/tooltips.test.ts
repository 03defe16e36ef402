import { describe, expect, it } from 'vitest';
import { popup, tip } from './tooltips';

describe('tooltips', () => {
  it.each([
    ['name', 'name'],
    [' padded ', ' padded '],
    ['', undefined],
    ['   ', undefined],
    [null, undefined],
    [undefined, undefined],
  ])('tip(%j) is %j', (text, expected) => {
    expect(tip(text)).toBe(expected);
  });

  it('a popup holds the titles outside it and gives them back when it goes', () => {
    document.body.innerHTML =
      '<button id="opener" title="Workspaces"></button><span id="later" title="Old"></span>' +
      '<div id="menu"><button id="inside" title="Rename"></button></div>';
    const titles = () => [...document.querySelectorAll('[title]')].map((e) => e.id);
    const open = popup(document.getElementById('menu')!);
    expect(titles()).toEqual(['inside']);
    // The view sets a title again while the popup is open: the new text stays.
    document.getElementById('later')!.setAttribute('title', 'New');
    open.destroy();
    expect(titles()).toEqual(['opener', 'later', 'inside']);
    expect(document.getElementById('opener')!.title).toBe('Workspaces');
    expect(document.getElementById('later')!.title).toBe('New');
    expect(document.querySelectorAll('[data-held-title]')).toHaveLength(0);
  });
});
