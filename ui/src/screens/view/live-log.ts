// The live status log of one connection. Status streams are never closed by the page, so an
// earlier view of the same connection may still be feeding updates: each timestamp is shown once,
// and updates of other connections are ignored.
import { formatStatusUpdate, type LogEntry } from '../../lib/status-format';
import type { ConnectionStatusUpdate } from '../../lib/types';

export interface LiveLogCommands {
  onStatusUpdate(callback: (update: ConnectionStatusUpdate) => void): Promise<() => void>;
  startStatusUpdates(connectionId: string): Promise<unknown>;
}

export class LiveLog {
  #commands: LiveLogCommands;
  #onChange: (entries: LogEntry[]) => void;
  #entries: LogEntry[] = [];
  #seen = new Set<string | null>();
  #stop: (() => void) | null = null;
  // Bumped by every restart; work begun for an older generation is dropped when it comes back.
  #generation = 0;

  constructor(commands: LiveLogCommands, onChange: (entries: LogEntry[]) => void) {
    this.#commands = commands;
    this.#onChange = onChange;
  }

  /** Ends the current subscription, empties the log, and follows `connectionId` when it is set. */
  async follow(connectionId: string): Promise<void> {
    const generation = ++this.#generation;
    this.#stop?.();
    this.#stop = null;
    this.#entries = [];
    this.#seen = new Set();
    this.#onChange(this.#entries);
    if (connectionId === '') return;

    let stop: () => void;
    try {
      stop = await this.#commands.onStatusUpdate((update) => {
        if (generation !== this.#generation) return;
        this.#receive(connectionId, update);
      });
    } catch {
      return;
    }
    if (generation !== this.#generation) {
      stop();
      return;
    }
    this.#stop = stop;
    // A stream that cannot be started is not reported; updates from an earlier stream still show.
    await this.#commands.startStatusUpdates(connectionId).catch(() => {});
  }

  /** Ends the subscription for good, also one that is still being set up. */
  close(): void {
    this.#generation++;
    this.#stop?.();
    this.#stop = null;
  }

  #receive(connectionId: string, update: ConnectionStatusUpdate) {
    if (update.id !== connectionId) return;
    const ts = update.ts ?? null;
    if (this.#seen.has(ts)) return;
    this.#seen.add(ts);
    this.#entries = [...this.#entries, formatStatusUpdate(update)];
    this.#onChange(this.#entries);
  }
}
