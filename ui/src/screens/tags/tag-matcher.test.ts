import { describe, expect, it } from 'vitest';
import { parseQuery, suggestionsFor, tagMatcher, NEW_TAG_VALUE, type TagItem } from './tag-matcher';

const names = ['foo-bar', 'foo_bar', 'foobar', 'fooBar', 'bar', 'prod eu', 'eu-prod', "o'brien", 'staging'];
const matching = (query: string) => names.filter(tagMatcher(query));

describe('the tag matcher', () => {
  it.each([
    ['a term matches only at the start of a word', 'bar', ['foo-bar', 'foo_bar', 'bar']],
    ['case is ignored', 'BAR', ['foo-bar', 'foo_bar', 'bar']],
    ['terms must come in the order of the query', 'prod eu', ['prod eu']],
    ['reversed terms find the other name', 'eu prod', ['eu-prod']],
    ['punctuation between terms only separates them', 'eu,,prod', ['eu-prod']],
    ['a term is one unbroken run of characters', 'stging', []],
    ['a quoted part is one term taken as written', '"prod eu"', ['prod eu']],
    ['a quoted part must also start a word', '"od eu"', []],
    ['the apostrophe belongs to a term', "o'b", ["o'brien"]],
    ['a leading minus excludes names holding the term anywhere', '-bar', ['prod eu', 'eu-prod', "o'brien", 'staging']],
    ['an exclusion after a blank combines with a wanted term', 'foo -"_"', ['foo-bar', 'foobar', 'fooBar']],
    ['an excluded quoted term', 'eu -"prod eu"', ['eu-prod']],
    ['a minus inside a word is a separator, not an exclusion', 'eu-prod', ['eu-prod']],
    ['a query without any term matches nothing', '-- ,,', []],
    ['an empty quoted part is no term', '""', []],
  ])('%s (%s)', (_, query, expected) => {
    expect(matching(query)).toEqual(expected);
  });

  it('cuts queries into terms at runs of other characters and keeps quoted parts whole', () => {
    expect(parseQuery(`a.b  -c "d e" x-y`)).toEqual([
      { text: 'a', exclude: false },
      { text: 'b', exclude: false },
      { text: 'c', exclude: true },
      { text: 'd e', exclude: false },
      { text: 'x', exclude: false },
      { text: 'y', exclude: false },
    ]);
  });

  it('treats an unclosed quote as a separator', () => {
    expect(parseQuery('"abc')).toEqual([{ text: 'abc', exclude: false }]);
  });
});

const tag = (name: string): TagItem => ({ id: name, name });

describe('the suggestions', () => {
  const forty = Array.from({ length: 40 }, (_, i) => tag(`tag-${String(i).padStart(2, '0')}`));

  it('offer the first 25 available tags in their own order when the input is blank', () => {
    const shown = suggestionsFor(forty, [], '   ');
    expect(shown.map((s) => (s.kind === 'item' ? s.item.id : s.text))).toEqual(forty.slice(0, 25).map((t) => t.id));
  });

  it('leave out the selected tags before taking the first 25', () => {
    const shown = suggestionsFor(forty, ['tag-00', 'tag-03'], '');
    const ids = shown.map((s) => (s.kind === 'item' ? s.item.id : ''));
    expect(ids[0]).toBe('tag-01');
    expect(ids).not.toContain('tag-03');
    expect(ids.at(-1)).toBe('tag-26');
  });

  it('keep the order of the entries, not a ranking, for a typed query', () => {
    const items = [tag('web-beta'), tag('beta'), tag('alpha-beta')];
    expect(suggestionsFor(items, [], 'beta').map((s) => s.kind === 'item' && s.item.id)).toEqual([
      'web-beta',
      'beta',
      'alpha-beta',
    ]);
  });

  it('offer only the new-tag entry with the trimmed text when nothing matches', () => {
    expect(suggestionsFor([tag('foobar')], [], '  my bar  ')).toEqual([
      { kind: 'new', value: NEW_TAG_VALUE, text: 'my bar' },
    ]);
  });

  it('offer no new-tag entry while any tag matches, even without an exact match', () => {
    expect(suggestionsFor([tag('prod-eu')], [], 'prod')).toEqual([{ kind: 'item', item: tag('prod-eu') }]);
  });

  it('offer the new-tag entry for a selected tag when no other tag matches', () => {
    expect(suggestionsFor([tag('prod'), tag('dev')], ['prod'], 'prod')).toEqual([
      { kind: 'new', value: NEW_TAG_VALUE, text: 'prod' },
    ]);
  });

  it('match on the shown name rather than the id', () => {
    const items = [{ id: 'x1', name: 'Europe' }];
    expect(suggestionsFor(items, [], 'eur')).toEqual([{ kind: 'item', item: items[0] }]);
  });
});
