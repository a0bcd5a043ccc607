import { describe, expect, it } from 'vitest';
import { paletteScore } from './palette-match';

describe('palette matching', () => {
  it('shows every item for an empty query', () => {
    expect(paletteScore('anything', '')).toBeGreaterThan(0);
  });

  it.each([
    ['characters in order', 'web-prod', 'wbp'],
    ['letters of another case', 'Web-Prod', 'WEBPROD'],
    ['a blank for a hyphen', 'web-prod', 'web prod'],
    ['a hyphen for a blank', 'Add Connection', 'add-conn'],
  ])('matches %s', (_name, text, query) => {
    expect(paletteScore(text, query)).toBeGreaterThan(0);
  });

  it.each([
    ['characters out of order', 'web-prod', 'dorp'],
    ['a character the text lacks', 'web-prod', 'webx'],
  ])('hides an item for %s', (_name, text, query) => {
    expect(paletteScore(text, query)).toBe(0);
  });

  it('tolerates one swapped pair, far below the straight match', () => {
    const swapped = paletteScore('manage', 'amnage');
    expect(swapped).toBeGreaterThan(0);
    expect(swapped).toBeLessThan(paletteScore('manage', 'manage') / 2);
  });

  it('ranks a match at a word start and in one run above a scattered one', () => {
    const atStart = paletteScore('prod-db', 'prod');
    const inWord = paletteScore('p-r-o-d', 'prod');
    expect(atStart).toBeGreaterThan(inWord);
    expect(paletteScore('xx-prod', 'prod')).toBeGreaterThan(paletteScore('xxprod', 'prod'));
  });
});
