// Takes the screenshots a person checks by eye: node tests/page/screenshots.mjs [out-dir]
import path from 'node:path';
import fs from 'node:fs';
import { launchBrowser, openPage, record, serveBuild } from './harness.mjs';

const out = path.resolve(process.argv[2] ?? 'screenshots');
fs.mkdirSync(out, { recursive: true });
const server = await serveBuild();
const browser = await launchBrowser();
try {
  let page = await openPage(browser, server, { records: [] });
  await page.getByText('No connections yet').waitFor();
  await page.screenshot({ path: path.join(out, 'list-empty.png') });
  await page.close();

  const records = [
    record('web-prod', 'Web (prod)', ['prod', 'web']),
    record('db-prod', 'Database (prod)', ['prod']),
    record('ssh-lab', 'SSH lab', ['lab']),
    record('metrics', '', []),
  ];
  const status = {
    'web-prod': { listening: true, listen_addr: '127.0.0.1:8443', last_error: null },
    'db-prod': { listening: true, listen_addr: '', last_error: null },
  };
  page = await openPage(browser, server, { records, status, tags: ['prod', 'web', 'lab'] });
  await page.locator('[data-folder]').first().waitFor();
  for (const name of ['prod', 'Untagged']) await page.locator(`[data-folder="${name}"] button[aria-expanded]`).click();
  await page.screenshot({ path: path.join(out, 'list-folders-open.png'), fullPage: true });
  await page.getByRole('button', { name: 'Actions for prod', exact: true }).click();
  await page.getByRole('menuitem').first().waitFor();
  await page.screenshot({ path: path.join(out, 'list-folder-menu.png') });
  await page.keyboard.press('Escape');
  await page.getByTestId('palette-toggle').click();
  await page.getByRole('option').first().waitFor();
  await page.screenshot({ path: path.join(out, 'palette-open.png') });
  await page.keyboard.type('prod');
  await page.waitForTimeout(200);
  await page.screenshot({ path: path.join(out, 'palette-query.png') });
  await page.close();

  // Controls whose command is still running (the fake holds it).
  page = await openPage(browser, server, {
    records,
    status,
    tags: ['prod', 'web', 'lab'],
    hold: ['import', 'update', 'export'],
  });
  await page.locator('[data-folder]').first().waitFor();
  await page.locator('[data-folder="Untagged"] button[aria-expanded]').click();
  await page.getByRole('button', { name: 'Import All' }).click();
  await page.locator('[data-row="metrics"] [data-testid="quick-toggle"]').click();
  await page.getByRole('button', { name: 'Actions for metrics', exact: true }).click();
  await page.getByRole('menuitem', { name: 'Export', exact: true }).click();
  await page.getByTestId('actions-menu').waitFor({ state: 'detached' });
  await page.mouse.move(0, 0);
  await page.screenshot({ path: path.join(out, 'list-busy.png'), fullPage: true });
  await page.getByRole('button', { name: 'Actions for metrics', exact: true }).click();
  await page.getByRole('menuitem').first().waitFor();
  await page.mouse.move(0, 0);
  await page.screenshot({ path: path.join(out, 'list-busy-menu.png') });
  await page.close();
} finally {
  await browser.close();
  server.close();
}
console.log(`screenshots in ${out}`);
