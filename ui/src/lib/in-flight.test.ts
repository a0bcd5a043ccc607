import { describe, expect, it } from 'vitest';
import { InFlightState } from './in-flight.svelte';

function deferred() {
  let resolve!: () => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<void>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('InFlightState', () => {
  it('refuses a second start under the same key until the first has settled', async () => {
    const guard = new InFlightState();
    const first = deferred();
    let started = 0;
    const work = () => {
      started++;
      return first.promise;
    };
    const running = guard.run('save', work);
    expect(guard.has('save')).toBe(true);
    expect(await guard.run('save', work)).toBe(false);
    expect(started).toBe(1);
    first.resolve();
    expect(await running).toBe(true);
    expect(guard.has('save')).toBe(false);
    expect(await guard.run('save', async () => void started++)).toBe(true);
    expect(started).toBe(2);
  });

  it('lets the key go when the work fails, and passes the failure on', async () => {
    const guard = new InFlightState();
    const failing = deferred();
    const running = guard.run('load', () => failing.promise);
    failing.reject('boom');
    await expect(running).rejects.toBe('boom');
    expect(guard.has('load')).toBe(false);
    expect(await guard.run('load', async () => {})).toBe(true);
  });

  it('keeps other keys free while one runs', async () => {
    const guard = new InFlightState();
    const first = deferred();
    const running = guard.run('a', () => first.promise);
    let ran = false;
    expect(await guard.run('b', async () => void (ran = true))).toBe(true);
    expect(ran).toBe(true);
    first.resolve();
    await running;
  });
});
