// State shared between the connection list and the command palette; lives as long as the page.
import { SvelteSet } from 'svelte/reactivity';
import type { Record } from './types';

export class ConnectionStoreState {
  /** Records of the last list refresh, in the order `list` returned them. Replaced, never edited. */
  records = $state.raw<Record[]>([]);
  /** Keys of the folders that are open in the connection list. */
  expandedFolders = new SvelteSet<string>();

  toggleFolder(key: string): void {
    if (this.expandedFolders.has(key)) this.expandedFolders.delete(key);
    else this.expandedFolders.add(key);
  }
}

export const connectionStore = new ConnectionStoreState();
