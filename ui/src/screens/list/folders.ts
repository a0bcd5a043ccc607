import type { ListenerStatus, Record } from '../../lib/types';

export const UNTAGGED = 'Untagged';
export const ALL_CONNECTIONS = 'All Connections';

export type FolderKind = 'tag' | 'untagged' | 'all';

export interface Row {
  name: string;
  id: string;
  type: 'file';
}

export interface Folder {
  /**
   * Unique among the folders and the key kept in `expandedFolders`. A tag may itself be called
   * "Untagged" or "All Connections", so the key carries the kind as well as the name.
   */
  key: string;
  kind: FolderKind;
  name: string;
  type: 'folder';
  children: Row[];
}

export type StatusMap = { [connectionId: string]: ListenerStatus };

export function folderKey(kind: FolderKind, name: string): string {
  return kind === 'tag' ? `tag:${name}` : kind;
}

function toRow(record: Record): Row {
  const id = record.id ?? '';
  return { name: record.conn?.name || id, id, type: 'file' };
}

/**
 * One folder per tag in the order of `tags` (the core's order) that at least one record carries,
 * then "Untagged" when some record has no tag, then "All Connections". Rows keep the order of
 * `records`. A record whose tags the core did not report shows only under "All Connections".
 */
export function buildFolders(tags: string[], records: Record[]): Folder[] {
  if (records.length === 0) return [];
  const rows = records.map(toRow);
  const byTag = new Map<string, Row[]>();
  for (const tag of tags) if (!byTag.has(tag)) byTag.set(tag, []);
  const untagged: Row[] = [];
  records.forEach((record, i) => {
    const recordTags = record.tags ?? [];
    if (recordTags.length === 0) untagged.push(rows[i]);
    // A record that repeats a tag is still one row of that folder.
    for (const tag of new Set(recordTags)) byTag.get(tag)?.push(rows[i]);
  });
  const folders: Folder[] = [];
  for (const [tag, children] of byTag) {
    if (children.length > 0) folders.push(folder('tag', tag, children));
  }
  if (untagged.length > 0) folders.push(folder('untagged', UNTAGGED, untagged));
  folders.push(folder('all', ALL_CONNECTIONS, rows));
  return folders;
}

function folder(kind: FolderKind, name: string, children: Row[]): Folder {
  return { key: folderKey(kind, name), kind, name, type: 'folder', children };
}

export function isListening(status: StatusMap, id: string): boolean {
  return status[id]?.listening === true;
}

/** The status cell of a row: its listen address, else whether it listens. */
export function statusLabel(status: StatusMap, id: string): string {
  const entry = status[id];
  if (entry && typeof entry.listen_addr === 'string' && entry.listen_addr !== '') return entry.listen_addr;
  return entry?.listening === true ? 'Listening' : 'Inactive';
}

/** "<listening> of <rows>" for a folder's status cell. */
export function folderCount(status: StatusMap, folder: Folder): string {
  let listening = 0;
  for (const row of folder.children) if (isListening(status, row.id)) listening++;
  return `${listening} of ${folder.children.length}`;
}

/** Entries of an `update` reply replace those with the same id; the others stay. */
export function mergeStatus(status: StatusMap, reply: StatusMap): StatusMap {
  return { ...status, ...reply };
}
