// Facts about the page this window loaded.

/**
 * The workspace a workspace window was opened for (`?workspace=<id>`, the id
 * percent-encoded), or null for the first window.
 */
export function workspaceIdFromSearch(search: string): string | null {
  const id = new URLSearchParams(search).get('workspace');
  return id ? id : null;
}

export function currentWorkspaceId(): string | null {
  return workspaceIdFromSearch(window.location.search);
}
