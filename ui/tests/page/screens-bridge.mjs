// Adds the commands that the form, view and gateway screens use to the shared fake bridge:
// `upsert` (stored in the fake's records), `fetch_routes` (answers `window.__fake.routes`) and
// `start_status_updates`. Their calls land in `window.__fake.calls`, and the fake's `fail`,
// `never` and `hold` settings apply to them as to every other command. `window.__fake.slowIds` (id -> ms)
// holds back the answers of `list` and `get_status` for one connection, so that a test can make
// an earlier request come back after a later one.
import { absentMembers, launchBrowser, openPage } from './harness.mjs';

// Runs in the page, which gets `absentMembers` from the harness as its argument.
function extendBridge(absentMembers) {
  const handlers = {
    upsert({ record }) {
      const fake = window.__fake;
      const saved = structuredClone(record);
      saved.id ??= `new-${(fake.nextRecord = (fake.nextRecord ?? 0) + 1)}`;
      saved.source ??= null;
      saved.conn = { ...absentMembers, ...saved.conn };
      const at = fake.records.findIndex((r) => r.id === saved.id);
      if (at === -1) fake.records.push(saved);
      else fake.records[at] = saved;
      return saved;
    },
    fetch_routes: () => window.__fake.routes ?? [],
    start_status_updates: () => null,
  };
  const wrap = (bridge) => ({
    ...bridge,
    invoke(cmd, args) {
      const fake = window.__fake;
      const slow = fake.slowIds?.[args?.selector?.ids?.[0]];
      if ((cmd === 'list' || cmd === 'get_status') && slow) {
        const answer = bridge.invoke(cmd, args);
        return new Promise((resolve) => setTimeout(resolve, slow)).then(() => answer);
      }
      if (!(cmd in handlers)) return bridge.invoke(cmd, args);
      fake.calls.push({ cmd, args: args === undefined ? undefined : structuredClone(args) });
      if (fake.never.includes(cmd)) return new Promise(() => {});
      return fake.after(cmd, () => {
        if (cmd in fake.fail) return Promise.reject(fake.fail[cmd]);
        return Promise.resolve(handlers[cmd](args ?? {}));
      });
    },
  });
  // Whichever of the two start-up scripts runs first, the page sees the wrapped bridge.
  let current = window.__ZEZODOV__ ? wrap(window.__ZEZODOV__) : undefined;
  Object.defineProperty(window, '__ZEZODOV__', {
    configurable: true,
    get: () => current,
    set: (bridge) => {
      current = wrap(bridge);
    },
  });
}

/** A browser whose pages all get the extended fake bridge. */
export async function launchScreensBrowser() {
  const browser = await launchBrowser();
  await browser.context.addInitScript(extendBridge, absentMembers);
  return browser;
}

/** Opens `hash` and waits until the screen's root element is there. */
export async function openScreen(browser, server, seed, hash, testId) {
  const page = await openPage(browser, server, seed, hash);
  await page.getByTestId(testId).waitFor();
  return page;
}

/** Sends a status update to the page's `status_update` listeners. */
export function emitStatus(page, payload) {
  return page.evaluate((p) => window.__fake.emit('status_update', p), payload);
}

/** The command calls of the page, without the log, event and ready-gate traffic. */
export async function commandCalls(page) {
  const all = await page.evaluate(() => window.__fake.calls);
  return all.filter((c) => !c.cmd.startsWith('plugin:') && c.cmd !== 'wait_for_backend');
}
