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

  private async setListening(ids: string[], connected: boolean, what: string, label: string) {
    try {
      const reply = await updateListeners({ connected, connectionIds: ids });
      this.status = mergeStatus(this.status, reply.listeners ?? {});
      showSuccess(`${connected ? 'Connected to' : 'Disconnected'} ${what} ${label}`);
    } catch {
      showError(`Error while ${connected ? '' : 'dis'}connecting ${what} ${label}`);
    }
  }

  setRowListening(row: Row, connected: boolean): Promise<void> {
    return this.setListening([row.id], connected, 'tunnel', row.name);
  }

  setFolderListening(folder: Folder, connected: boolean): Promise<void> {
    return this.setListening(
      folder.children.map((r) => r.id),
      connected,
      'tunnel group',
      folder.name,
    );
  }

  async deleteTag(tag: string): Promise<void> {
    const confirmed = await confirmDialog(`All connections with tag ${tag} will be deleted.`, 'Delete Connections?', 'warning');
    if (!confirmed || tag === '') return;
    try {
      await deleteRecords(selectTags([tag]));
    } catch {
      showError(`An error occurred deleting Connection Group: ${tag}`);
      return;
    }
    showSuccess(`Deleted Connection Group ${tag}`);
    await this.refresh();
  }

  async deleteRow(row: Row): Promise<void> {
    try {
      await deleteRecords(selectIds([row.id]));
    } catch {
      showError(`An error occurred deleting Connection: ${row.name}`);
      return;
    }
    showSuccess(`Deleted Connection ${row.name}`);
    await this.refresh();
  }

  async importAll(): Promise<void> {
    let text: string;
    try {
      text = await importRecords();
    } catch (e) {
      showError(`Unable to import: ${typeof e === 'string' ? e : e instanceof Error ? e.message : 'unknown'}`);
      return;
    }
    showSuccess(text);
    await this.refresh();
  }
}
