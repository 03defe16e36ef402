// Number rules of the host overview. Decimals are cut the way toFixed does.

const GIB = 1073741824;
const MIB = 1048576;

/** Memory in bytes: "0 B", whole MB below 1 GiB, else GB with one decimal. */
export function formatBytes(bytes: number): string {
  if (bytes === 0) return '0 B';
  if (bytes >= GIB) return `${(bytes / GIB).toFixed(1)} GB`;
  return `${(bytes / MIB).toFixed(0)} MB`;
}

/** GPU memory in MiB: GB with one decimal from 1024 MiB, else whole MB. */
export function formatMib(mib: number): string {
  if (mib >= 1024) return `${(mib / 1024).toFixed(1)} GB`;
  return `${mib.toFixed(0)} MB`;
}

/** The colour of a usage percentage. */
export function usageColor(percent: number): string {
  if (percent >= 90) return 'var(--status-error)';
  if (percent >= 70) return 'var(--status-waiting)';
  if (percent >= 40) return 'var(--status-busy)';
  return 'var(--accent)';
}

export function temperatureColor(celsius: number): string {
  if (celsius >= 85) return 'var(--status-error)';
  if (celsius >= 70) return 'var(--status-waiting)';
  return 'var(--text-muted)';
}

/** used / total as a percentage, 0 when the total is not positive. */
export function share(used: number, total: number): number {
  return total > 0 ? (used / total) * 100 : 0;
}

/** The last "/"-separated part of a process name. */
export function processBaseName(name: string): string {
  const parts = name.split('/');
  return parts[parts.length - 1];
}

/** A figure that may come as null (not finite on the native side) as a number. */
export function num(v: number | null | undefined): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}
