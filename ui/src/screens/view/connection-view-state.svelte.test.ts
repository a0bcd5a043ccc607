import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { ListenerStatusResponse, Record } from '../../lib/types';
import { storedRecord } from '../../lib/test-records';

// The commands answer when a test says so, so that the view's id can change while they run.
const pending = vi.hoisted(() => ({
  list: [] as { resolve: (records: unknown) => void; reject: (e: unknown) => void }[],
  update: [] as { resolve: (reply: unknown) => void }[],
}));

vi.mock('../../lib/commands', () => ({
  selectIds: (ids: string[]) => ({ all: false, ids, tags: [] }),
  listRecords: () => new Promise((resolve, reject) => pending.list.push({ resolve, reject })),
  getStatus: (): Promise<ListenerStatusResponse> => Promise.resolve({ listeners: {} }),
  updateListeners: () => new Promise((resolve) => pending.update.push({ resolve })),
  deleteRecords: () => Promise.resolve(),
  onStatusUpdate: () => Promise.resolve(() => {}),
  startStatusUpdates: () => Promise.resolve(),
}));

vi.mock('../../lib/toasts', () => ({ showError: vi.fn(), showSuccess: vi.fn() }));

const { ConnectionViewState } = await import('./connection-view-state.svelte');
const toasts = await import('../../lib/toasts');

const record = (id: string, name: string): Record => storedRecord(id, { name });
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

beforeEach(() => {
  pending.list = [];
  pending.update = [];
  vi.mocked(toasts.showError).mockClear();
  vi.mocked(toasts.showSuccess).mockClear();
});

describe('ConnectionViewState', () => {
  it('keeps the new connection off when a switch of the previous one answers after the id changed', async () => {
    let id = $state('r1');
    const view = new ConnectionViewState(() => id);
    view.show(id);
    pending.list[0].resolve([record('r1', 'alpha')]);
    await settle();
    const switching = view.toggle();
    await settle();
    id = 'r2';
    view.show(id);
    pending.list[1].resolve([record('r2', 'beta')]);
    await settle();
    pending.update[0].resolve({ listeners: { r1: { listening: true } } });
    expect(await switching).toBe(true);
    expect(view.name).toBe('beta');
    expect(view.listening).toBe(false);
    // The toast still names the connection that was switched.
    expect(toasts.showSuccess).toHaveBeenCalledWith('Connected to tunnel alpha');
  });

  it('says nothing about a load of the previous id that fails after the id changed, nor after closing', async () => {
    let id = $state('r1');
    const view = new ConnectionViewState(() => id);
    view.show(id);
    id = 'r2';
    view.show(id);
    pending.list[0].reject(new Error('gone'));
    await settle();
    expect(toasts.showError).not.toHaveBeenCalled();
    view.close();
    pending.list[1].resolve([]);
    await settle();
    expect(toasts.showError).not.toHaveBeenCalled();
    expect(view.name).toBe('');
  });

  it('reports a failed load of the id it shows', async () => {
    const view = new ConnectionViewState(() => 'r1');
    view.show('r1');
    pending.list[0].resolve([]);
    await settle();
    expect(toasts.showError).toHaveBeenCalledWith('Error loading connection details');
  });
});
