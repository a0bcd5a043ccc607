// Starts the real application under a private Xvfb display and drives its window through
// WebKitWebDriver. Every run gets its own home, config, state and runtime folders, so the
// API process's records and the single-instance socket never meet another run's.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Builder, By } from 'selenium-webdriver';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const appBinary = process.env.HALVEN_ZEZODOV_BIN ?? path.join(root, 'out/bin/halven-zezodov');

/** The `skip` option for suites that need the built application: false, or why they cannot run. */
export const skip = fs.existsSync(appBinary) ? false : `${appBinary} is not built yet`;

// The name the shell gives its automation session is the product name of its configuration.
const browserName = JSON.parse(fs.readFileSync(path.join(root, 'src/app.conf.json'), 'utf8')).productName;

// Where screenshots of the real window go when asked for; SCREENSHOT_DIR is the older name.
const screenshotDir = process.env.HALVEN_E2E_SCREENSHOTS || process.env.SCREENSHOT_DIR;

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * Calls a native command from the page in the window that `driver` drives, as the screens do;
 * resolves to `{ ok: result }` or `{ error: text }`.
 */
export function invokeIn(driver, cmd, args) {
  return driver.executeAsyncScript(
    (c, a, done) =>
      window.__ZEZODOV__.invoke(c, a).then(
        (r) => done({ ok: r }),
        (e) => done({ error: String(e) }),
      ),
    cmd,
    args,
  );
}

/**
 * Polls `fn` until it returns something truthy and resolves to that. Errors count as "not yet",
 * since the page may be between loads; the last one is named when time runs out.
 */
export async function eventually(what, fn, timeoutMs = 30000) {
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

/** Waits until the window shows a toast titled `text`. */
export async function waitForToast(driver, text) {
  await driver.wait(
    async () => {
      const titles = await driver.findElements(By.css('[data-sonner-toast] [data-title]'));
      for (const t of titles) if ((await t.getText()).trim() === text) return true;
      return false;
    },
    20000,
    `no toast "${text}"`,
  );
}

/**
 * Waits until no toast is shown: a toast of the previous step can lie over the buttons at the top
 * right, as it would under a person's pointer.
 */
export async function waitForNoToast(driver) {
  await driver.wait(
    async () => (await driver.findElements(By.css('[data-sonner-toast]'))).length === 0,
    20000,
    'a toast stays up',
  );
}

/** Starts Xvfb on a display it picks itself; resolves to {display, stop}. */
function startXvfb() {
  return new Promise((resolve, reject) => {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x900x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    let text = '';
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve({ display: `:${text.trim()}`, stop: () => xvfb.kill() });
    });
    xvfb.on('error', reject);
    xvfb.on('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
}

/** Ends the API processes that this run's application started (matched by their config folder). */
function stopApiProcesses(configFolder) {
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const exe = fs.readlinkSync(`/proc/${pid}/exe`);
      if (path.basename(exe) !== 'halven-cli') continue;
      const environ = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      if (environ.includes(`XDG_CONFIG_HOME=${configFolder}`)) process.kill(Number(pid), 'SIGTERM');
    } catch {
      // not ours, or already gone
    }
  }
}

/**
 * Launches the application through WebKitWebDriver and resolves to
 * `{driver, display, folders, base, processes(), attach(), driverLog(), screenshot(name, settleMs), close()}`;
 * `driver` is a selenium-webdriver session on the application's window. `setup(folders)` runs before the
 * launch so a test can place files (routes.json) in the API process's config folder.
 */
export async function launchApp(setup = () => {}) {
  if (!fs.existsSync(appBinary)) throw new Error(`no application at ${appBinary}: build it first`);
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'halven-e2e-'));
  const folders = {
    home: path.join(base, 'home'),
    config: path.join(base, 'config'),
    state: path.join(base, 'state'),
    runtime: path.join(base, 'runtime'),
  };
  for (const dir of Object.values(folders)) fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  folders.cliConfig = path.join(folders.config, 'halven-cli');
  fs.mkdirSync(folders.cliConfig, { recursive: true });
  const logFile = path.join(base, 'webdriver.log');

  let xvfb;
  let driver;
  let session;
  // A driver attached to the running application once the first session has gone.
  let attached;
  let attachedSession;
  const endDriver = (child) => {
    if (!child?.pid) return;
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {
      // already gone
    }
  };
  // Also runs when the launch fails half-way, so that no display, driver or API process is left.
  async function close() {
    await attachedSession?.quit().catch(() => {});
    endDriver(attached);
    await session?.quit().catch(() => {});
    endDriver(driver);
    xvfb?.stop();
    // The API process ends by itself once the application's end closes its output pipes; end any
    // this run started that is still running.
    stopApiProcesses(folders.config);
    fs.rmSync(base, { recursive: true, force: true });
  }

  /** Starts a WebKitWebDriver in a process group of its own, its output appended to the log. */
  function spawnDriver(command, args, env) {
    const log = fs.openSync(logFile, 'a');
    try {
      return spawn(command, args, { env, stdio: ['ignore', log, log], detached: true });
    } finally {
      fs.closeSync(log);
    }
  }

  /** Waits for the WebKitWebDriver on `port` to be ready and resolves to its address. */
  async function driverReady(what, port) {
    const server = `http://127.0.0.1:${port}`;
    await eventually(
      what,
      async () => (await (await fetch(`${server}/status`, { signal: AbortSignal.timeout(5000) })).json()).value.ready,
    );
    return server;
  }

  try {
    await setup(folders);
    xvfb = await startXvfb();
    const port = await freePort();
    const env = {
      ...process.env,
      DISPLAY: xvfb.display,
      HOME: folders.home,
      XDG_CONFIG_HOME: folders.config,
      XDG_STATE_HOME: folders.state,
      XDG_RUNTIME_DIR: folders.runtime,
      NO_AT_BRIDGE: '1',
      HALVEN_ZEZODOV_AUTOMATION: '1',
    };
    fs.writeFileSync(logFile, '');
    driver = spawnDriver('dbus-run-session', ['--', 'WebKitWebDriver', `--port=${port}`], env);
    const server = await driverReady('WebKitWebDriver', port);
    session = await new Builder()
      .usingServer(server)
      .withCapabilities({
        browserName,
        'webkitgtk:browserOptions': { binary: appBinary, args: [] },
      })
      .build();
  } catch (e) {
    await close();
    throw e;
  }

  /** This run's application process and the web processes it started, by their ids. */
  function processes() {
    const pids = fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p));
    const status = (pid) => {
      try {
        const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
        return { name: text.match(/^Name:\s+(\S+)/m)?.[1], ppid: text.match(/^PPid:\s+(\d+)/m)?.[1] };
      } catch {
        return {};
      }
    };
    const apps = pids.filter((p) => {
      try {
        if (fs.readlinkSync(`/proc/${p}/exe`) !== appBinary) return false;
        return fs.readFileSync(`/proc/${p}/environ`, 'utf8').split('\0').includes(`XDG_CONFIG_HOME=${folders.config}`);
      } catch {
        return false;
      }
    });
    if (apps.length !== 1) throw new Error(`${apps.length} application processes of this run`);
    const web = pids.filter((p) => status(p).ppid === apps[0] && status(p).name?.startsWith('WebKitWebProces'));
    return { app: Number(apps[0]), web: web.map(Number) };
  }

  return {
    driver: session,
    display: xvfb.display,
    folders,
    base,
    processes,
    /**
     * WebKitWebDriver ends its session when the web process of the page ends; this attaches a
     * second driver to the application, which is still running, through the inspector server
     * that the first driver gave it, and resolves to a session on the same window.
     */
    async attach() {
      const { app } = processes();
      const inspector = fs
        .readFileSync(`/proc/${app}/environ`, 'utf8')
        .split('\0')
        .find((e) => e.startsWith('WEBKIT_INSPECTOR_SERVER='))
        ?.slice('WEBKIT_INSPECTOR_SERVER='.length);
      if (!inspector) throw new Error('the application has no inspector server');
      const port = await freePort();
      attached = spawnDriver('WebKitWebDriver', [`--port=${port}`, `--target=${inspector}`], {
        ...process.env,
        DISPLAY: xvfb.display,
      });
      const server = await driverReady('the attached WebKitWebDriver', port);
      attachedSession = await new Builder().usingServer(server).withCapabilities({ browserName }).build();
      return attachedSession;
    },
    /** The last `bytes` of what WebKitWebDriver and the application printed. */
    driverLog(bytes = 2000) {
      try {
        return fs.readFileSync(logFile, 'utf8').slice(-bytes);
      } catch {
        return '';
      }
    },
    /** Saves the window as `<name>.png` when screenshots were asked for; waits `settleMs` first. */
    async screenshot(name, settleMs = 300) {
      if (!screenshotDir) return;
      // Give the window time to paint what just changed.
      await sleep(settleMs);
      fs.mkdirSync(screenshotDir, { recursive: true });
      const png = await (attachedSession ?? session).takeScreenshot();
      fs.writeFileSync(path.join(screenshotDir, `${name}.png`), Buffer.from(png, 'base64'));
    },
    close,
  };
}
