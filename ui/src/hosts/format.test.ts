import { describe, expect, it } from 'vitest';
import { formatBytes, formatMib, processBaseName, share, temperatureColor, usageColor } from './format';

describe('overview number rules', () => {
  it.each([
    [0, '0 B'],
    [1, '0 MB'],
    [1048576, '1 MB'],
    [1073741823, '1024 MB'],
    [1073741824, '1.0 GB'],
    [6010601472, '5.6 GB'],
  ])('bytes %d read %s', (bytes, text) => expect(formatBytes(bytes)).toBe(text));

  it.each([
    [1023.4, '1023 MB'],
    [1023.6, '1024 MB'],
    [1024, '1.0 GB'],
    [81920, '80.0 GB'],
    [0, '0 MB'],
  ])('%d MiB read %s', (mib, text) => expect(formatMib(mib)).toBe(text));

  it('69.99 % reads 70% in the busy colour; exactly 70 is the waiting colour', () => {
    expect((69.99).toFixed(0)).toBe('70');
    expect(usageColor(69.99)).toBe('var(--status-busy)');
    expect(usageColor(70)).toBe('var(--status-waiting)');
    expect(usageColor(39.99)).toBe('var(--accent)');
    expect(usageColor(40)).toBe('var(--status-busy)');
    expect(usageColor(90)).toBe('var(--status-error)');
  });

  it('temperature colours and shares', () => {
    expect(temperatureColor(69)).toBe('var(--text-muted)');
    expect(temperatureColor(70)).toBe('var(--status-waiting)');
    expect(temperatureColor(85)).toBe('var(--status-error)');
    expect(share(5, 0)).toBe(0);
    expect(share(5, -1)).toBe(0);
    expect(share(1, 4)).toBe(25);
  });

  it('a process is shown by the last part of its path', () => {
    expect(processBaseName('/opt/tools/worker')).toBe('worker');
    expect(processBaseName('python3')).toBe('python3');
    expect(processBaseName('/opt/dir/')).toBe('');
  });
});
