// Matching of typed text against tag names for the tags input's suggestions.
//
// The rules are deliberately strict so that a few typed letters narrow the list the way a
// person expects: every term has to appear unbroken and in the query's order, and each term
// has to start a word of the name (so "bar" finds "foo-bar" but not "foobar" or "fooBar").
// Letters and digits are ASCII only; case never matters.

export interface QueryTerm {
  text: string; // lower-cased
  exclude: boolean;
}

const isTermChar = (c: string) => /[A-Za-z0-9']/.test(c);
const isWordChar = (c: string) => /[A-Za-z0-9]/.test(c);
const isBlank = (c: string) => /\s/.test(c);

/**
 * Cuts a query into terms: runs of letters, digits and apostrophes, or a quoted part taken as
 * written. A "-" at the start of the query or after a blank makes the following term an
 * exclusion.
 */
export function parseQuery(query: string): QueryTerm[] {
  const terms: QueryTerm[] = [];
  let i = 0;
  while (i < query.length) {
    const c = query[i];
    let exclude = false;
    let start = i;
    if (c === '-' && (i === 0 || isBlank(query[i - 1])) && i + 1 < query.length) {
      const next = query[i + 1];
      if (next === '"' || isTermChar(next)) {
        exclude = true;
        start = i + 1;
      }
    }
    const head = query[start];
    if (head === '"') {
      const close = query.indexOf('"', start + 1);
      if (close !== -1) {
        const text = query.slice(start + 1, close);
        if (text !== '') terms.push({ text: text.toLowerCase(), exclude });
        i = close + 1;
        continue;
      }
      // An unclosed quote is just a separator.
      i = start + 1;
      continue;
    }
    if (isTermChar(head)) {
      let end = start;
      while (end < query.length && isTermChar(query[end])) end++;
      terms.push({ text: query.slice(start, end).toLowerCase(), exclude });
      i = end;
      continue;
    }
    i++;
  }
  return terms;
}

/** Position of `term` in `name` at or after `from` where it starts a word, or -1. */
function findAtWordStart(name: string, term: string, from: number): number {
  for (let at = name.indexOf(term, from); at !== -1; at = name.indexOf(term, at + 1)) {
    if (at === 0 || !isWordChar(name[at - 1])) return at;
  }
  return -1;
}

/** Builds a predicate for one query; a query without terms matches nothing. */
export function tagMatcher(query: string): (name: string) => boolean {
  const terms = parseQuery(query);
  if (terms.length === 0) return () => false;
  const wanted = terms.filter((t) => !t.exclude).map((t) => t.text);
  const excluded = terms.filter((t) => t.exclude).map((t) => t.text);
  return (rawName: string) => {
    const name = rawName.toLowerCase();
    if (excluded.some((t) => name.includes(t))) return false;
    // Taking the earliest place of each term leaves the most room for the ones after it.
    let from = 0;
    for (const term of wanted) {
      const at = findAtWordStart(name, term, from);
      if (at === -1) return false;
      from = at + term.length;
    }
    return true;
  };
}

export interface TagItem {
  id: string;
  name: string;
}

/** The value of the "new tag" entry; replaced by the typed text when it is picked. */
export const NEW_TAG_VALUE = 'custom-custom';

export const DEFAULT_SUGGESTION_LIMIT = 25;

export type Suggestion = { kind: 'item'; item: TagItem } | { kind: 'new'; value: typeof NEW_TAG_VALUE; text: string };

/**
 * What the list offers for the typed text: the available (not yet selected) entries in their
 * own order, filtered by the matcher unless the text is blank, at most `limit`; when nothing
 * is left, the one entry that creates a tag from the trimmed text.
 */
export function suggestionsFor(
  items: readonly TagItem[],
  selected: readonly string[],
  input: string,
  limit = DEFAULT_SUGGESTION_LIMIT,
): Suggestion[] {
  const chosen = new Set(selected);
  let available = items.filter((item) => !chosen.has(item.id));
  const trimmed = input.trim();
  if (trimmed !== '') {
    const matches = tagMatcher(input);
    available = available.filter((item) => matches(item.name));
  }
  const shown = available.slice(0, limit).map((item): Suggestion => ({ kind: 'item', item }));
  if (shown.length > 0) return shown;
  return [{ kind: 'new', value: NEW_TAG_VALUE, text: trimmed }];
}
