// Actions that must not run twice at once. A double click on "Save Connection" would store two
// records and two overlapping loads would both add every new route, so while an action runs a
// further start is ignored, and every control that starts it shows aria-disabled and aria-busy
// with a spinner. aria-disabled rather than disabled: a disabled button loses the focus, and a
// keyboard user would be left on the page's body once the work is done. One key per action and
// target: the controls that start the same action (a row's quick toggle and its menu's Connect,
// the view's connect button for the same connection) share it.
import { SvelteSet } from 'svelte/reactivity';

export class InFlightState {
  #running = new SvelteSet<string>();

  /** Whether the action under `key` is running; reactive. */
  has(key: string): boolean {
    return this.#running.has(key);
  }

  /**
   * Runs `work` unless the action under `key` is already running, and holds the key until
   * `work` settles, whether it succeeds or fails. Answers whether `work` ran.
   */
  async run(key: string, work: () => Promise<unknown>): Promise<boolean> {
    if (this.#running.has(key)) return false;
    this.#running.add(key);
    try {
      await work();
    } finally {
      this.#running.delete(key);
    }
    return true;
  }
}

/**
 * The page's actions whose effects outlive the screen that started them: the core's file dialogs,
 * a gateway load (it syncs the stored records), deletes and listener switches of one target.
 */
export const inFlight = new InFlightState();

const keyOf = (...parts: string[]) => JSON.stringify(parts);

export const actionKeys = {
  // One for every export, of a row, a tag group or everything: each opens the core's save dialog.
  export: keyOf('export'),
  import: keyOf('import'),
  load: keyOf('load'),
  listen: (connectionId: string) => keyOf('listen', connectionId),
  listenGroup: (tag: string) => keyOf('listen-group', tag),
  delete: (connectionId: string) => keyOf('delete', connectionId),
  deleteGroup: (tag: string) => keyOf('delete-group', tag),
};
