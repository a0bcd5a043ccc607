// Shared pieces of the page tests: a static server for build/, Debian's chromium through
// playwright-core, and a fake of the shell's bridge backed by an in-memory store.
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

export const buildDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../build');

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

export function serveBuild() {
  if (!fs.existsSync(path.join(buildDir, 'index.html'))) {
    throw new Error(`no built page in ${buildDir}: run "npm run build" first`);
  }
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '');
    let file = path.join(buildDir, rel || 'index.html');
    if (!file.startsWith(buildDir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      file = path.join(buildDir, 'index.html');
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({ url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() });
    });
  });
}

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/** A browser with a fresh profile; `close()` also removes the profile. */
export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'halven-ui-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1100, height: 800 },
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * Registers the hooks that serve the build and start a browser (`launch`, a fresh profile by
 * default) before the file's tests, and close both after them. Returns accessors for the two
 * and `open(seed, hash)`, which is `openPage` on them.
 */
export function usePage(launch = launchBrowser) {
  let server;
  let browser;
  before(async () => {
    server = await serveBuild();
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    server?.close();
  });
  return {
    get server() {
      return server;
    },
    get browser() {
      return browser;
    },
    open: (seed, hash) => openPage(browser, server, seed, hash),
  };
}

/**
 * Runs in the page before any of its scripts. `seed`:
 *   records, tags (null: derived from the records), status (id -> ListenerStatus),
 *   fail (command -> error text), never (commands that never answer), backend ('ready' |
 *   'pending' | 'fail'), confirm (answer of the confirm dialog), importResult, exportResult,
 *   delays (command -> ms), hold (commands whose calls wait until `window.__fake.release(cmd)`;
 *   each is answered then, by what `fail` says at that moment).
 * Everything the page sends is kept in window.__fake.calls.
 */
function installFakeBridge(seed) {
  const fake = {
    calls: [],
    records: structuredClone(seed.records ?? []),
    tags: seed.tags ?? null,
    status: structuredClone(seed.status ?? {}),
    fail: seed.fail ?? {},
    never: seed.never ?? [],
    delays: seed.delays ?? {},
    listeners: new Map(),
    nextId: 1,
    held: new Map(),
    hold(cmd) {
      let release;
      const gate = new Promise((resolve) => (release = resolve));
      fake.held.set(cmd, { gate, release });
    },
    release(cmd) {
      fake.held.get(cmd)?.release();
      fake.held.delete(cmd);
    },
    /** Runs `answer` now, or once `cmd` is released when it is held. */
    after(cmd, answer) {
      const held = fake.held.get(cmd);
      return held ? held.gate.then(answer) : answer();
    },
    emit(event, payload) {
      for (const [id, l] of fake.listeners) if (l.event === event) l.handler({ event, id, payload });
    },
  };
  window.__fake = fake;
  for (const cmd of seed.hold ?? []) fake.hold(cmd);
  const tagsNow = () => {
    if (fake.tags) return fake.tags;
    const seen = [];
    for (const r of fake.records) for (const t of r.tags) if (!seen.includes(t)) seen.push(t);
    return seen;
  };
  const pick = (s) =>
    s.all ? fake.records : fake.records.filter((r) => s.ids.includes(r.id) || r.tags.some((t) => s.tags.includes(t)));
  const handlers = {
    wait_for_backend: () =>
      seed.backend === 'fail'
        ? Promise.reject('Backend not connected')
        : seed.backend === 'pending'
          ? new Promise(() => {})
          : true,
    get_tags: () => tagsNow(),
    list: ({ selector }) => pick(selector),
    get_status: () => ({ listeners: structuredClone(fake.status) }),
    update: ({ updateRequest }) => {
      const listeners = {};
      updateRequest.connectionIds.forEach((id, i) => {
        fake.status[id] = updateRequest.connected
          ? { listening: true, listen_addr: `127.0.0.1:${41000 + i}`, last_error: null }
          : { listening: false, listen_addr: null, last_error: null };
        listeners[id] = fake.status[id];
      });
      return { listeners };
    },
    delete: ({ selector }) => {
      const gone = new Set(pick(selector));
      fake.records = fake.records.filter((r) => !gone.has(r));
      return {};
    },
    import: () => seed.importResult ?? 'Import successful',
    export: () => seed.exportResult ?? 'Connection export complete',
    'plugin:dialog|confirm': () => seed.confirm ?? true,
    'plugin:log|log': () => null,
    'plugin:event|listen': () => null,
  };
  window.__ZEZODOV__ = {
    invoke(cmd, args) {
      fake.calls.push({ cmd, args: args === undefined ? undefined : structuredClone(args) });
      if (fake.never.includes(cmd)) return new Promise(() => {});
      const answer = () => {
        if (cmd in fake.fail) return Promise.reject(fake.fail[cmd]);
        const h = handlers[cmd];
        if (!h) return Promise.reject(`Command ${cmd} not found`);
        try {
          // The real bridge hands the page freshly parsed JSON, never the store's own objects.
          return Promise.resolve(h(args ?? {})).then((v) => structuredClone(v));
        } catch (e) {
          return Promise.reject(String(e));
        }
      };
      const delay = fake.delays[cmd];
      return fake.after(cmd, () => (delay ? new Promise((r) => setTimeout(r, delay)).then(answer) : answer()));
    },
    listen(event, handler) {
      const id = fake.nextId++;
      fake.calls.push({ cmd: 'plugin:event|listen', args: { event, handler: id } });
      fake.listeners.set(id, { event, handler });
      return Promise.resolve(() => {
        fake.calls.push({ cmd: 'plugin:event|unlisten', args: { event, eventId: id } });
        fake.listeners.delete(id);
      });
    },
  };
}

/** Opens the built page at `hash` with the fake bridge seeded by `seed`. */
export async function openPage(browser, server, seed = {}, hash = '#/') {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript(installFakeBridge, seed);
  await page.goto(server.url + hash);
  page.errors = errors;
  return page;
}

export function calls(page, cmd) {
  return page.evaluate((c) => window.__fake.calls.filter((x) => !c || x.cmd === c), cmd);
}

/** Waits for a toast with exactly `text` and returns its type (success, error, warning). */
export async function toast(page, text) {
  const t = page.locator('[data-sonner-toast]').filter({ has: page.locator('[data-title]', { hasText: text }) });
  await t.first().waitFor({ timeout: 5000 });
  const title = await t.first().locator('[data-title]').textContent();
  if (title.trim() !== text) throw new Error(`toast reads "${title}", wanted "${text}"`);
  return t.first().getAttribute('data-type');
}

/**
 * The toaster lies over the top right of a screen, and a toast under the pointer stays. Before a
 * click there, this moves the pointer away and waits until every toast has gone.
 */
export async function toastsGone(page) {
  await page.mouse.move(0, 0);
  await page.waitForFunction(() => !document.querySelector('[data-sonner-toast]'), null, { timeout: 20000 });
}

/** A connection's optional members as the API process answers them when they are absent. */
export const absentMembers = {
  name: null,
  protocol: null,
  listenAddr: null,
  halvenUrl: null,
  clientCert: null,
  clientCertFromStore: null,
  autostart: null,
  tlsOptions: null,
};

export function record(id, name, tags = []) {
  return { id, tags, source: null, conn: { ...absentMembers, name, protocol: 1, remoteAddr: 'gw.example:443' } };
}
