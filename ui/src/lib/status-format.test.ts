import { describe, expect, it } from 'vitest';
import { formatStatusUpdate } from './status-format';
import type { ConnectionStatusUpdate } from './types';

const update = (over: Partial<ConnectionStatusUpdate>): ConnectionStatusUpdate => ({
  id: 'c1',
  peerAddr: null,
  status: 3,
  lastError: null,
  authUrl: null,
  ts: null,
  ...over,
});

describe('formatStatusUpdate', () => {
  it.each([
    [1, 'Connecting to HALVEN...'],
    [2, 'Authentication required, web browser opened'],
    [3, 'Connected to HALVEN'],
    [4, 'Disconnected from HALVEN'],
    [5, 'Listening for new connections'],
    [6, 'Stop listening for new connections'],
    [0, ''],
    [7, ''],
    [-1, ''],
  ])('words status %i as "%s"', (status, text) => {
    expect(formatStatusUpdate(update({ status }))).toMatchObject({ message: text, status: 'info' });
  });

  it('appends the last error and marks the entry as an error', () => {
    expect(formatStatusUpdate(update({ status: 9, lastError: 'tls: bad certificate' }))).toMatchObject({
      message: ': tls: bad certificate',
      status: 'error',
    });
  });

  it('treats an empty last error as none', () => {
    expect(formatStatusUpdate(update({ status: 3, lastError: '' }))).toMatchObject({
      message: 'Connected to HALVEN',
      status: 'info',
    });
  });

  it('gives an empty date without a timestamp and keeps ts as received', () => {
    expect(formatStatusUpdate(update({}))).toMatchObject({ date: '', ts: null });
    const ts = '2024-03-01T10:00:00.000250Z';
    const entry = formatStatusUpdate(update({ ts }));
    expect(entry.ts).toBe(ts);
    expect(entry.date).toBe(new Date(Date.UTC(2024, 2, 1, 10, 0, 0)).toLocaleTimeString());
  });
});
