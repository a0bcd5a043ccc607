// Sends what the page writes to its console to the application log as well, so that problems in
// the window show up in the log file without a web inspector.

type ConsoleMethod = 'log' | 'debug' | 'info' | 'warn' | 'error';

export const LOG_LEVELS: { [m in ConsoleMethod]: number } = {
  log: 1,
  debug: 2,
  info: 3,
  warn: 4,
  error: 5,
};

export interface LogSink {
  invoke(cmd: string, args: object): Promise<unknown>;
}

/** The text a console argument is logged as: strings as they are, anything else as JSON. */
export function logMessage(arg: unknown): string {
  if (typeof arg === 'string') return arg;
  try {
    const json = JSON.stringify(arg);
    if (json !== undefined) return json;
  } catch {
    // cyclic objects and BigInt have no JSON text
  }
  return String(arg);
}

/**
 * The place of the console call in a stack trace taken inside the replacement: the first frame
 * is the replacement itself, the one after it the caller. Chromium
 * writes frames as "    at fn (file:line:col)", WebKit as "fn@file:line:col".
 */
export function callerLocation(stack: string | undefined): string {
  if (!stack) return '';
  const frames = stack
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l.startsWith('at ') || l.includes('@') || /:\d+:\d+$/.test(l));
  const frame = frames[1];
  if (!frame) return '';
  return frame.startsWith('at ') ? frame.slice(3) : frame;
}

export function forwardConsole(sink: LogSink | undefined = window.__ZEZODOV__): void {
  for (const method of Object.keys(LOG_LEVELS) as ConsoleMethod[]) {
    const original = console[method].bind(console);
    const level = LOG_LEVELS[method];
    console[method] = function forwardedConsole(message?: unknown) {
      original(message);
      if (!sink) return;
      const location = callerLocation(new Error().stack);
      // A failed log call must not write to the console again, or it would loop.
      sink.invoke('plugin:log|log', { level, message: logMessage(message), location }).catch(() => {});
    };
  }
}
