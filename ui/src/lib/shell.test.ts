import './testing/fake-bridge.js';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { currentWindow, listenEvent, openUrl, getVersion, type DragDropEvent } from './shell';

const fake = window.__quorlFake;
const settle = () => new Promise((r) => setTimeout(r, 5));

beforeEach(() => {
  fake.reset();
  for (const op of ['plugin:event|listen', 'plugin:event|unlisten', 'plugin:window|destroy']) fake.respond(op, () => null);
});

describe('shell operations', () => {
  it.each([
    ['setTitle', () => currentWindow.setTitle('Quorl — build'), 'plugin:window|set_title', { value: 'Quorl — build' }],
    ['setTheme', () => currentWindow.setTheme('dark'), 'plugin:window|set_theme', { value: 'dark' }],
    ['setTheme to the system', () => currentWindow.setTheme(null), 'plugin:window|set_theme', { value: null }],
    ['startDragging', () => currentWindow.startDragging(), 'plugin:window|start_dragging', {}],
    ['outerPosition', () => currentWindow.outerPosition(), 'plugin:window|outer_position', {}],
    ['outerSize', () => currentWindow.outerSize(), 'plugin:window|outer_size', {}],
    ['scaleFactor', () => currentWindow.scaleFactor(), 'plugin:window|scale_factor', {}],
    ['destroy', () => currentWindow.destroy(), 'plugin:window|destroy', {}],
    ['getVersion', () => getVersion(), 'plugin:app|version', {}],
    ['openUrl', () => openUrl('https://example.org/'), 'plugin:opener|open_url', { url: 'https://example.org/' }],
  ] as const)('%s', async (_name, call, cmd, args) => {
    fake.respond(cmd, () => null);
    await call();
    expect(fake.lastCall()).toMatchObject({ cmd, args });
  });

  it('passes a permission refusal through', async () => {
    fake.respond('plugin:opener|open_url', () => {
      throw 'opener.open_url not allowed on scope: file:///etc/passwd';
    });
    await expect(openUrl('file:///etc/passwd')).rejects.toBe('opener.open_url not allowed on scope: file:///etc/passwd');
  });

  it('hands application events to every listener until it stops', () => {
    const a: unknown[] = [];
    const b: unknown[] = [];
    const stopA = listenEvent('quorl://state-changed', (p) => a.push(p));
    listenEvent('quorl://state-changed', (p) => b.push(p));
    fake.emit('quorl://state-changed', 'hosts');
    stopA();
    fake.emit('quorl://state-changed', 'preferences');
    expect(a).toEqual(['hosts']);
    expect(b).toEqual(['hosts', 'preferences']);
  });
});

describe('close requests', () => {
  it('registers with the shell, runs async handlers, then destroys the window', async () => {
    const order: string[] = [];
    const stop = currentWindow.onCloseRequested(async () => {
      await settle();
      order.push('saved');
    });
    await settle();
    expect(fake.calls.map((c) => c.cmd)).toEqual(['plugin:event|listen']);
    expect(fake.calls[0].args).toEqual({ event: 'quorl://close-requested' });

    fake.emit('quorl://close-requested', null);
    await settle();
    await settle();
    expect(order).toEqual(['saved']);
    expect(fake.lastCall()!.cmd).toBe('plugin:window|destroy');

    stop();
    await settle();
    expect(fake.lastCall()).toMatchObject({ cmd: 'plugin:event|unlisten', args: { event: 'quorl://close-requested' } });
  });

  it('keeps the window when a handler prevents it, even if another throws', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const stops = [
      currentWindow.onCloseRequested(() => {
        throw new Error('cleanup failed');
      }),
      currentWindow.onCloseRequested((e) => e.preventDefault()),
    ];
    await settle();
    fake.emit('quorl://close-requested', null);
    await settle();
    expect(fake.calls.some((c) => c.cmd === 'plugin:window|destroy')).toBe(false);
    expect(warn).toHaveBeenCalledOnce();
    warn.mockRestore();
    stops.forEach((s) => s());
  });
});

it('turns the shell drag events into one stream', () => {
  const got: DragDropEvent[] = [];
  const stop = currentWindow.onDragDropEvent((e) => got.push(e));
  const position = { x: 10, y: 20 };
  fake.emit('quorl://drag-enter', { paths: ['/tmp/a b.txt'], position });
  fake.emit('quorl://drag-over', { position });
  fake.emit('quorl://drag-drop', { paths: ['/tmp/a b.txt'], position });
  fake.emit('quorl://drag-leave', null);
  stop();
  fake.emit('quorl://drag-leave', null);
  expect(got.map((e) => e.type)).toEqual(['enter', 'over', 'drop', 'leave']);
  expect(got[2]).toEqual({ type: 'drop', paths: ['/tmp/a b.txt'], position });
});
