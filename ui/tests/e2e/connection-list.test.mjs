// The real application window under Xvfb, driven through WebKitWebDriver, with the real
// halven-cli beside it: a stored connection shows in the list, connecting it shows its address.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const appBinary = path.join(root, 'out/bin/halven-zezodov');
const skip = fs.existsSync(appBinary) ? false : `${appBinary} is not built yet`;

// The name the shell gives its automation session is the product name of its configuration.
const browserName = JSON.parse(fs.readFileSync(path.join(root, 'src/app.conf.json'), 'utf8')).productName;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, fn, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await sleep(200);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message ?? last}` : ''}`);
}

/** The few WebDriver calls the test needs, over plain HTTP. */
class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }
  static async create(base, capabilities) {
    const r = await fetch(`${base}/session`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ capabilities: { alwaysMatch: capabilities } }),
      signal: AbortSignal.timeout(60000),
    });
    const body = await r.json();
    if (!r.ok) throw new Error(`new session: ${JSON.stringify(body.value)}`);
    return new Session(base, body.value.sessionId);
  }
  async cmd(method, what, data) {
    const r = await fetch(`${this.base}/session/${this.id}${what}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: data === undefined ? undefined : JSON.stringify(data),
      signal: AbortSignal.timeout(30000),
    });
    const body = await r.json();
    if (!r.ok) throw new Error(`${method} ${what}: ${JSON.stringify(body.value)}`);
    return body.value;
  }
  execute(script, args = []) {
    return this.cmd('POST', '/execute/sync', { script, args });
  }
  executeAsync(script, args = []) {
    return this.cmd('POST', '/execute/async', { script, args });
  }
  async click(css) {
    const el = await this.cmd('POST', '/element', { using: 'css selector', value: css });
    return this.cmd('POST', `/element/${Object.values(el)[0]}/click`, {});
  }
  text(css) {
    return this.execute('const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : null;', [css]);
  }
  close() {
    return this.cmd('DELETE', '');
  }
}

/** Our own halven-cli: the one whose environment names our private config folder. */
function apiProcessesOf(configHome) {
  const pids = [];
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const exe = fs.readlinkSync(`/proc/${pid}/exe`);
      if (!exe.endsWith('/halven-cli')) continue;
      const env = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      if (env.includes(`XDG_CONFIG_HOME=${configHome}`)) pids.push(Number(pid));
    } catch {
      // gone or not ours to read
    }
  }
  return pids;
}

describe('the application window', { skip }, () => {
  let driver;
  let session;
  let home;
  let driverLog = '';

  before(async () => {
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'halven-e2e-'));
    const runtime = path.join(home, 'runtime');
    fs.mkdirSync(runtime, { mode: 0o700 });
    fs.chmodSync(runtime, 0o700);
    const env = {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_STATE_HOME: path.join(home, 'state'),
      XDG_RUNTIME_DIR: runtime,
      HALVEN_ZEZODOV_AUTOMATION: '1',
      NO_AT_BRIDGE: '1',
    };
    const port = await freePort();
    driver = spawn('xvfb-run', ['-a', 'dbus-run-session', '--', '/usr/bin/WebKitWebDriver', `--port=${port}`], {
      env,
      detached: true,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    driver.stdout.on('data', (d) => (driverLog += d));
    driver.stderr.on('data', (d) => (driverLog += d));
    const base = `http://127.0.0.1:${port}`;
    await until('WebKitWebDriver', async () => (await (await fetch(`${base}/status`)).json()).value.ready);
    session = await Session.create(base, {
      browserName,
      'webkitgtk:browserOptions': { binary: appBinary, args: [] },
    });
  });

  after(async () => {
    try {
      await session?.close();
    } catch {
      // the window may already be gone
    }
    if (driver?.pid) {
      try {
        process.kill(-driver.pid, 'SIGTERM');
      } catch {
        // already ended
      }
    }
    // The API process outlives the application by design; end the one this test started.
    if (home) {
      for (const pid of apiProcessesOf(path.join(home, 'config'))) {
        try {
          process.kill(pid, 'SIGTERM');
        } catch {
          // already ended
        }
      }
      fs.rmSync(home, { recursive: true, force: true });
    }
  });

  it('lists a stored connection, connects it and shows its listen address', async () => {
    await until('the connection list', async () => (await session.text('h1')) === 'Manage Connections', 60000);
    const listenPort = await freePort();
    const listenAddr = `127.0.0.1:${listenPort}`;
    const stored = await session.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__ZEZODOV__.invoke('upsert', { record: arguments[0] }).then((r) => done({ ok: r }), (e) => done({ error: String(e) }));`,
      [
        {
          id: 'e2e-web',
          tags: ['e2e'],
          source: null,
          conn: {
            name: 'End to end',
            protocol: 1,
            remoteAddr: '127.0.0.1:9',
            listenAddr,
            halvenUrl: null,
            clientCert: null,
            clientCertFromStore: null,
            autostart: false,
            tlsOptions: null,
          },
        },
      ],
    );
    assert.equal(stored.error, undefined, `upsert failed: ${stored.error}`);

    await session.execute('location.reload();');
    await until('the folder of the stored connection', async () => (await session.text('[data-folder="e2e"] button')) !== null, 30000);
    await session.click('[data-folder="e2e"] button[aria-expanded]');
    assert.equal(await session.text('[data-row="e2e-web"] td'), 'End to end');
    assert.equal(await session.text('[data-row="e2e-web"] [data-testid="row-status"]'), 'Inactive');

    await session.click('[data-row="e2e-web"] [data-testid="quick-toggle"]');
    await until(
      'the listen address in the status cell',
      async () => (await session.text('[data-row="e2e-web"] [data-testid="row-status"]')) === listenAddr,
      20000,
    ).catch(async (e) => {
      throw new Error(`${e.message}; status cell reads "${await session.text('[data-row="e2e-web"] [data-testid="row-status"]')}"\n${driverLog.slice(-2000)}`);
    });
    assert.equal(await session.text('[data-folder="e2e"] [data-testid="folder-count"]'), '1 of 1');
    if (process.env.SCREENSHOT_DIR) {
      await sleep(800);
      const png = await session.cmd('GET', '/screenshot');
      fs.writeFileSync(path.join(process.env.SCREENSHOT_DIR, 'app-window-list.png'), Buffer.from(png, 'base64'));
    }
  });
});
