// Copies of a set with one value more or less: stores assign new sets so
// that views see the change.

export function without<T>(set: Set<T>, value: T): Set<T> {
  const next = new Set(set);
  next.delete(value);
  return next;
}

export function withValue<T>(set: Set<T>, value: T): Set<T> {
  return new Set(set).add(value);
}
