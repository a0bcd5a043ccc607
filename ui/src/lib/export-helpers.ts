// Every export of the page runs under one guard: each opens the core's save dialog, and a second
// while one runs is ignored, whichever control asks for it.
import { exportRecords, defaultExportRequest } from './commands';
import { actionKeys, inFlight } from './in-flight.svelte';
import { showError, showSuccess } from './toasts';
import type { Selector } from './types';

// Command failures arrive as plain strings, which carry no message of their own.
function failureDetail(error: unknown): string {
  return error instanceof Error ? error.message : 'unknown';
}

/** Exports the records that `selector` picks (`{tags: [tag]}` or `{ids: [id]}`). */
export async function exportSelection(selector: Partial<Selector>): Promise<void> {
  await inFlight.run(actionKeys.export, async () => {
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
  });
}

export async function exportAll(): Promise<void> {
  await inFlight.run(actionKeys.export, async () => {
    try {
      showSuccess(await exportRecords(defaultExportRequest()));
    } catch (e) {
      showError(`Unable to Export config: ${failureDetail(e)}`);
    }
  });
}

/** Whether an export runs, so that every export control shows it; reactive. */
export function exporting(): boolean {
  return inFlight.has(actionKeys.export);
}
