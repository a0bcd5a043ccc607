import { describe, expect, it } from 'vitest';
import { deepDefaults, deepEqual } from './deep';
import { absentMembers } from '../../lib/test-records';
import type { PortalRoute, Record as StoredRecord, Selector } from '../../lib/types';
import { routeToRecord, syncRoutes, type RouteRecord, type SyncCommands } from './route-sync';

const route = (over: Partial<PortalRoute>): PortalRoute => ({
  id: 'r1',
  name: 'ssh',
  type: 'tcp',
  from: 'tcp+ssh://box.example:2222/',
  description: '',
  connectCommand: null,
  logoUrl: '',
  ...over,
});

describe('routeToRecord', () => {
  it.each<[string, string, string, string | undefined]>([
    // [case, from, remoteAddr, halvenUrl]
    [
      'a tcp+ URL with the root path gives its host and port',
      'tcp+https://gw.example:8443/',
      'gw.example:8443',
      undefined,
    ],
    ['the default port of a special scheme is left out', 'tcp+https://gw.example:443/', 'gw.example', undefined],
    ['a leading udp+ is removed', 'udp+ssh://box:53/', 'box:53', undefined],
    [
      'a longer path gives the path and the whole URL',
      'tcp+https://gw.example/db.internal:5432',
      'db.internal:5432',
      'https://gw.example/db.internal:5432',
    ],
    ['the first tcp+ is removed wherever it stands', 'https://gw.example/tcp+x', 'x', 'https://gw.example/x'],
    ['udp+ not at the start is kept', 'https://gw.example/udp+x', 'udp+x', 'https://gw.example/udp+x'],
    ['a non-special scheme without a path has an empty remote address', 'tcp+ssh://host:22', '', 'ssh://host:22'],
    ['the path is taken as the URL Standard serialises it', 'tcp+https://gw/a b', 'a%20b', 'https://gw/a%20b'],
  ])('%s', (_, from, remoteAddr, halvenUrl) => {
    const record = routeToRecord({ tags: [] }, route({ from }));
    expect(record.conn?.remoteAddr).toBe(remoteAddr);
    expect(record.conn?.halvenUrl).toBe(halvenUrl);
    expect('halvenUrl' in (record.conn ?? {})).toBe(halvenUrl !== undefined);
  });

  it('builds the source, name, protocol and a copy of the selected tags', () => {
    const defaults = { tags: ['x', 'y'] };
    const record = routeToRecord(defaults, route({ id: '42', name: 'dns', type: 'udp', from: 'udp+dns://ns:53/' }));
    expect(record).toEqual({
      source: 'portal-route-42',
      conn: { name: 'dns', protocol: 2, remoteAddr: 'ns:53' },
      tags: ['x', 'y'],
    });
    expect(record.tags).not.toBe(defaults.tags);
  });

  it.each(['UDP', 'tcp', 'http', ''])('gives type %j the TCP protocol', (type) => {
    expect(routeToRecord({ tags: [] }, route({ type })).conn?.protocol).toBe(1);
  });

  it.each(['box example:22', 'tcp+', 'udp+//box:22/'])('refuses the address %j, which is no absolute URL', (from) => {
    expect(() => routeToRecord({ tags: [] }, route({ from }))).toThrow();
  });
});

describe('deep defaults and deep equality', () => {
  it('fill only undefined values, copy null, and merge lists by position', () => {
    const source = { a: null, b: 2, c: { d: 1, e: [1] }, tags: ['s1', 's2', 's3'] };
    const target: Record<string, unknown> = { a: undefined, b: null, c: { d: 5 }, tags: ['x'] };
    const out = deepDefaults(target, source);
    expect(out).toBe(target);
    expect(out).toEqual({ a: null, b: null, c: { d: 5, e: [1] }, tags: ['x', 's2', 's3'] });
    expect((out.c as { e: number[] }).e).not.toBe(source.c.e);
  });

  it.each<[string, unknown, unknown, boolean]>([
    ['null and undefined differ', { a: null }, { a: undefined }, false],
    ['a key holding undefined counts', { a: undefined }, {}, false],
    ['key order does not matter', { a: 1, b: [1, { c: 'x' }] }, { b: [1, { c: 'x' }], a: 1 }, true],
    ['lists of different length differ', [1, 2], [1, 2, 3], false],
    ['a list is not an object', [], {}, false],
    ['a number is not its text', 1, '1', false],
  ])('%s', (_, a, b, equal) => {
    expect(deepEqual(a, b)).toBe(equal);
    expect(deepEqual(b, a)).toBe(equal);
  });
});

type Call = [string, unknown];

/** A command layer backed by an in-memory store that records every call it gets. */
function fakeCommands(initial: RouteRecord[], failOnCall?: (call: Call, index: number) => boolean) {
  let store = structuredClone(initial) as StoredRecord[];
  let next = 100;
  const calls: Call[] = [];
  const record = (call: Call) => {
    calls.push(call);
    if (failOnCall?.(call, calls.length - 1)) throw 'gRPC call failed: unavailable';
  };
  const commands: SyncCommands = {
    async listRecords(selector: Selector) {
      record(['list', structuredClone(selector)]);
      return structuredClone(store);
    },
    async deleteRecords(selector: Selector) {
      record(['delete', structuredClone(selector)]);
      store = store.filter((r) => !selector.ids.includes(r.id as string));
      return {};
    },
    async upsertRecord(rec: RouteRecord) {
      record(['upsert', structuredClone(rec)]);
      // The API process answers every absent optional member as null.
      const saved = {
        id: rec.id ?? `id-${next++}`,
        tags: rec.tags ?? [],
        source: rec.source ?? null,
        conn: { ...absentMembers, ...rec.conn },
      } as StoredRecord;
      const at = store.findIndex((r) => r.id === saved.id);
      if (at === -1) store.push(saved);
      else store[at] = saved;
      return saved;
    },
  };
  return { commands, calls, store: () => store };
}

const ALL = { all: true, ids: [], tags: [] };
const storedRoute = (id: string, source: string, over: Partial<RouteRecord> = {}): RouteRecord => ({
  id,
  tags: [],
  source,
  conn: {
    name: 'old',
    protocol: 1,
    remoteAddr: 'old:1',
    listenAddr: ':2202',
    halvenUrl: null,
    clientCert: null,
    clientCertFromStore: null,
    autostart: true,
    tlsOptions: { disableTlsVerification: true },
  },
  ...over,
});
const manual: RouteRecord = storedRoute('m1', '', { source: null });

describe('syncRoutes', () => {
  const routes = [
    route({ id: 'a', name: 'alpha', from: 'tcp+ssh://a.example:22/' }),
    route({ id: 'b', name: 'beta', type: 'udp', from: 'udp+https://gw.example/b.internal:53' }),
    route({ id: 'w', name: 'web only', type: 'http', from: 'https://w.example/' }),
  ];

  it('saves new routes, then sends nothing when the same gateway is loaded again unchanged', async () => {
    const fake = fakeCommands([manual]);
    const first = await syncRoutes({ tags: [] }, routes, fake.commands);
    expect(fake.calls).toEqual([
      ['list', ALL],
      [
        'upsert',
        { source: 'portal-route-a', conn: { name: 'alpha', protocol: 1, remoteAddr: 'a.example:22' }, tags: [] },
      ],
      [
        'upsert',
        {
          source: 'portal-route-b',
          conn: {
            name: 'beta',
            protocol: 2,
            remoteAddr: 'b.internal:53',
            halvenUrl: 'https://gw.example/b.internal:53',
          },
          tags: [],
        },
      ],
      ['list', ALL],
    ]);
    expect(first.map((r) => r.id)).toEqual(['m1', 'id-100', 'id-101']);

    fake.calls.length = 0;
    const second = await syncRoutes({ tags: [] }, routes, fake.commands);
    expect(fake.calls).toEqual([
      ['list', ALL],
      ['list', ALL],
    ]);
    expect(second).toEqual(first);
  });

  it('keeps what the gateway does not give and takes the rest from the route', async () => {
    const fake = fakeCommands([storedRoute('s1', 'portal-route-a', { tags: ['a', 'b'] })]);
    await syncRoutes({ tags: ['x'] }, [routes[0]], fake.commands);
    expect(fake.calls[1]).toEqual([
      'upsert',
      {
        id: 's1',
        source: 'portal-route-a',
        tags: ['x', 'b'],
        conn: {
          name: 'alpha',
          protocol: 1,
          remoteAddr: 'a.example:22',
          listenAddr: ':2202',
          halvenUrl: null,
          clientCert: null,
          clientCertFromStore: null,
          autostart: true,
          tlsOptions: { disableTlsVerification: true },
        },
      },
    ]);
    expect(fake.calls).toHaveLength(3);
  });

  it('sends nothing for an unchanged route whose stored tags begin with the selected ones', async () => {
    const fake = fakeCommands([manual]);
    await syncRoutes({ tags: ['x', 'y'] }, routes, fake.commands);
    fake.calls.length = 0;
    await syncRoutes({ tags: ['x'] }, routes, fake.commands);
    expect(fake.calls.map((c) => c[0])).toEqual(['list', 'list']);
  });

  it('deletes every stored route record when the gateway offers no TCP or UDP route', async () => {
    const fake = fakeCommands([storedRoute('s1', 'portal-route-a'), manual, storedRoute('s2', 'portal-route-old')]);
    const after = await syncRoutes({ tags: [] }, [routes[2], route({ id: 'u', type: 'UDP' })], fake.commands);
    expect(fake.calls).toEqual([
      ['list', ALL],
      ['delete', { ids: ['s1'], all: false, tags: [] }],
      ['delete', { ids: ['s2'], all: false, tags: [] }],
      ['list', ALL],
    ]);
    expect(after.map((r) => r.id)).toEqual(['m1']);
  });

  it('makes one record of two routes with the same id, from the later route', async () => {
    const fake = fakeCommands([]);
    await syncRoutes(
      { tags: [] },
      [route({ id: 'd', name: 'first' }), route({ id: 'e', name: 'other' }), route({ id: 'd', name: 'second' })],
      fake.commands,
    );
    expect(fake.calls.filter((c) => c[0] === 'upsert').map((c) => (c[1] as RouteRecord).conn?.name)).toEqual([
      'second',
      'other',
    ]);
  });

  it('syncs against the last of several stored records with one source', async () => {
    const fake = fakeCommands([
      storedRoute('s1', 'portal-route-gone'),
      storedRoute('s2', 'portal-route-a'),
      storedRoute('s3', 'portal-route-gone'),
    ]);
    await syncRoutes({ tags: [] }, [routes[0]], fake.commands);
    expect(
      fake.calls
        .slice(1, -1)
        .map(([name, arg]) => [name, (arg as { ids?: string[]; id?: string }).ids ?? (arg as RouteRecord).id]),
    ).toEqual([
      ['delete', ['s3']],
      ['upsert', 's2'],
    ]);
  });

  it('changes nothing when one route address does not parse', async () => {
    const fake = fakeCommands([storedRoute('s1', 'portal-route-gone')]);
    await expect(
      syncRoutes({ tags: [] }, [routes[0], route({ id: 'bad', from: 'not a url' })], fake.commands),
    ).rejects.toThrow();
    expect(fake.calls).toEqual([['list', ALL]]);
  });

  it('stops at the third of five saves when it fails, keeping the first two', async () => {
    const five = ['1', '2', '3', '4', '5'].map((id) => route({ id, name: `r${id}`, from: `tcp+ssh://h${id}:22/` }));
    let saves = 0;
    const fake = fakeCommands([], ([name]) => name === 'upsert' && ++saves === 3);
    await expect(syncRoutes({ tags: [] }, five, fake.commands)).rejects.toBe('gRPC call failed: unavailable');
    expect(fake.calls.map(([name, arg]) => (name === 'upsert' ? (arg as RouteRecord).source : name))).toEqual([
      'list',
      'portal-route-1',
      'portal-route-2',
      'portal-route-3',
    ]);
    expect(fake.store().map((r) => r.source)).toEqual(['portal-route-1', 'portal-route-2']);
  });

  it('passes on a failing first list before anything else is sent', async () => {
    const fake = fakeCommands([], (_, index) => index === 0);
    await expect(syncRoutes({ tags: [] }, routes, fake.commands)).rejects.toBe('gRPC call failed: unavailable');
    expect(fake.calls).toHaveLength(1);
  });
});
