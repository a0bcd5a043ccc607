// The form, view and gateway screens in the real application window, with the real API process.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { By, Key, until } from 'selenium-webdriver';
import { invokeIn, launchApp, skip, waitForNoToast as noToast, waitForToast as toast } from './app.mjs';

const GATEWAY = 'https://gw.e2e.test';
const gatewayRoutes = {
  [GATEWAY]: [
    { id: 'ssh-1', name: 'Route SSH', type: 'tcp', from: 'tcp+ssh://ssh.e2e.test:22/', description: '', logoUrl: '' },
    {
      id: 'dns-1',
      name: 'Route DNS',
      type: 'udp',
      from: 'udp+https://gw.e2e.test/ns.e2e.test:53',
      description: '',
      logoUrl: '',
    },
    { id: 'web-1', name: 'Route Web', type: 'http', from: 'https://web.e2e.test/', description: '', logoUrl: '' },
  ],
};

let app;
let d;

const shot = (name) => app.screenshot(name);

const byTestId = (id) => By.css(`[data-testid="${id}"]`);
const go = (hash) => d.executeScript((h) => (location.hash = h), hash);
const find = (locator, ms = 15000) => d.wait(until.elementLocated(locator), ms);
const waitForToast = (text) => toast(d, text);
const waitForNoToast = () => noToast(d);

/** Calls a native command from the page, as the screens do. */
const invoke = (cmd, args) => invokeIn(d, cmd, args);

describe('the screens in the application window', { skip }, () => {
  let id;

  before(async () => {
    app = await launchApp(({ cliConfig }) => {
      fs.writeFileSync(path.join(cliConfig, 'routes.json'), JSON.stringify(gatewayRoutes));
    });
    d = app.driver;
    await d.wait(until.elementLocated(By.css('[data-ready="true"]')), 30000);
  });
  after(async () => {
    await app?.close();
  });

  it('adds a connection with a new tag from the form', async () => {
    await go('#/edit/create');
    await find(byTestId('connection-form'));
    await (await find(By.id('name'))).sendKeys('E2E tunnel');
    await d.findElement(By.id('remote_address')).sendKeys('127.0.0.1:9');
    const tags = d.findElement(By.id('tags'));
    await tags.sendKeys('e2e-new-tag');
    await find(By.xpath(`//*[@role="option" and normalize-space()='New tag "e2e-new-tag"']`));
    await tags.sendKeys(Key.ENTER);
    await tags.sendKeys(Key.ESCAPE);
    await shot('e2e-form');
    await d.findElement(By.css('button[type="submit"]')).click();
    await waitForToast('Connection saved: "E2E tunnel"');

    const listed = await invoke('list', { selector: { all: true, ids: [], tags: [] } });
    const saved = listed.ok.find((r) => r.conn?.name === 'E2E tunnel');
    assert.ok(saved, JSON.stringify(listed));
    assert.deepEqual(saved.tags, ['e2e-new-tag']);
    assert.equal(saved.conn.listenAddr, null);
    assert.equal(saved.conn.protocol, 1);
    id = saved.id;
    assert.deepEqual((await invoke('get_tags')).ok, ['e2e-new-tag']);
  });

  it('connects it from its view and shows the listener in the live log', async () => {
    await go(`#/view/${encodeURIComponent(id)}`);
    await find(By.xpath(`//*[@data-testid="details-title" and normalize-space()='E2E tunnel']`));
    await waitForNoToast();
    await (await find(byTestId('connect-button'))).click();
    await waitForToast('Connected to tunnel E2E tunnel');
    await find(
      By.xpath(`//*[@data-testid="log-message" and normalize-space()='Listening for new connections']`),
      20000,
    );
    assert.match(await d.findElement(byTestId('connect-button')).getText(), /DISCONNECT/);
    await shot('e2e-view');
  });

  it('loads the routes of a gateway and shows them in the list', async () => {
    await go('#/load');
    await (await find(By.id('gateway_url'))).sendKeys(GATEWAY);
    await shot('e2e-load');
    await d.findElement(By.css('button[type="submit"]')).click();
    await waitForToast('3 Total Connections loaded');
    await d.wait(async () => (await d.executeScript(() => location.hash)) === '#/manage', 10000);
    const folder = await find(By.css('[data-folder="All Connections"] button[aria-expanded]'));
    await folder.click();
    for (const name of ['E2E tunnel', 'Route SSH', 'Route DNS']) {
      await find(By.xpath(`//*[@data-row]//*[normalize-space()='${name}']`));
    }
    assert.equal((await d.findElements(By.xpath(`//*[normalize-space()='Route Web']`))).length, 0);
    await shot('e2e-list-after-load');

    const listed = (await invoke('list', { selector: { all: true, ids: [], tags: [] } })).ok;
    const dns = listed.find((r) => r.source === 'portal-route-dns-1');
    assert.equal(dns.conn.remoteAddr, 'ns.e2e.test:53');
    assert.equal(dns.conn.halvenUrl, 'https://gw.e2e.test/ns.e2e.test:53');
    assert.equal(dns.conn.protocol, 2);
  });
});
