// The working directory a shell reports with OSC 7 (file://host/path).

const OSC7 = /^file:\/\/[^/]*(\/.*)$/s;

/** The decoded path, or null for any other payload or a malformed escape. */
export function osc7Path(payload: string): string | null {
  const match = OSC7.exec(payload);
  if (!match) return null;
  try {
    return decodeURIComponent(match[1]);
  } catch {
    return null;
  }
}
