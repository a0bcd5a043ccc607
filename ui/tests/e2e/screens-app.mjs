// Starts the real application under a private Xvfb display and drives its window through
// WebKitWebDriver. Every run gets its own home, config, state and runtime folders, so the
// API process's records and the single-instance socket never meet another run's.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Builder } from 'selenium-webdriver';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const appBinary = process.env.HALVEN_ZEZODOV_BIN ?? path.join(root, 'out/bin/halven-zezodov');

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

async function waitForPort(port, deadlineMs) {
  const until = Date.now() + deadlineMs;
  while (Date.now() < until) {
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => {
        c.destroy();
        resolve(true);
      });
      c.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`nothing listens on port ${port}`);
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

/**
 * Launches the application through WebKitWebDriver. `setup(folders)` runs before the launch so a
 * test can place files (routes.json) in the API process's config folder.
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
  await setup(folders);

  const xvfb = await startXvfb();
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
  const driverLog = fs.openSync(path.join(base, 'webdriver.log'), 'w');
  const driver = spawn('dbus-run-session', ['--', 'WebKitWebDriver', `--port=${port}`], {
    env,
    stdio: ['ignore', driverLog, driverLog],
    detached: true,
  });
  await waitForPort(port, 15000);
  const session = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({
      browserName: 'HALVEN Zezodov',
      'webkitgtk:browserOptions': { binary: appBinary, args: [] },
    })
    .build();
  return {
    driver: session,
    folders,
    base,
    async close() {
      await session.quit().catch(() => {});
      try {
        process.kill(-driver.pid, 'SIGTERM');
      } catch {
        // already gone
      }
      xvfb.stop();
      // The API process outlives the application by design; it is ended with the folders' owner
      // below, found by its config folder in its environment.
      stopApiProcesses(folders.config);
      fs.rmSync(base, { recursive: true, force: true });
    },
  };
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
