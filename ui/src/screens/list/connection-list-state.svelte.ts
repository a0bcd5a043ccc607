import {
  deleteRecords,
  getStatus,
  getTags,
  importRecords,
  listRecords,
  selectAll,
  selectIds,
  selectTags,
  updateListeners,
} from '../../lib/commands';
import { connectionStore } from '../../lib/connection-store.svelte';
import { confirmDialog } from '../../lib/dialogs';
import { actionKeys, inFlight } from '../../lib/in-flight.svelte';
import { showError, showSuccess } from '../../lib/toasts';
import { buildFolders, mergeStatus, type Folder, type Row, type StatusMap } from './folders';

export class ConnectionListState {
  folders = $state.raw<Folder[]>([]);
  status = $state.raw<StatusMap>({});

  /**
   * Reloads tags, records and listener status. Overlapping refreshes are not queued: the one that
   * finishes last decides what is shown. On failure the table keeps what it showed before.
   */
  async refresh(): Promise<void> {
    try {
      const tags = await getTags();
      const records = await listRecords(selectAll());
      connectionStore.records = records;
      if (records.length === 0) {
        this.folders = [];
        return;
      }
      const folders = buildFolders(tags, records);
      const reply = await getStatus(selectAll());
      this.status = reply.listeners ?? {};
      this.folders = folders;
    } catch {
      showError('Unable to load connections');
    }
  }

  // Each action below is ignored while the same one (same action, same target) still runs; the
  // refresh that follows a delete or an import is part of it, so its control stays busy until
  // the table shows the outcome.

  private setListening(key: string, ids: string[], connected: boolean, what: string, label: string) {
    return inFlight.run(key, async () => {
      try {
        const reply = await updateListeners({ connected, connectionIds: ids });
        this.status = mergeStatus(this.status, reply.listeners ?? {});
        showSuccess(`${connected ? 'Connected to' : 'Disconnected'} ${what} ${label}`);
      } catch {
        showError(`Error while ${connected ? '' : 'dis'}connecting ${what} ${label}`);
      }
    });
  }

  setRowListening(row: Row, connected: boolean): Promise<boolean> {
    return this.setListening(actionKeys.listen(row.id), [row.id], connected, 'tunnel', row.name);
  }

  setFolderListening(folder: Folder, connected: boolean): Promise<boolean> {
    return this.setListening(
      actionKeys.listenGroup(folder.name),
      folder.children.map((r) => r.id),
      connected,
      'tunnel group',
      folder.name,
    );
  }

  deleteTag(tag: string): Promise<boolean> {
    // The confirmation is part of it, so a second click cannot ask again behind the first.
    return inFlight.run(actionKeys.deleteGroup(tag), async () => {
      const confirmed = await confirmDialog(
        `All connections with tag ${tag} will be deleted.`,
        'Delete Connections?',
        'warning',
      );
      if (!confirmed || tag === '') return;
      try {
        await deleteRecords(selectTags([tag]));
      } catch {
        showError(`An error occurred deleting Connection Group: ${tag}`);
        return;
      }
      showSuccess(`Deleted Connection Group ${tag}`);
      await this.refresh();
    });
  }

  deleteRow(row: Row): Promise<boolean> {
    return inFlight.run(actionKeys.delete(row.id), async () => {
      try {
        await deleteRecords(selectIds([row.id]));
      } catch {
        showError(`An error occurred deleting Connection: ${row.name}`);
        return;
      }
      showSuccess(`Deleted Connection ${row.name}`);
      await this.refresh();
    });
  }

  importAll(): Promise<boolean> {
    return inFlight.run(actionKeys.import, async () => {
      let text: string;
      try {
        text = await importRecords();
      } catch (e) {
        showError(`Unable to import: ${typeof e === 'string' ? e : e instanceof Error ? e.message : 'unknown'}`);
        return;
      }
      showSuccess(text);
      await this.refresh();
    });
  }

  // Whether each action runs, for the controls that start it; reactive.

  switchingRow(row: Row): boolean {
    return inFlight.has(actionKeys.listen(row.id));
  }

  switchingFolder(folder: Folder): boolean {
    return inFlight.has(actionKeys.listenGroup(folder.name));
  }

  deletingRow(row: Row): boolean {
    return inFlight.has(actionKeys.delete(row.id));
  }

  deletingTag(tag: string): boolean {
    return inFlight.has(actionKeys.deleteGroup(tag));
  }

  importing(): boolean {
    return inFlight.has(actionKeys.import);
  }
}
