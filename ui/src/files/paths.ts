// Path rules of the browser. Remote paths are POSIX paths too, so one set of
// rules serves both sides.

/** The parent of a directory: "/home/ann" -> "/home", "/home" -> "/", "/" stays. */
export function parentDir(cwd: string): string {
  if (cwd === '') return '';
  let path = cwd;
  if (path.length > 1 && path.endsWith('/')) path = path.slice(0, -1);
  const cut = path.lastIndexOf('/');
  const parent = cut < 0 ? '' : path.slice(0, cut);
  return parent === '' ? '/' : parent;
}

/** A child of a directory as the tree builds it: directory, "/", name. */
export function childPath(dir: string, name: string): string {
  return `${dir}/${name}`;
}

/** The path with its last "/"-separated part replaced by a new name. */
export function renamedPath(path: string, name: string): string {
  return path.slice(0, path.lastIndexOf('/') + 1) + name;
}

/**
 * Why a typed name cannot name an entry of the current directory, or null.
 * A "/" would reach into another directory and "." or ".." name the
 * directory itself or its parent.
 */
export function badEntryName(name: string): string | null {
  if (name.includes('/')) return 'A name cannot contain "/"';
  if (name === '.' || name === '..') return `"${name}" cannot be used as a name`;
  return null;
}

/** The file name an upload takes from a local path ("file" when it has none). */
export function uploadName(localPath: string): string {
  return localPath.slice(localPath.lastIndexOf('/') + 1) || 'file';
}
