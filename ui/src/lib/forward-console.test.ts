import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { callerLocation, forwardConsole, logMessage } from './forward-console';

describe('logMessage', () => {
  const cyclic: { self?: unknown } = {};
  cyclic.self = cyclic;
  it.each([
    ['a string as it is', 'plain "text"', 'plain "text"'],
    ['an object as its JSON text', { a: 1, b: [true] }, '{"a":1,"b":[true]}'],
    ['a number as JSON', 42, '42'],
    ['null as JSON', null, 'null'],
    ['undefined as its name', undefined, 'undefined'],
    ['a cyclic object as its string form', cyclic, '[object Object]'],
  ])('sends %s', (_name, arg, text) => {
    expect(logMessage(arg)).toBe(text);
  });
});

describe('callerLocation', () => {
  it.each([
    [
      'a Chromium trace',
      'Error\n    at console.forwardedConsole (http://h/a.js:1:10)\n    at loadList (http://h/a.js:5:7)',
      'loadList (http://h/a.js:5:7)',
    ],
    [
      'a WebKit trace',
      'forwardedConsole@zezodov://localhost/a.js:1:10\nloadList@zezodov://localhost/a.js:5:7',
      'loadList@zezodov://localhost/a.js:5:7',
    ],
    [
      'a WebKit frame without a function name',
      'forwardedConsole@x.js:1:1\nzezodov://localhost/a.js:9:3',
      'zezodov://localhost/a.js:9:3',
    ],
    ['no trace', undefined, ''],
    ['a trace without the caller', 'Error\n    at console.forwardedConsole (x.js:1:1)', ''],
  ])('reads the caller from %s', (_name, stack, location) => {
    expect(callerLocation(stack)).toBe(location);
  });
});

describe('forwardConsole', () => {
  const methods = ['log', 'debug', 'info', 'warn', 'error'] as const;
  const saved = Object.fromEntries(methods.map((m) => [m, console[m]])) as {
    [m in (typeof methods)[number]]: (...a: unknown[]) => void;
  };
  let printed: [string, unknown[]][];
  let sent: { cmd: string; args: { level: number; message: string; location: string } }[];

  beforeEach(() => {
    printed = [];
    sent = [];
    for (const m of methods) console[m] = (...args: unknown[]) => printed.push([m, args]);
    forwardConsole({
      invoke: (cmd, args) => {
        sent.push({ cmd, args: args as never });
        return Promise.resolve(null);
      },
    });
  });

  afterEach(() => {
    for (const m of methods) console[m] = saved[m];
  });

  it.each([
    ['log', 1],
    ['debug', 2],
    ['info', 3],
    ['warn', 4],
    ['error', 5],
  ] as const)('sends console.%s at level %i', (method, level) => {
    console[method]('hello');
    expect(sent).toHaveLength(1);
    expect(sent[0].cmd).toBe('plugin:log|log');
    expect(sent[0].args).toMatchObject({ level, message: 'hello' });
    expect(typeof sent[0].args.location).toBe('string');
  });

  it('prints and sends only the first argument', () => {
    console.log('first', 'second');
    expect(printed).toEqual([['log', ['first']]]);
    expect(sent[0].args.message).toBe('first');
  });

  it('prints an object and sends its JSON text', () => {
    const obj = { id: 'c1' };
    console.warn(obj);
    expect(printed).toEqual([['warn', [obj]]]);
    expect(sent[0].args).toMatchObject({ level: 4, message: '{"id":"c1"}' });
  });

  it('names the calling function in the location', () => {
    function whereTheCallIs() {
      console.info('x');
    }
    whereTheCallIs();
    expect(sent[0].args.location).toContain('whereTheCallIs');
  });

  it('stays quiet when the log call fails', async () => {
    for (const m of methods) console[m] = (...args: unknown[]) => printed.push([m, args]);
    forwardConsole({ invoke: () => Promise.reject('Command plugin:log|log not found') });
    console.error('boom');
    await new Promise((r) => setTimeout(r, 0));
    expect(printed).toEqual([['error', ['boom']]]);
  });
});
