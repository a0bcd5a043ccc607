import { exportRecords, defaultExportRequest } from './commands';
import { showError, showSuccess } from './toasts';
import type { Selector } from './types';

// Command failures arrive as plain strings, which carry no message of their own.
function failureDetail(error: unknown): string {
  return error instanceof Error ? error.message : 'unknown';
}

/** Exports the records that `selector` picks (`{tags: [tag]}` or `{ids: [id]}`). */
export async function exportSelection(selector: Partial<Selector>): Promise<void> {
  try {
    const text = await exportRecords({
      format: 2,
      removeTags: false,
      selector: { all: false, ids: [], tags: [], ...selector },
    });
    showSuccess(text);
  } catch (e) {
    showError(`Unable to export: ${failureDetail(e)}`);
  }
}

export async function exportAll(): Promise<void> {
  try {
    showSuccess(await exportRecords(defaultExportRequest()));
  } catch (e) {
    showError(`Unable to Export config: ${failureDetail(e)}`);
  }
}
