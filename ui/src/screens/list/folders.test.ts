import { describe, expect, it } from 'vitest';
import { buildFolders, folderCount, mergeStatus, statusLabel, type StatusMap } from './folders';
import type { Record } from '../../lib/types';
import { storedRecord } from '../../lib/test-records';

const rec = (id: string | null, tags: string[], name: string | null = null): Record => storedRecord(id, { name }, tags);

const shape = (tags: string[], records: Record[]) =>
  buildFolders(tags, records).map((f) => [f.name, f.kind, f.children.map((r) => r.id)]);

describe('buildFolders', () => {
  it('orders tag folders as get_tags does, then Untagged, then All Connections', () => {
    const records = [rec('1', ['A']), rec('2', ['A', 'B']), rec('3', [])];
    expect(shape(['B', 'A'], records)).toEqual([
      ['B', 'tag', ['2']],
      ['A', 'tag', ['1', '2']],
      ['Untagged', 'untagged', ['3']],
      ['All Connections', 'all', ['1', '2', '3']],
    ]);
  });

  it.each([
    ['gives no folder at all without records', ['A'], [], []],
    [
      'gives no folder to a tag that no record carries',
      ['Z', 'A'],
      [rec('1', ['A'])],
      [
        ['A', 'tag', ['1']],
        ['All Connections', 'all', ['1']],
      ],
    ],
    [
      'leaves out Untagged when every record has a tag',
      ['A'],
      [rec('1', ['A'])],
      [
        ['A', 'tag', ['1']],
        ['All Connections', 'all', ['1']],
      ],
    ],
    [
      'shows a record with an unreported tag only under All Connections',
      ['A'],
      [rec('1', ['Q'])],
      [['All Connections', 'all', ['1']]],
    ],
    [
      'lists a record that repeats a tag once in that folder',
      ['A'],
      [rec('1', ['A', 'A'])],
      [
        ['A', 'tag', ['1']],
        ['All Connections', 'all', ['1']],
      ],
    ],
    [
      'gives a tag reported twice one folder',
      ['A', 'A'],
      [rec('1', ['A'])],
      [
        ['A', 'tag', ['1']],
        ['All Connections', 'all', ['1']],
      ],
    ],
  ] as const)('%s', (_name, tags, records, expected) => {
    expect(shape([...tags], [...records])).toEqual(expected);
  });

  it('keeps tags named like the fixed folders apart from them', () => {
    const folders = buildFolders(
      ['Untagged', 'All Connections'],
      [rec('1', ['Untagged', 'All Connections']), rec('2', [])],
    );
    expect(folders.map((f) => [f.name, f.kind])).toEqual([
      ['Untagged', 'tag'],
      ['All Connections', 'tag'],
      ['Untagged', 'untagged'],
      ['All Connections', 'all'],
    ]);
    expect(new Set(folders.map((f) => f.key)).size).toBe(folders.length);
  });

  it.each([
    ['its name', rec('1', [], 'web'), 'web'],
    ['its id when the name is empty', rec('1', [], ''), '1'],
    ['its id when the name is null', rec('1', [], null), '1'],
    ['nothing without a name or an id', rec(null, [], null), ''],
  ])('names a row after %s', (_name, record, expected) => {
    expect(buildFolders([], [record])[0].children[0].name).toBe(expected);
  });
});

describe('status cells', () => {
  const status: StatusMap = {
    a: { listening: true, listen_addr: '127.0.0.1:8080', last_error: null },
    b: { listening: true, listen_addr: '', last_error: null },
    c: { listening: false, listen_addr: null, last_error: 'refused' },
    d: { listening: true, listen_addr: null, last_error: null },
  };

  it.each([
    ['a', '127.0.0.1:8080'],
    ['b', 'Listening'],
    ['c', 'Inactive'],
    ['d', 'Listening'],
    ['missing', 'Inactive'],
  ])('shows %s as %s', (id, label) => {
    expect(statusLabel(status, id)).toBe(label);
  });

  it('counts only the rows whose entry listens', () => {
    const [all] = buildFolders(
      [],
      ['a', 'b', 'c', 'missing'].map((id) => rec(id, [])),
    );
    expect(folderCount(status, all)).toBe('2 of 4');
  });

  it('merges an update reply over the map, keeping the other entries', () => {
    const merged = mergeStatus(status, { c: { listening: true, listen_addr: 'x:1', last_error: null } });
    expect(merged.c.listen_addr).toBe('x:1');
    expect(merged.a).toBe(status.a);
    expect(status.c.listening).toBe(false);
  });
});
