// The real application window under Xvfb, driven through WebKitWebDriver, with the real
// halven-cli beside it: a stored connection shows in the list, connecting it shows its address.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { By } from 'selenium-webdriver';
import { eventually, freePort, invokeIn, launchApp, skip } from './app.mjs';

describe('the application window', { skip }, () => {
  let app;
  let d;

  before(async () => {
    app = await launchApp();
    d = app.driver;
  });

  after(async () => {
    await app?.close();
  });

  const text = (css) =>
    d.executeScript('const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : null;', css);
  const click = (css) => d.findElement(By.css(css)).click();

  it('lists a stored connection, connects it and shows its listen address', async () => {
    await eventually('the connection list', async () => (await text('h1')) === 'Manage Connections', 60000);
    const listenPort = await freePort();
    const listenAddr = `127.0.0.1:${listenPort}`;
    const stored = await invokeIn(d, 'upsert', {
      record: {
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
    });
    assert.equal(stored.error, undefined, `upsert failed: ${stored.error}`);

    // The page before the reload may already list the record (its first list can come after the
    // upsert), so the folder is looked for only once the reloaded page is there: the old one goes
    // away under the click otherwise.
    await d.executeScript('window.__e2eBeforeReload = true; location.reload();');
    await eventually(
      'the folder of the stored connection in the reloaded page',
      async () =>
        d.executeScript(
          'return window.__e2eBeforeReload === undefined && document.querySelector(arguments[0]) !== null;',
          '[data-folder="e2e"] button',
        ),
      30000,
    );
    await click('[data-folder="e2e"] button[aria-expanded]');
    assert.equal(await text('[data-row="e2e-web"] td'), 'End to end');
    assert.equal(await text('[data-row="e2e-web"] [data-testid="row-status"]'), 'Inactive');

    await click('[data-row="e2e-web"] [data-testid="quick-toggle"]');
    await eventually(
      'the listen address in the status cell',
      async () => (await text('[data-row="e2e-web"] [data-testid="row-status"]')) === listenAddr,
      20000,
    ).catch(async (e) => {
      throw new Error(
        `${e.message}; status cell reads "${await text('[data-row="e2e-web"] [data-testid="row-status"]')}"\n${app.driverLog()}`,
      );
    });
    assert.equal(await text('[data-folder="e2e"] [data-testid="folder-count"]'), '1 of 1');
    await app.screenshot('app-window-list', 800);
  });
});
