// Screenshots of the form, view and gateway screens for checking by eye:
//   node tests/page/screens-screenshots.mjs [out-dir]
import path from 'node:path';
import fs from 'node:fs';
import { record, serveBuild } from './harness.mjs';
import { emitStatus, launchScreensBrowser, openScreen } from './screens-bridge.mjs';

const out = path.resolve(process.argv[2] ?? 'screenshots');
fs.mkdirSync(out, { recursive: true });
const server = await serveBuild();
const browser = await launchScreensBrowser();
const shot = (page, name) => page.screenshot({ path: path.join(out, `${name}.png`), fullPage: true });

const db = {
  ...record('db-prod', 'Database (prod)', ['prod', 'eu-west']),
  conn: {
    ...record('db-prod', '').conn,
    name: 'Database (prod)',
    remoteAddr: 'db.internal:5432',
    listenAddr: '127.0.0.1:5432',
    protocol: 1,
  },
};
const tags = ['prod', 'eu-west', 'staging', 'lab', 'team-data', 'team-web'];

try {
  let page = await openScreen(browser, server, { records: [db], tags }, '#/edit/create', 'connection-form');
  await shot(page, 'form-add');
  await page.locator('#name').fill('SSH lab');
  await page.locator('#tags').pressSequentially('team');
  await shot(page, 'form-tags-suggestions');
  await page.locator('#tags').fill('');
  await page.locator('#tags').pressSequentially('brand new');
  await shot(page, 'form-tags-new');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Backspace');
  await shot(page, 'form-tags-chip-active');
  await page.close();

  page = await openScreen(browser, server, { records: [db], tags }, '#/edit/db-prod', 'connection-form');
  await page.waitForFunction(() => document.querySelector('#name').value !== '');
  await page.locator('#protocol').click();
  await page.getByRole('option').first().waitFor();
  await shot(page, 'form-edit-protocol');
  await page.close();

  const status = { 'db-prod': { listening: true, listen_addr: '127.0.0.1:5432', last_error: null } };
  page = await openScreen(browser, server, { records: [db], tags, status }, '#/view/db-prod', 'connection-view');
  await page.getByTestId('details-title').filter({ hasText: 'Database' }).waitFor();
  await shot(page, 'view-waiting');
  const base = { id: 'db-prod', peerAddr: null, lastError: null, authUrl: null };
  await emitStatus(page, { ...base, status: 1, ts: '2026-12-15T09:00:01.100Z' });
  await emitStatus(page, { ...base, status: 3, ts: '2026-12-15T09:00:02.200Z' });
  await emitStatus(page, { ...base, status: 5, ts: '2026-12-15T09:00:03.300Z' });
  await emitStatus(page, { ...base, status: 4, lastError: 'connection reset by peer', ts: '2026-12-15T09:05:00Z' });
  await page.getByTestId('log-entry').nth(3).waitFor();
  await page.getByRole('button', { name: 'Export Connection' }).hover();
  await page.getByTestId('tooltip').waitFor();
  await shot(page, 'view-log');
  await page.close();

  page = await openScreen(browser, server, { records: [], tags }, '#/load', 'load-screen');
  await page.locator('#gateway_url').fill('https://gw.example.com');
  await page.locator('#tags').pressSequentially('prod');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Escape');
  await page.getByRole('listbox').waitFor({ state: 'detached' });
  await shot(page, 'load');
  await page.evaluate(() => window.__fake.hold('fetch_routes'));
  await page.getByRole('button', { name: 'Load' }).click();
  await page.mouse.move(0, 0);
  await shot(page, 'load-busy');
  await page.close();

  // Controls whose command is still running (the fake holds it).
  page = await openScreen(browser, server, { records: [], tags, hold: ['upsert'] }, '#/edit/create', 'connection-form');
  await page.locator('#name').fill('SSH lab');
  await page.locator('#remote_address').fill('ssh.lab.example:22');
  await page.getByRole('button', { name: 'Save Connection' }).click();
  await page.mouse.move(0, 0);
  await shot(page, 'form-save-busy');
  await page.close();

  page = await openScreen(
    browser,
    server,
    { records: [db], tags, hold: ['update', 'delete'] },
    '#/view/db-prod',
    'connection-view',
  );
  await page.getByTestId('details-title').filter({ hasText: 'Database' }).waitFor();
  await page.getByTestId('connect-button').click();
  await page.getByRole('button', { name: 'Delete Connection' }).click();
  await page.mouse.move(0, 0);
  await shot(page, 'view-busy');
  await page.close();
} finally {
  await browser.close();
  server.close();
}
console.log(`screenshots in ${out}`);
