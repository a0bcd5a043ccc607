import { computeCommandScore } from 'bits-ui';

/**
 * Score of a palette item for the typed query: 0 hides the item, higher sorts first. The kit's
 * scorer already wants the query's characters in order, compares without case, treats blanks and
 * hyphens alike, favours word starts and runs, and tolerates one swapped pair at a heavy penalty.
 */
export function paletteScore(matchText: string, query: string): number {
  if (query === '') return 1;
  return computeCommandScore(matchText, query);
}

/** A record may carry a tag twice; its badges are keyed by tag text, so each is drawn once. */
export function uniqueTags(tags: string[] | null | undefined): string[] {
  return [...new Set(tags ?? [])];
}
