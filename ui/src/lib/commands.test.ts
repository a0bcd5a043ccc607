import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import * as commands from './commands';
import type { ZezodovBridge } from './bridge';

type Call = { cmd: string; args: object | undefined };

let calls: Call[];
let answer: (cmd: string) => Promise<unknown>;

beforeEach(() => {
  calls = [];
  answer = () => Promise.resolve(null);
  const bridge: ZezodovBridge = {
    invoke(cmd: string, args?: object) {
      calls.push({ cmd, args });
      return answer(cmd);
    },
    listen() {
      return Promise.resolve(() => {});
    },
  };
  (globalThis as { window?: unknown }).window = { __ZEZODOV__: bridge };
});

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe('the command wrappers', () => {
  const record = { id: 'r1', tags: [], conn: null, source: null };
  const cases: [string, () => Promise<unknown>, string, object | undefined][] = [
    [
      'list sends its selector under "selector"',
      () => commands.listRecords(commands.selectAll()),
      'list',
      { selector: { all: true, ids: [], tags: [] } },
    ],
    [
      'delete of one record names only its id',
      () => commands.deleteRecords(commands.selectIds(['a'])),
      'delete',
      { selector: { all: false, ids: ['a'], tags: [] } },
    ],
    [
      'delete of a tag group names only the tag',
      () => commands.deleteRecords(commands.selectTags(['t'])),
      'delete',
      { selector: { all: false, ids: [], tags: ['t'] } },
    ],
    ['upsert sends the record under "record"', () => commands.upsertRecord(record), 'upsert', { record }],
    ['get_tags sends no argument', () => commands.getTags(), 'get_tags', undefined],
    [
      'fetch_routes sends its request under "request"',
      () => commands.fetchRoutes({ halvenUrl: 'x' }),
      'fetch_routes',
      { request: { halvenUrl: 'x' } },
    ],
    [
      'export without a request sends everything in format 2 with tags kept',
      () => commands.exportRecords(),
      'export',
      { exportRequest: { format: 2, removeTags: false, selector: { all: true, ids: [], tags: [] } } },
    ],
    ['import sends no argument', () => commands.importRecords(), 'import', undefined],
    [
      'update sends its request under "updateRequest"',
      () => commands.updateListeners({ connected: true, connectionIds: ['a', 'b'] }),
      'update',
      { updateRequest: { connected: true, connectionIds: ['a', 'b'] } },
    ],
    [
      'get_status sends its selector under "selector"',
      () => commands.getStatus(commands.selectAll()),
      'get_status',
      { selector: { all: true, ids: [], tags: [] } },
    ],
    [
      'start_status_updates sends the connection id',
      () => commands.startStatusUpdates('c1'),
      'start_status_updates',
      { connectionId: 'c1' },
    ],
    ['wait_for_backend sends no argument', () => commands.waitForBackend(), 'wait_for_backend', undefined],
  ];
  it.each(cases)('%s', async (_name, call, cmd, args) => {
    await call();
    expect(calls).toEqual([{ cmd, args }]);
  });
});

describe('a cancelled file dialog', () => {
  it.each([
    ['export', () => commands.exportRecords()],
    ['import', () => commands.importRecords()],
  ])('is the result of %s, not a failure', async (_name, call) => {
    answer = () => Promise.reject('User canceled file selection');
    await expect(call()).resolves.toBe('User canceled file selection');
  });

  it.each([
    ['export', () => commands.exportRecords()],
    ['import', () => commands.importRecords()],
    ['list', () => commands.listRecords(commands.selectAll())],
  ])('leaves every other failure of %s unchanged', async (_name, call) => {
    answer = () => Promise.reject('gRPC call failed: boom');
    await expect(call()).rejects.toBe('gRPC call failed: boom');
  });
});

describe('onStatusUpdate', () => {
  it('hands the callback the payload of each status_update event', async () => {
    let handler: ((e: { event: string; id: number; payload: unknown }) => void) | undefined;
    let subscribed = '';
    const stop = () => {};
    (globalThis as { window?: { __ZEZODOV__: ZezodovBridge } }).window!.__ZEZODOV__.listen = (event, h) => {
      subscribed = event;
      handler = h;
      return Promise.resolve(stop);
    };
    const seen: unknown[] = [];
    const unlisten = await commands.onStatusUpdate((u) => seen.push(u));
    const payload = { id: 'c1', peerAddr: null, status: 3, lastError: null, authUrl: null, ts: null };
    handler!({ event: 'status_update', id: 7, payload });
    expect(subscribed).toBe('status_update');
    expect(seen).toEqual([payload]);
    expect(unlisten).toBe(stop);
  });
});

describe('without the shell', () => {
  it('rejects calls with a plain string', async () => {
    delete (globalThis as { window?: unknown }).window;
    await expect(commands.getTags()).rejects.toBe('Native bridge unavailable');
  });
});
