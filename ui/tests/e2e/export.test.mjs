// Export in the real application window, through its own save dialog (answered by typing a path
// into it with xdotool, as a person would), through a link that another user planted in a folder
// that everyone may write.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { eventually, launchApp, skip, sleep, waitForNoToast, waitForToast } from './app.mjs';

const OTHER_USER = 65534;
const needs = skip || (process.getuid() !== 0 && 'planting a link of another user needs root');

// Runs `command`, given 20 s: a dialog that never shows must not hold the run up.
function run(command, args, env = process.env) {
  return new Promise((resolve, reject) =>
    execFile(command, args, { env, timeout: 20000 }, (error, stdout, stderr) =>
      error ? reject(new Error(`${command} ${args.join(' ')}: ${stderr || error.message}`)) : resolve(stdout),
    ),
  );
}

const names = (folder) => fs.readdirSync(folder).sort();

describe('export in the application window', { skip: needs }, () => {
  let app;
  let d;
  let top;

  before(async () => {
    app = await launchApp();
    d = app.driver;
    await d.wait(async () => (await d.findElements(By.css('[data-ready="true"]'))).length > 0, 60000);
    top = fs.mkdtempSync(path.join(os.tmpdir(), 'halven-e2e-export-'));
    fs.chmodSync(top, 0o755);
  });

  after(async () => {
    await app?.close();
    if (top) fs.rmSync(top, { recursive: true, force: true });
  });

  /**
   * Clicks "Export All", answers the save dialog with `file` (and, since it is there already, its
   * question whether to replace it) and waits for the toast `toast`.
   */
  async function exportAllTo(file, toast) {
    await waitForNoToast(d);
    const env = { ...process.env, DISPLAY: app.display };
    const clicked = d.findElement(By.xpath("//button[contains(., 'Export All')]")).click();
    const dialog = (await run('xdotool', ['search', '--sync', '--onlyvisible', '--name', '^Save File$'], env))
      .trim()
      .split('\n')[0];
    await run('xdotool', ['windowfocus', '--sync', dialog, 'key', 'ctrl+a', 'type', '--delay', '2', file], env);
    await run('xdotool', ['key', '--window', dialog, 'Return'], env);
    // The question is a window without a name inside the dialog, its "Replace" at the bottom right:
    // clicked there, as a person would.
    const question = await eventually('the question whether to replace the file', async () => {
      const unnamed = (await run('xdotool', ['search', '--onlyvisible', '--name', '^$'], env)).trim().split('\n');
      for (const id of unnamed) {
        const at = (await run('xdotool', ['getwindowgeometry', id], env)).match(
          /Position: (\d+),(\d+).*Geometry: (\d+)x(\d+)/s,
        );
        const [x, y, width] = at ? at.slice(1).map(Number) : [];
        if (x > 0 && y > 0 && width > 100) return at.slice(1).map(Number);
      }
      return null;
    });
    const [x, y, width, height] = question;
    await sleep(300);
    await run(
      'xdotool',
      ['mousemove', String(x + Math.round(width * 0.75)), String(y + height - 18), 'click', '1'],
      env,
    );
    await clicked;
    await waitForToast(d, toast);
  }

  it('follows no link that another user planted in a folder that everyone may write', async () => {
    const shared = fs.mkdtempSync(path.join(top, 'shared-'));
    fs.chmodSync(shared, 0o1777);
    const home = fs.mkdtempSync(path.join(top, 'home-'));
    const keys = path.join(home, 'keys');
    fs.writeFileSync(keys, "the user's keys");
    const planted = path.join(shared, 'report.json');
    fs.symlinkSync(keys, planted);
    fs.lchownSync(planted, OTHER_USER, OTHER_USER);

    await exportAllTo(planted, 'Unable to Export config: unknown');
    await app.screenshot('export-through-a-planted-link');
    assert.equal(fs.readFileSync(keys, 'utf8'), "the user's keys");
    assert.equal(fs.readlinkSync(planted), keys);
    assert.deepEqual(names(home), ['keys']);
    assert.deepEqual(names(shared), ['report.json']);

    // The user's own link there is followed, and stays a link.
    const own = path.join(shared, 'mine.json');
    fs.symlinkSync(keys, own);
    await exportAllTo(own, 'Connection export complete');
    assert.equal(fs.readlinkSync(own), keys);
    await eventually('the export in the file the link leads to', () =>
      fs.readFileSync(keys, 'utf8').includes('"records"'),
    );
  });
});
