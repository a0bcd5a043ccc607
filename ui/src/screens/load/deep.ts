// Deep defaults and deep equality as the route sync needs them. Kept here rather than taken
// from a utility library because the sync's "nothing changed, send nothing" rule depends on
// their exact meaning (null versus undefined, arrays merged by position).

type Bag = Record<string | number, unknown>;

const isContainer = (v: unknown): v is Bag => typeof v === 'object' && v !== null;

function deepCopy<T>(value: T): T {
  if (Array.isArray(value)) return value.map(deepCopy) as T;
  if (isContainer(value)) {
    const out: Bag = {};
    for (const key of Object.keys(value)) out[key] = deepCopy(value[key]);
    return out as T;
  }
  return value;
}

/**
 * Fills `target` in place from `source` and returns it: a key whose target value is undefined
 * takes a copy of the source's value (null included); two containers are merged in turn;
 * anything else in the target stays. Lists merge position by position.
 */
export function deepDefaults<T>(target: T, source: unknown): T {
  if (!isContainer(target) || !isContainer(source)) return target;
  for (const key of Object.keys(source)) {
    const have = (target as Bag)[key];
    const give = source[key];
    if (have === undefined) (target as Bag)[key] = deepCopy(give);
    else if (isContainer(have) && isContainer(give)) deepDefaults(have, give);
  }
  return target;
}

/**
 * Equal texts, numbers, truth values or null; lists of the same length with equal elements;
 * objects with the same keys (a key holding undefined counts) and equal values. Null and
 * undefined differ, and a list never equals a plain object.
 */
export function deepEqual(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    return a.every((v, i) => deepEqual(v, b[i]));
  }
  if (!isContainer(a) || !isContainer(b)) return false;
  const keysA = Object.keys(a);
  const keysB = Object.keys(b);
  if (keysA.length !== keysB.length) return false;
  return keysA.every((k) => Object.prototype.hasOwnProperty.call(b, k) && deepEqual(a[k], b[k]));
}
