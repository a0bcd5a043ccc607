import type { ConnectionStatusUpdate } from './types';

export interface LogEntry {
  message: string;
  status: 'info' | 'error';
  /** Local time of day of `ts`; empty when the update carries no timestamp. */
  date: string;
  /** The update's timestamp exactly as received; tells log entries apart. */
  ts: string | null;
}

const STATUS_TEXT: { [status: number]: string } = {
  1: 'Connecting to HALVEN...',
  2: 'Authentication required, web browser opened',
  3: 'Connected to HALVEN',
  4: 'Disconnected from HALVEN',
  5: 'Listening for new connections',
  6: 'Stop listening for new connections',
};

export function statusText(status: number): string {
  return STATUS_TEXT[status] ?? '';
}

export function formatStatusUpdate(update: ConnectionStatusUpdate): LogEntry {
  const lastError = typeof update.lastError === 'string' ? update.lastError : '';
  const text = statusText(update.status);
  return {
    message: lastError ? `${text}: ${lastError}` : text,
    status: lastError ? 'error' : 'info',
    date: update.ts ? new Date(update.ts).toLocaleTimeString() : '',
    ts: update.ts,
  };
}
