import { describe, expect, it } from 'vitest';
import type { ConnectionStatusUpdate } from '../../lib/types';
import type { LogEntry } from '../../lib/status-format';
import { LiveLog, type LiveLogCommands } from './live-log';

/** Subscriptions that resolve only when the test says so, and a record of what was done. */
function fakeLog() {
  const events: string[] = [];
  const pending: (() => void)[] = [];
  const callbacks = new Set<(u: ConnectionStatusUpdate) => void>();
  const commands: LiveLogCommands = {
    onStatusUpdate(callback) {
      events.push('subscribe');
      return new Promise((resolve) =>
        pending.push(() => {
          callbacks.add(callback);
          resolve(() => {
            events.push('unsubscribe');
            callbacks.delete(callback);
          });
        }),
      );
    },
    async startStatusUpdates(id) {
      events.push(`start ${id}`);
    },
  };
  let shown: LogEntry[] = [];
  const log = new LiveLog(commands, (entries) => (shown = entries));
  const settle = async () => {
    while (pending.length) pending.shift()!();
    await new Promise((r) => setTimeout(r, 0));
  };
  const emit = (u: Partial<ConnectionStatusUpdate>) => {
    for (const cb of [...callbacks])
      cb({ id: 'a', peerAddr: null, status: 5, lastError: null, authUrl: null, ts: null, ...u });
  };
  return { log, events, settle, emit, shown: () => shown.map((e) => [e.message, e.ts]) };
}

describe('the live log', () => {
  it('subscribes before it starts the stream and ends the subscription when the id changes', async () => {
    const f = fakeLog();
    void f.log.follow('a');
    await f.settle();
    void f.log.follow('b');
    await f.settle();
    expect(f.events).toEqual(['subscribe', 'start a', 'unsubscribe', 'subscribe', 'start b']);
  });

  it('drops a subscription that is set up only after the id has changed', async () => {
    const f = fakeLog();
    void f.log.follow('a');
    void f.log.follow('b'); // 'a' is still being set up
    await f.settle();
    expect(f.events).toEqual(['subscribe', 'subscribe', 'unsubscribe', 'start b']);
    f.emit({ id: 'b', ts: '2026-01-01T00:00:00Z' });
    expect(f.shown()).toEqual([['Listening for new connections', '2026-01-01T00:00:00Z']]);
  });

  it('ends a subscription that is still being set up when closed', async () => {
    const f = fakeLog();
    void f.log.follow('a');
    f.log.close();
    await f.settle();
    expect(f.events).toEqual(['subscribe', 'unsubscribe']);
  });

  it('keeps only its own connection and each timestamp once, an absent one included', async () => {
    const f = fakeLog();
    void f.log.follow('a');
    await f.settle();
    f.emit({ ts: 't1', status: 3 });
    f.emit({ ts: 't1', status: 9, lastError: 'other text' });
    f.emit({ id: 'b', ts: 't2' });
    f.emit({ ts: null, status: 1 });
    f.emit({ ts: null, status: 4 });
    f.emit({ ts: 't3', status: 9, lastError: 'refused' });
    expect(f.shown()).toEqual([
      ['Connected to HALVEN', 't1'],
      ['Connecting to HALVEN...', null],
      [': refused', 't3'],
    ]);
  });

  it('follows nothing for an empty id and starts again empty for a new one', async () => {
    const f = fakeLog();
    void f.log.follow('a');
    await f.settle();
    f.emit({ ts: 't1' });
    void f.log.follow('');
    await f.settle();
    expect(f.shown()).toEqual([]);
    expect(f.events).toEqual(['subscribe', 'start a', 'unsubscribe']);
  });
});
