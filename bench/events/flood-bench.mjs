// Drives the real window through WebKitWebDriver (the end-to-end harness): a listener of
// status_update that spends 2 ms on each event and checks that they come in order, then
// start_status_updates on the flooding stream. Samples the resident memory of the application
// and of its web processes, and prints the growth over the flood and what the page handled.
import fs from 'node:fs';
import { launchApp, sleep } from '../../ui/tests/e2e/app.mjs';

const seconds = Number(process.env.SECONDS_OF_FLOOD ?? 60);
const binary = process.env.HALVEN_ZEZODOV_BIN;
const goalMiB = 150;

const pids = () => fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p));
const stat = (pid) => {
  try {
    const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const field = (name) => text.match(new RegExp(`^${name}:\\s+(\\S+)`, 'm'))?.[1];
    return { name: field('Name'), ppid: field('PPid'), rssKiB: Number(field('VmRSS') ?? 0) };
  } catch {
    return null;
  }
};
const exeOf = (pid) => {
  try {
    return fs.readlinkSync(`/proc/${pid}/exe`);
  } catch {
    return '';
  }
};

// The application (our copy of the binary) and the processes it started.
function processes() {
  const app = pids().find((p) => exeOf(p) === binary);
  if (!app) return null;
  const children = pids().filter((p) => stat(p)?.ppid === app);
  const web = children.filter((p) => stat(p)?.name?.startsWith('WebKitWebProces'));
  const server = children.filter((p) => exeOf(p).endsWith('/core_test_server'));
  return { app, web, server };
}

// A page whose web view is flooded with scripts answers WebDriver only after them: give up then.
async function pageAnswer(d, script, fallback) {
  const late = sleep(30000).then(() => fallback);
  return Promise.race([d.executeScript(script), late]);
}

function rssMiB(list) {
  return list.reduce((sum, p) => sum + (stat(p)?.rssKiB ?? 0), 0) / 1024;
}

const run = await launchApp();
let found;
try {
  const d = run.driver;
  found = processes();
  if (!found) throw new Error('the application process was not found');
  const started = await d.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__flood = { handled: 0, last: 0, gaps: 0 };
    const listener = (e) => {
      const end = performance.now() + 2;
      while (performance.now() < end) {}
      const n = Number(String(e.payload.peerAddr).slice('peer-'.length));
      if (n !== window.__flood.last + 1) window.__flood.gaps += 1;
      window.__flood.last = n;
      window.__flood.handled += 1;
    };
    window.__ZEZODOV__.invoke('wait_for_backend', {})
      .then(() => window.__ZEZODOV__.listen('status_update', listener))
      .then(() => window.__ZEZODOV__.invoke('start_status_updates', { connectionId: 'flood' }))
      .then(() => done('started'), (e) => done(String(e)));`);
  if (started !== 'started') throw new Error(`start_status_updates: ${started}`);
  // The start-up's own allocations settle first; the growth is measured from here.
  await sleep(3000);
  found = processes();
  const appStart = rssMiB([found.app]);
  const webStart = rssMiB(found.web);
  const pageStart = await pageAnswer(d, 'return window.__flood.handled;', NaN);
  let peak = 0;
  for (let t = 0; t < seconds; t += 5) {
    await sleep(5000);
    found = processes();
    const now = rssMiB([found.app]) + rssMiB(found.web);
    peak = Math.max(peak, now);
    console.log(`t=${t + 5}s app_mib=${rssMiB([found.app]).toFixed(1)} web_mib=${rssMiB(found.web).toFixed(1)}`);
  }
  const appEnd = rssMiB([found.app]);
  const webEnd = rssMiB(found.web);
  const page = await pageAnswer(d, 'return window.__flood;', { handled: NaN, last: NaN, gaps: NaN });
  await Promise.race([run.screenshot('events-bench-flood', 0), sleep(30000)]);
  const grown = appEnd + webEnd - (appStart + webStart);
  console.log(
    `app ${appStart.toFixed(1)} -> ${appEnd.toFixed(1)} MiB, web process ${webStart.toFixed(1)} -> ${webEnd.toFixed(1)} MiB, ` +
      `peak ${peak.toFixed(1)} MiB; the page handled ${page.handled - pageStart} updates in ${seconds} s ` +
      `(${page.handled} in all, up to peer-${page.last}), ${page.gaps} out of order or missing`,
  );
  console.log(
    `events ratio growth=${(grown / goalMiB).toFixed(3)} grown_mib=${grown.toFixed(1)} per_s=${((page.handled - pageStart) / seconds).toFixed(0)} gaps=${page.gaps}`,
  );
} finally {
  const kill = (list, signal) => {
    for (const p of list) {
      try {
        process.kill(Number(p), signal);
      } catch {
        // already gone
      }
    }
  };
  // An application still busy with a backlog may not end its session in time: it is ended here.
  const closed = run.close().then(() => true);
  if (!(await Promise.race([closed, sleep(30000).then(() => false)]))) {
    kill(found ? [found.app, ...found.web] : [], 'SIGKILL');
    await closed;
  }
  // The stand-in for halven-cli does not notice the application's end by itself.
  kill(found?.server ?? [], 'SIGTERM');
}
