// End-to-end tests of halven-zezodov in a real window under Xvfb, with the real halven-cli beside
// it. Run by ctest as: xvfb-run -a dbus-run-session -- node --test app.test.mjs <bin folder>
// Every launch gets its own HOME, XDG folders and 0700 runtime folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import net from 'node:net';

const binDir = path.resolve(process.env.HALVEN_BIN_DIR || 'out/bin');
const app = path.join(binDir, 'halven-zezodov');
const logName = 'HALVEN Zezodov.log';
const identifier = 'com.halvencontrol.zezodov';
const screenshots = process.env.HALVEN_SCREENSHOT_DIR || path.join(os.tmpdir(), 'halven-e2e-screenshots');

function privateEnv() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'halven-e2e-'));
  const dirs = { root, home: path.join(root, 'home'), config: path.join(root, 'config'),
    state: path.join(root, 'state'), runtime: path.join(root, 'runtime') };
  for (const d of [dirs.home, dirs.config, dirs.state]) fs.mkdirSync(d, { recursive: true });
  fs.mkdirSync(dirs.runtime, { mode: 0o700 });
  const env = { ...process.env, HOME: dirs.home, XDG_CONFIG_HOME: dirs.config, XDG_STATE_HOME: dirs.state,
    XDG_RUNTIME_DIR: dirs.runtime, NO_AT_BRIDGE: '1' };
  delete env.HALVEN_ZEZODOV_AUTOMATION;
  return { dirs, env, logFile: path.join(dirs.state, identifier, logName) };
}

// A launched process with its output collected; `exited` resolves with its status.
function launch(program, env, args = []) {
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { child, stdout: '', stderr: '' };
  child.stdout.on('data', (d) => (run.stdout += d));
  child.stderr.on('data', (d) => (run.stderr += d));
  run.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return run;
}

async function waitFor(what, check, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const readLog = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '');
const line = /^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[([^\]]+)\]\[(ERROR|WARN|INFO)\] /;

// The status `run` ends with, or 'hung' when it is still running after `ms`.
const exitWithin = (run, ms) => Promise.race([run.exited, new Promise((r) => setTimeout(() => r('hung'), ms))]);

async function stop(run) {
  if (run.child.exitCode === null && run.child.signalCode === null) run.child.kill('SIGTERM');
  return run.exited;
}

function apiProcessOf(logText) {
  const m = logText.match(/--grpc-addr 127\.0\.0\.1:(\d+)|on 127\.0\.0\.1:(\d+)/);
  return m && (m[1] || m[2]);
}

test('the application starts with halven-cli beside it and logs that the backend is ready', async () => {
  const { env, logFile } = privateEnv();
  const run = launch(app, env);
  try {
    await waitFor('backend is ready', () => readLog(logFile).includes('[zezodov_lib][INFO] backend is ready\n'));
    const log = readLog(logFile);
    assert.ok(log.includes('[zezodov_lib][INFO] Successfully connected to local HALVEN API server\n'), log);
    for (const l of log.split('\n').filter((l) => l.length > 0)) {
      if (!l.startsWith('[')) continue; // continuation of a multi-line record
      assert.match(l, line);
    }
    // The same records go to standard output.
    await waitFor('stdout', () => run.stdout.includes('backend is ready'));
  } finally {
    await stop(run);
  }
});

test('a second launch hands over, ends with status 0 and the first keeps running', async () => {
  const { env, logFile } = privateEnv();
  const first = launch(app, env);
  try {
    await waitFor('backend is ready', () => readLog(logFile).includes('backend is ready'));
    const second = launch(app, env, ['--ignored-argument']);
    const status = await exitWithin(second, 20000);
    assert.deepEqual(status, { code: 0, signal: null });
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(first.child.exitCode, null, 'the first instance ended');
    assert.equal((readLog(logFile).match(/backend is ready/g) || []).length, 1, 'the second started a backend');
  } finally {
    await stop(first);
  }
});

test('a second launch from a folder named in Latin-1, with such an argument, hands over as any other', async () => {
  const { env, dirs, logFile } = privateEnv();
  // "résumé" and "café" in Latin-1: bytes that are not UTF-8, as older systems name folders.
  fs.mkdirSync(Buffer.concat([Buffer.from(`${dirs.root}/r`), Buffer.from([0xe9]), Buffer.from('sum'), Buffer.from([0xe9])]));
  const first = launch(app, env);
  try {
    await waitFor('backend is ready', () => readLog(logFile).includes('backend is ready'));
    const script = String.raw`cd "$(printf '%s/r\351sum\351' "$1")" && exec "$2" "$(printf 'caf\351')"`;
    const second = launch('/bin/sh', env, ['-c', script, 'sh', dirs.root, app]);
    const status = await exitWithin(second, 20000);
    if (status === 'hung') await stop(second);
    assert.deepEqual(status, { code: 0, signal: null }, second.stderr);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(first.child.exitCode, null, 'the first instance ended');
    assert.equal((readLog(logFile).match(/backend is ready/g) || []).length, 1, 'the second started a backend');
  } finally {
    await stop(first);
    fs.rmSync(dirs.root, { recursive: true, force: true });
  }
});

test('a foreign file at the rendezvous socket is reported and a second launch still never runs beside the first', async () => {
  const { env, dirs, logFile } = privateEnv();
  const socket = path.join(dirs.runtime, 'com_halvencontrol_zezodov_si.sock');
  fs.writeFileSync(socket, 'planted');
  fs.chownSync(socket, 65534, 65534);
  const first = launch(app, env);
  try {
    await waitFor('backend is ready', () => readLog(logFile).includes('backend is ready'));
    assert.ok(readLog(logFile).split('\n').some((l) => l.includes('][ERROR] ') && l.includes(socket)),
      `the planted file is not reported:\n${readLog(logFile)}`);
    const second = launch(app, env);
    const status = await exitWithin(second, 20000);
    if (status === 'hung') await stop(second);
    assert.notEqual(status, 'hung', 'the second launch runs beside the first');
    assert.equal(first.child.exitCode, null, 'the first instance ended');
    assert.equal((readLog(logFile).match(/backend is ready/g) || []).length, 1, 'the second started a backend');
    assert.equal(fs.readFileSync(socket, 'utf8'), 'planted');
  } finally {
    await stop(first);
    fs.rmSync(dirs.root, { recursive: true, force: true });
  }
});

test('without halven-cli beside it the application stops with "Unable to spawn HALVEN API process"', async () => {
  const { env, dirs } = privateEnv();
  const lonely = path.join(dirs.root, 'bin');
  fs.mkdirSync(lonely);
  fs.copyFileSync(app, path.join(lonely, 'halven-zezodov'));
  fs.chmodSync(path.join(lonely, 'halven-zezodov'), 0o755);
  const run = launch(path.join(lonely, 'halven-zezodov'), env);
  const status = await exitWithin(run, 30000);
  assert.notEqual(status, 'hung');
  assert.notEqual(status.code, 0);
  assert.match(run.stderr, /Unable to spawn HALVEN API process: .*halven-cli/);
});

test('when halven-cli is killed the application ends with status 0 after the terminated line', async () => {
  const { env, logFile } = privateEnv();
  const run = launch(app, env);
  await waitFor('backend is ready', () => readLog(logFile).includes('backend is ready'));
  const port = apiProcessOf(readLog(logFile));
  assert.ok(port, 'the API process port is in the log');
  const pid = Number(execFileSync('pgrep', ['-f', `halven-cli api --grpc-addr 127.0.0.1:${port}$`]).toString().trim());
  process.kill(pid, 'SIGKILL');
  const status = await exitWithin(run, 20000);
  assert.deepEqual(status, { code: 0, signal: null });
  const log = readLog(logFile);
  assert.match(log, /\[zezodov_lib\]\[ERROR\] HALVEN API process terminated with exit code: none \(signal: 9\)\n$/);
});

test('a log file of 40,000 bytes or more is begun anew at start, a smaller one is kept', async () => {
  for (const [size, kept] of [[40000, false], [39000, true]]) {
    const { env, logFile } = privateEnv();
    fs.mkdirSync(path.dirname(logFile), { recursive: true });
    fs.writeFileSync(logFile, 'x'.repeat(size - 1) + '\n');
    const run = launch(app, env);
    try {
      await waitFor('backend is ready', () => readLog(logFile).includes('backend is ready'));
      const log = readLog(logFile);
      assert.equal(log.startsWith('xxxx'), kept, `file of ${size} bytes`);
      assert.ok(fs.statSync(logFile).size <= 40000);
    } finally {
      await stop(run);
    }
  }
});

test('under a file size limit smaller than its log the application goes on and reports the lines it could not keep', async () => {
  const { env, logFile } = privateEnv();
  // Room for the tray icon's image (under 1 KiB), not for the log after an earlier run's lines.
  const limit = 2048;
  fs.mkdirSync(path.dirname(logFile), { recursive: true });
  fs.writeFileSync(logFile, `${'x'.repeat(limit - 1)}\n`);
  const run = launch('/usr/bin/prlimit', env, [`--fsize=${limit}`, '--', app]);
  try {
    const ended = () => run.child.exitCode !== null || run.child.signalCode !== null;
    await waitFor('backend is ready', () => run.stdout.includes('backend is ready') || ended());
    await new Promise((r) => setTimeout(r, 1000));
    assert.deepEqual({ code: run.child.exitCode, signal: run.child.signalCode }, { code: null, signal: null },
      `the application ended:\n${run.stderr}`);
    assert.match(run.stderr, /log: unable to write to the log file \(File too large\): .*backend is ready/);
    assert.equal(fs.statSync(logFile).size, limit);
  } finally {
    await stop(run);
  }
});

test('a setup that cannot go on reports its reason in the log file as well as on standard error', async () => {
  // The tray icon cannot be written (a folder holds its name), and the runtime folder cannot be
  // made (a file holds its name).
  const cases = [
    ['tray icon', (runtime) => fs.mkdirSync(path.join(runtime, identifier, 'tray-icon.png'), { recursive: true }),
      /tray-icon\.png/],
    ['runtime folder', (runtime) => fs.writeFileSync(path.join(runtime, identifier), 'not a folder'),
      /runtime folder .*com\.halvencontrol\.zezodov.*Not a directory/],
  ];
  for (const [what, spoil, reason] of cases) {
    const { env, dirs, logFile } = privateEnv();
    spoil(dirs.runtime);
    const run = launch(app, env);
    const status = await exitWithin(run, 30000);
    if (status === 'hung') await stop(run);
    assert.notEqual(status, 'hung', what);
    assert.notEqual(status.code, 0, what);
    const errors = readLog(logFile).split('\n').filter((l) => /\]\[ERROR\] /.test(l));
    assert.ok(errors.some((l) => reason.test(l)), `${what}: the log holds no record of the reason:\n${readLog(logFile)}\n` +
      `stderr:\n${run.stderr}`);
    assert.match(run.stderr, reason, what);
    assert.equal(apiProcessOf(readLog(logFile)), null, `${what}: an API process was started`);
  }
});

// ---- WebDriver ----------------------------------------------------------------------------

async function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function wd(base, method, url, body) {
  const response = await fetch(base + url, { method, headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body) });
  const json = await response.json();
  if (!response.ok) throw new Error(`${method} ${url}: ${JSON.stringify(json.value)}`);
  return json.value;
}

test('the real window answers the bridge, checks permissions, serves the asset fallbacks and shows the page', async () => {
  const { env, logFile } = privateEnv();
  const port = await freePort();
  const driver = launch('/usr/bin/WebKitWebDriver', { ...env, HALVEN_ZEZODOV_AUTOMATION: '1' }, [`--port=${port}`]);
  const base = `http://127.0.0.1:${port}`;
  let session;
  try {
    await waitFor('the driver', async () => {
      try { return (await fetch(base + '/status')).ok; } catch { return false; }
    });
    session = await wd(base, 'POST', '/session', { capabilities: { alwaysMatch: {
      browserName: 'HALVEN Zezodov', 'webkitgtk:browserOptions': { binary: app, args: [] } } } });
    const id = session.sessionId;
    const run = (script, args = []) => wd(base, 'POST', `/session/${id}/execute/async`, { script, args });
    const call = `const [cmd, a, done] = arguments;
      window.__ZEZODOV__.invoke(cmd, a).then((v) => done({ ok: v }), (e) => done({ err: e, type: typeof e }));`;

    await waitFor('the page', async () => (await wd(base, 'GET', `/session/${id}/url`)).endsWith('/index.html'));
    assert.equal(await wd(base, 'GET', `/session/${id}/title`), 'HALVEN Zezodov');

    assert.deepEqual(await run(call, ['plugin:log|log', { level: 4, message: 'from the page', location: 'e2e@t.js:1:2' }]),
      { ok: null });
    await waitFor('the page record', () => readLog(logFile).includes('[webview:e2e@t.js:1:2][WARN] from the page\n'));
    await run(call, ['plugin:log|log', { level: 2, message: 'debug is dropped', location: '' }]);

    const refused = await run(call, ['plugin:window|close', {}]);
    assert.equal(refused.type, 'string');
    assert.match(refused.err, /plugin:window\|close/);
    assert.deepEqual(await run(call, ['plugin:shell|open', { path: 'https://example.invalid' }]).then((r) => r.type), 'string');
    assert.deepEqual(await run(call, ['List', {}]), { err: 'Command List not found', type: 'string' });
    assert.deepEqual(await run(call, ['wait_for_backend', {}]), { ok: true });

    const fetchText = `const [u, done] = arguments; fetch(u).then((r) => r.text()).then(done, (e) => done('failed ' + e));`;
    const index = await run(fetchText, ['/index.html']);
    assert.match(index, /<div id="app"><\/div>/);
    for (const missing of ['/', '/no/such/page', '/index']) {
      assert.equal(await run(fetchText, [missing]), index, missing);
    }
    assert.equal(readLog(logFile).includes('debug is dropped'), false);

    // Events: a page listener receives what the page emits.
    const event = await run(`const done = arguments[0];
      window.__ZEZODOV__.listen('e2e-event', (e) => done(e)).then(() =>
        window.__ZEZODOV__.invoke('plugin:event|emit', { event: 'e2e-event', payload: { n: 1 } }));`);
    assert.equal(event.event, 'e2e-event');
    assert.deepEqual(event.payload, { n: 1 });

    fs.mkdirSync(screenshots, { recursive: true });
    await new Promise((r) => setTimeout(r, 1000));
    const png = await wd(base, 'GET', `/session/${id}/screenshot`);
    fs.writeFileSync(path.join(screenshots, 'main-window.png'), Buffer.from(png, 'base64'));
  } finally {
    if (session) await wd(base, 'DELETE', `/session/${session.sessionId}`).catch(() => {});
    await stop(driver);
  }
});
