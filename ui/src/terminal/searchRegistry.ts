// Opens the find bar of a session's terminal view from the app shell.

export function createSearchRegistry() {
  const searchListeners = new Map<string, () => void>();
  return {
    searchListeners,
    registerSearch(id: string, open: () => void) {
      searchListeners.set(id, open);
    },
    unregisterSearch(id: string) {
      searchListeners.delete(id);
    },
    openSearch(id: string) {
      searchListeners.get(id)?.();
    },
  };
}

export type SearchRegistry = ReturnType<typeof createSearchRegistry>;
