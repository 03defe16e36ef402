// Links in terminal output go to the system's opener, never into the window.
import { openUrl } from '../lib/shell';

const OPENABLE = new Set(['http:', 'https:', 'mailto:', 'tel:']);

export function isOpenableLink(uri: string): boolean {
  try {
    return OPENABLE.has(new URL(uri).protocol);
  } catch {
    return false;
  }
}

export function openLink(uri: string): void {
  if (!isOpenableLink(uri)) {
    console.warn('Refused to open link:', uri);
    return;
  }
  openUrl(uri).catch((err) => console.warn('Failed to open link:', err));
}
