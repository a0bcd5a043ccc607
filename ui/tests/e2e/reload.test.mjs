// The page's event listeners in the real application window live as long as the page: after
// reloads, and after the web process that runs the page is killed, the page that is there gets
// each status update once, and a handler of another event gets none.
//
// Every page before the last one listens to status_update twice, the way two screens would.
// The last page listens to status_update once and then to an event that nobody emits, so its
// second callback is the one that stale listeners of an old page would reach.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { By, until } from 'selenium-webdriver';
import { eventually, freePort, invokeIn, launchApp, skip } from './app.mjs';

const RELOADS = Number(process.env.HALVEN_E2E_RELOADS ?? 6);
const CONNECTION = 'e2e-reload';

let app;
let d;

/** Calls a native command from the page, as the screens do. */
const invoke = (cmd, args) => invokeIn(d, cmd, args);

async function invokeOk(cmd, args) {
  const r = await invoke(cmd, args);
  assert.equal(r.error, undefined, `${cmd} failed: ${r.error}`);
  return r.ok;
}

/** Waits for a page that the test has not touched yet (no marker of its own) to be ready. */
async function freshPageReady(what) {
  await eventually(
    what,
    () =>
      d.executeScript(
        'return window.__e2ePage === undefined && document.querySelector(\'[data-ready="true"]\') !== null;',
      ),
    60000,
  );
}

/** Marks the page, then listens to status_update twice; resolves once both are in place. */
async function listenAsAnOldPage(n) {
  const r = await d.executeAsyncScript((page, done) => {
    window.__e2ePage = page;
    const ignore = () => {};
    Promise.all([
      window.__ZEZODOV__.listen('status_update', ignore),
      window.__ZEZODOV__.listen('status_update', ignore),
    ]).then(
      () => done('listening'),
      (e) => done(String(e)),
    );
  }, `old-${n}`);
  assert.equal(r, 'listening');
}

/**
 * Listens to status_update, counting each delivery by the update it carries, and to an event
 * that is never emitted, recording whatever reaches that handler.
 */
async function listenAsTheLastPage(page) {
  const r = await d.executeAsyncScript((name, done) => {
    window.__e2ePage = name;
    const seen = (window.__e2eSeen = { updates: [], deliveries: {}, quiet: [] });
    window.__ZEZODOV__
      .listen('status_update', (e) => {
        const key = `${e.payload.ts} ${e.payload.status}`;
        if (!(key in seen.deliveries)) {
          seen.deliveries[key] = 0;
          seen.updates.push({ key, id: e.payload.id, status: e.payload.status });
        }
        seen.deliveries[key] += 1;
      })
      .then(() => window.__ZEZODOV__.listen('e2e-never-emitted', (e) => seen.quiet.push(e.event)))
      .then(
        () => done('listening'),
        (e) => done(String(e)),
      );
  }, page);
  assert.equal(r, 'listening');
}

const setListening = (connected) => invokeOk('update', { updateRequest: { connected, connectionIds: [CONNECTION] } });

/**
 * Starts and stops the connection's listener twice and reads what the last page's handlers saw.
 * Each update is handed over only once every delivery of it has run, so by the time the last
 * update has reached the page every delivery of the earlier ones has run.
 */
async function updatesSeenByTheLastPage() {
  const statuses = async () =>
    (await d.executeScript('return window.__e2eSeen.updates;')).filter((u) => u.id === CONNECTION).map((u) => u.status);
  const reach = async (want) => {
    await setListening(want === 5);
    await eventually(`status ${want} in the page`, async () => (await statuses()).at(-1) === want, 30000);
  };
  for (const want of [5, 6, 5, 6]) await reach(want);
  const seen = await d.executeScript('return window.__e2eSeen;');
  const counts = seen.updates.map((u) => seen.deliveries[u.key]);
  return { counts, earlier: counts.slice(0, -1), quiet: seen.quiet };
}

function describeSeen(seen) {
  return `deliveries per update ${JSON.stringify(seen.counts)}; the other handler got ${seen.quiet.length} events`;
}

/** Each update reached the last page once, and its handler of another event none. */
function assertEachUpdateOnce(seen) {
  assert.deepEqual(
    seen.earlier,
    seen.earlier.map(() => 1),
    describeSeen(seen),
  );
  assert.deepEqual(seen.quiet, [], describeSeen(seen));
}

describe('the page listeners across reloads and a restarted web process', { skip }, () => {
  before(async () => {
    app = await launchApp();
    d = app.driver;
    await d.wait(until.elementLocated(By.css('[data-ready="true"]')), 60000);
    await invokeOk('upsert', {
      record: {
        id: CONNECTION,
        tags: ['e2e'],
        source: null,
        conn: {
          name: 'Reload',
          protocol: 1,
          remoteAddr: '127.0.0.1:9',
          listenAddr: `127.0.0.1:${await freePort()}`,
          halvenUrl: null,
          clientCert: null,
          clientCertFromStore: null,
          autostart: false,
          tlsOptions: null,
        },
      },
    });
    // One stream for the whole run: it lives in the application, not in a page.
    await invokeOk('start_status_updates', { connectionId: CONNECTION });
  });
  after(async () => {
    await app?.close();
  });

  it(`delivers each update once to the page that is there after ${RELOADS} reloads`, async () => {
    await listenAsAnOldPage(0);
    for (let n = 1; n <= RELOADS; n++) {
      // Both ways a page is reloaded: the driver's refresh and the page's own location.reload().
      if (n % 2) await d.navigate().refresh();
      else await d.executeScript('location.reload();');
      await freshPageReady(`the page after reload ${n}`);
      if (n < RELOADS) await listenAsAnOldPage(n);
    }
    await listenAsTheLastPage('after-reloads');
    const seen = await updatesSeenByTheLastPage();
    console.log(`after ${RELOADS} reloads: ${describeSeen(seen)}`);
    assert.ok(seen.counts.length >= 4, describeSeen(seen));
    assertEachUpdateOnce(seen);
    await app.screenshot('reload-after-reloads', 800);
  });

  it('loads the page again when its web process is killed, and the new page works as after a reload', async () => {
    await listenAsAnOldPage('before-kill');
    const before = app.processes();
    assert.equal(before.web.length, 1, `web processes of the application: ${before.web}`);
    process.kill(before.web[0], 'SIGKILL');
    // The driver ends its session with the page's web process; a second one takes over.
    await eventually(
      'the end of the session',
      () =>
        d.getCurrentUrl().then(
          () => false,
          (e) => e.name === 'NoSuchSessionError',
        ),
      60000,
    );
    d = await app.attach();
    await eventually(
      'a new web process',
      () => {
        const now = app.processes();
        return now.web.length === 1 && now.web[0] !== before.web[0];
      },
      60000,
    );
    await freshPageReady('the page in the new web process');
    assert.match(
      await d.executeScript('return document.querySelector("h1")?.textContent ?? "";'),
      /Manage Connections/,
    );
    await listenAsTheLastPage('after-kill');
    const seen = await updatesSeenByTheLastPage();
    console.log(`after the web process was killed: ${describeSeen(seen)}`);
    assertEachUpdateOnce(seen);
    await app.screenshot('reload-after-web-process-restart', 800);
  });
});
