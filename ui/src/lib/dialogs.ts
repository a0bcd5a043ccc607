import { invoke } from './bridge';

export type DialogKind = 'info' | 'warning' | 'error';

/** The shell's native OK/Cancel dialog. A dialog that could not be shown counts as cancelled. */
export async function confirmDialog(message: string, title: string, kind: DialogKind = 'warning'): Promise<boolean> {
  try {
    return (await invoke<boolean>('plugin:dialog|confirm', { message, title, kind })) === true;
  } catch {
    return false;
  }
}
