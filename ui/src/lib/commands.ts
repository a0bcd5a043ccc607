// One wrapper per native command. Each takes the inner value and sends it under the key that the
// core reads; selectors always carry `all`, `ids` and `tags` because the core requires all three.
import { invoke, listen } from './bridge';
import type {
  ConnectionStatusUpdate,
  ExportRequest,
  FetchRoutesRequest,
  ListenerStatusResponse,
  PortalRoute,
  Record,
  Selector,
  UpdateRequest,
} from './types';

/** The failure text of a file dialog that the user closed; the page treats it as a result. */
export const USER_CANCELED = 'User canceled file selection';

export function selectAll(): Selector {
  return { all: true, ids: [], tags: [] };
}

export function selectIds(ids: string[]): Selector {
  return { all: false, ids, tags: [] };
}

export function selectTags(tags: string[]): Selector {
  return { all: false, ids: [], tags };
}

/** Everything, in the core's own file format, tags kept. */
export function defaultExportRequest(): ExportRequest {
  return { format: 2, removeTags: false, selector: selectAll() };
}

export function listRecords(selector: Selector): Promise<Record[]> {
  return invoke<Record[]>('list', { selector });
}

export function deleteRecords(selector: Selector): Promise<unknown> {
  return invoke('delete', { selector });
}

export function upsertRecord(record: Record): Promise<Record> {
  return invoke<Record>('upsert', { record });
}

export function getTags(): Promise<string[]> {
  return invoke<string[]>('get_tags');
}

export function fetchRoutes(request: FetchRoutesRequest): Promise<PortalRoute[]> {
  return invoke<PortalRoute[]>('fetch_routes', { request });
}

function cancelIsResult(error: unknown): string {
  if (error === USER_CANCELED) return USER_CANCELED;
  throw error;
}

export function exportRecords(exportRequest?: ExportRequest): Promise<string> {
  return invoke<string>('export', { exportRequest: exportRequest ?? defaultExportRequest() }).catch(cancelIsResult);
}

export function importRecords(): Promise<string> {
  return invoke<string>('import').catch(cancelIsResult);
}

export function updateListeners(updateRequest: UpdateRequest): Promise<ListenerStatusResponse> {
  return invoke<ListenerStatusResponse>('update', { updateRequest });
}

export function getStatus(selector: Selector): Promise<ListenerStatusResponse> {
  return invoke<ListenerStatusResponse>('get_status', { selector });
}

export function startStatusUpdates(connectionId: string): Promise<unknown> {
  return invoke('start_status_updates', { connectionId });
}

export function waitForBackend(): Promise<boolean> {
  return invoke<boolean>('wait_for_backend');
}

/** Calls `callback` with the payload of every `status_update`, whatever its source. */
export function onStatusUpdate(callback: (update: ConnectionStatusUpdate) => void): Promise<() => void> {
  return listen<ConnectionStatusUpdate>('status_update', (e) => callback(e.payload));
}

export function onBackendReady(callback: () => void): Promise<() => void> {
  return listen('backend_ready', () => callback());
}
