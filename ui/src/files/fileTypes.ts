// How a file name is shown and opened: the icon kind of a tree row and the
// viewer that opens it. Pure tables, so the rules are tested as tables.

export type ViewerKind = 'text' | 'image' | 'video' | 'audio' | 'binary';

/** The last "/"-separated part of a path. */
export function baseName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

/** The text after the last "." in lower case; the whole name when there is none. */
export function extension(name: string): string {
  const dot = name.lastIndexOf('.');
  return (dot < 0 ? name : name.slice(dot + 1)).toLowerCase();
}

// Tried in order; a name matches when it equals the key or begins with it.
const SPECIAL_ICONS: readonly [string, string][] = [
  ['Dockerfile', 'docker'],
  ['Makefile', 'make'],
  ['Cargo', 'rs'],
  ['package.json', 'npm'],
  ['tsconfig.json', 'ts'],
  ['.gitignore', 'git'],
  ['.env', 'env'],
  ['LICENSE', 'license'],
  ['README', 'md'],
];

const ICON_BY_EXTENSION = new Map<string, string>([
  ...'ts tsx js jsx rs py go rb java c cpp h cs swift kt lua zig html css scss svelte vue json toml xml csv sql env md txt pdf svg lock'
    .split(' ')
    .map((e): [string, string] => [e, e]),
  ['yaml', 'yaml'],
  ['yml', 'yaml'],
  ['gitignore', 'git'],
  ['dockerignore', 'docker'],
  ...['png', 'jpg', 'jpeg', 'gif', 'webp', 'ico'].map((e): [string, string] => [e, 'img']),
  ...['mp4', 'mov', 'avi', 'mkv', 'webm'].map((e): [string, string] => [e, 'video']),
  ...['mp3', 'wav', 'flac', 'ogg'].map((e): [string, string] => [e, 'audio']),
  ...['zip', 'tar', 'gz', '7z', 'rar'].map((e): [string, string] => [e, 'zip']),
]);

export function iconKind(name: string): string {
  for (const [key, kind] of SPECIAL_ICONS) if (name.startsWith(key)) return kind;
  return ICON_BY_EXTENSION.get(extension(name)) ?? 'file';
}

const TEXT_NAMES = new Set(['dockerfile', 'makefile', 'justfile', 'license', 'readme', 'cmakelists.txt']);
const TEXT_EXTENSIONS = new Set(
  ('ts tsx js jsx mjs cjs rs py go rb java c cc cpp hpp h cs swift kt lua zig php sh bash zsh fish html htm css scss ' +
    'less svelte vue json jsonc yaml yml toml xml csv sql md markdown txt rst log conf cfg ini env gitignore ' +
    'dockerignore editorconfig lock makefile cmake').split(' '),
);
const IMAGE_EXTENSIONS = new Set(['png', 'jpg', 'jpeg', 'gif', 'svg', 'webp', 'ico', 'bmp']);
const VIDEO_EXTENSIONS = new Set(['mp4', 'mov', 'avi', 'mkv', 'webm', 'm4v']);
const AUDIO_EXTENSIONS = new Set(['mp3', 'wav', 'flac', 'ogg', 'aac', 'm4a']);

export function viewerKind(name: string): ViewerKind {
  const ext = extension(name);
  if (TEXT_NAMES.has(name.toLowerCase()) || TEXT_EXTENSIONS.has(ext)) return 'text';
  if (IMAGE_EXTENSIONS.has(ext)) return 'image';
  if (VIDEO_EXTENSIONS.has(ext)) return 'video';
  if (AUDIO_EXTENSIONS.has(ext)) return 'audio';
  return 'binary';
}

const KB = 1024;
const MB = 1024 * 1024;
const GB = 1024 * 1024 * 1024;

// One decimal, halves away from zero (sizes are never negative).
function oneDecimal(value: number): string {
  return (Math.round(value * 10) / 10).toFixed(1);
}

/** A byte size as the tree shows it; 0 shows nothing. */
export function formatSize(size: number): string {
  if (size === 0) return '';
  if (size < KB) return `${size} B`;
  if (size < MB) return `${oneDecimal(size / KB)} KB`;
  if (size < GB) return `${oneDecimal(size / MB)} MB`;
  return `${oneDecimal(size / GB)} GB`;
}
