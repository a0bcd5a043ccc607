// One connection's view: its details, its listener state, the actions on it and its live status
// log. Moving to another connection's view keeps the state and starts over for the new id; what
// earlier work for the previous id brings back is dropped.
import {
  deleteRecords,
  getStatus,
  listRecords,
  onStatusUpdate,
  selectIds,
  startStatusUpdates,
  updateListeners,
} from '../../lib/commands';
import { exporting, exportSelection } from '../../lib/export-helpers';
import { actionKeys, inFlight } from '../../lib/in-flight.svelte';
import type { LogEntry } from '../../lib/status-format';
import { showError, showSuccess } from '../../lib/toasts';
import { Protocol, type Connection } from '../../lib/types';
import { LiveLog } from './live-log';

function protocolName(value: unknown): string {
  return typeof value === 'number' && value in Protocol && Number.isInteger(value) ? Protocol[value] : '';
}

function isListening(listeners: { [id: string]: { listening: boolean } } | undefined, id: string) {
  return listeners?.[id]?.listening === true;
}

export class ConnectionViewState {
  conn = $state<Connection | null>(null);
  tags = $state<string[]>([]);
  listening = $state(false);
  logs = $state.raw<LogEntry[]>([]);

  readonly name = $derived(this.conn?.name ?? '');
  readonly rows = $derived([
    { label: 'Destination URL', value: this.conn?.remoteAddr ?? '' },
    { label: 'Listener Address', value: this.conn?.listenAddr ?? '' },
    { label: 'Protocol', value: protocolName(this.conn?.protocol) },
  ]);

  /** The id of the connection shown, as the route has it now. */
  readonly connectionId: string;

  #liveLog = new LiveLog({ onStatusUpdate, startStatusUpdates }, (entries) => (this.logs = entries));
  // Bumped by every load, by showing no id and by closing; a load of an older generation is dropped.
  #loadGeneration = 0;

  /** `connectionId` reads the id of the route, empty when it has none; reactive. */
  constructor(connectionId: () => string) {
    // Derived, so that new route parameters with the same id do not start the view over.
    this.connectionId = $derived(connectionId());
  }

  /** Follows the live log of `id` and loads its record and status; nothing is loaded for ''. */
  show(id: string): void {
    void this.#liveLog.follow(id);
    if (id !== '') void this.#load(id);
    else this.#loadGeneration++;
  }

  /** Drops the load under way and ends the live log, for when the view goes. */
  close(): void {
    this.#loadGeneration++;
    this.#liveLog.close();
  }

  async #load(id: string) {
    const generation = ++this.#loadGeneration;
    const current = () => generation === this.#loadGeneration;
    try {
      const [record] = await listRecords(selectIds([id]));
      if (!current()) return;
      if (!record) throw new Error('no record');
      this.tags = record.tags ?? [];
      this.conn = record.conn;
      const status = await getStatus(selectIds([id]));
      if (!current()) return;
      this.listening = isListening(status?.listeners, id);
    } catch {
      if (current()) showError('Error loading connection details');
    }
  }

  // The switch and the delete share their guards with the list's controls for the same
  // connection: a second one is ignored while one runs, from here or from there.

  /** Whether the connection's listener is being switched; reactive. */
  get switching(): boolean {
    return inFlight.has(actionKeys.listen(this.connectionId));
  }

  /** Whether the connection is being deleted; reactive. */
  get deleting(): boolean {
    return inFlight.has(actionKeys.delete(this.connectionId));
  }

  toggle(): Promise<boolean> {
    const id = this.connectionId;
    return inFlight.run(actionKeys.listen(id), async () => {
      const target = !this.listening;
      const shownName = this.name;
      try {
        const reply = await updateListeners({ connected: target, connectionIds: [id] });
        if (id === this.connectionId) this.listening = isListening(reply?.listeners, id);
        showSuccess(`${target ? 'Connected to' : 'Disconnected'} tunnel ${shownName}`);
      } catch {
        showError(`Error while ${target ? '' : 'dis'}connecting tunnel ${shownName}`);
      }
    });
  }

  remove(): Promise<boolean> {
    const id = this.connectionId;
    return inFlight.run(actionKeys.delete(id), async () => {
      const shownName = this.name;
      try {
        await deleteRecords(selectIds([id]));
        showSuccess(`Deleted Connection ${shownName}`);
        window.location.hash = '#/';
      } catch {
        showError(`An error occurred deleting Connection: ${shownName}`);
      }
    });
  }

  /** Whether an export runs, of this connection or any other; reactive. */
  get exporting(): boolean {
    return exporting();
  }

  export(): Promise<void> {
    return exportSelection({ ids: [this.connectionId] });
  }
}
