// The shell injects `window.__ZEZODOV__` before any page script runs. Every native call of the
// page goes through here so that the rest of the page never touches the global directly.

export interface BridgeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface ZezodovBridge {
  invoke(cmd: string, args?: object): Promise<unknown>;
  listen(event: string, handler: (e: BridgeEvent) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __ZEZODOV__?: ZezodovBridge;
  }
}

/** The text a call fails with when the page runs outside the shell. */
export const NO_BRIDGE = 'Native bridge unavailable';

function bridge(): ZezodovBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__ZEZODOV__;
}

/**
 * Calls a native command. Resolves with its JSON result; rejects with its error text (a plain
 * string, never an Error object). `args` is left out when the command takes none.
 */
export function invoke<T>(cmd: string, args?: object): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(NO_BRIDGE);
  try {
    return (args === undefined ? b.invoke(cmd) : b.invoke(cmd, args)) as Promise<T>;
  } catch (e) {
    return Promise.reject(typeof e === 'string' ? e : String(e));
  }
}

/** Subscribes to a native event; resolves to the function that ends the subscription. */
export function listen<T>(event: string, handler: (e: BridgeEvent<T>) => void): Promise<() => void> {
  const b = bridge();
  if (!b) return Promise.reject(NO_BRIDGE);
  return b.listen(event, handler as (e: BridgeEvent) => void);
}
