import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, record, toast, usePage } from './harness.mjs';

const ui = usePage();

const three = [record('r1', 'alpha', ['A']), record('r2', 'beta', ['A', 'B']), record('r3', 'gamma', [])];

const folderNames = (page) => page.locator('[data-folder]').evaluateAll((rows) => rows.map((r) => r.dataset.folder));
const openFolder = (page, name, kind) =>
  page.locator(`[data-folder="${name}"]${kind ? `[data-kind="${kind}"]` : ''} button[aria-expanded]`).click();
const rowStatus = (page, id) => page.locator(`[data-row="${id}"] [data-testid="row-status"]`).first().textContent();
const folderCount = (page, name) => page.locator(`[data-folder="${name}"] [data-testid="folder-count"]`).textContent();

async function menuItem(page, opener, label) {
  await page.getByRole('button', { name: opener, exact: true }).first().click();
  await page.getByRole('menuitem', { name: label, exact: true }).click();
}

describe('the connection list', () => {
  it('shows the empty state without records and never asks for the status', async () => {
    const page = await ui.open({ records: [] });
    await page.getByText('No connections yet').waitFor();
    assert.deepEqual(
      (await calls(page)).filter((c) => !c.cmd.startsWith('plugin:') && c.cmd !== 'wait_for_backend').map((c) => c.cmd),
      ['get_tags', 'list'],
    );
    assert.ok((await page.getByRole('link', { name: 'Auto Load' }).count()) >= 1);
    await page.close();
  });

  it('loads with the exact argument objects and lays folders out in get_tags order', async () => {
    const page = await ui.open({ records: three, tags: ['B', 'A', 'Z'] });
    await page.locator('[data-folder]').first().waitFor();
    assert.deepEqual(await folderNames(page), ['B', 'A', 'Untagged', 'All Connections']);
    const all = { all: true, ids: [], tags: [] };
    assert.deepEqual((await calls(page, 'list'))[0].args, { selector: all });
    assert.deepEqual((await calls(page, 'get_status'))[0].args, { selector: all });
    assert.equal((await calls(page, 'get_tags'))[0].args, undefined);
    // every folder starts closed
    assert.equal(await page.locator('[data-row]').count(), 0);
    assert.equal(await folderCount(page, 'A'), '0 of 2');
    assert.equal(await folderCount(page, 'All Connections'), '0 of 3');
    // only tag folders have an actions menu
    assert.equal(await page.locator('[data-folder="Untagged"] [aria-haspopup]').count(), 0);
    assert.equal(await page.locator('[data-folder="All Connections"] [aria-haspopup]').count(), 0);
    assert.equal(await page.locator('[data-folder="A"] [aria-haspopup]').count(), 1);
    await page.close();
  });

  it('shows the listen address, "Listening" or "Inactive" in a row status cell', async () => {
    const status = {
      r1: { listening: true, listen_addr: '127.0.0.1:5000', last_error: null },
      r2: { listening: true, listen_addr: '', last_error: null },
    };
    const page = await ui.open({ records: three, status });
    await openFolder(page, 'All Connections');
    assert.equal(await rowStatus(page, 'r1'), '127.0.0.1:5000');
    assert.equal(await rowStatus(page, 'r2'), 'Listening');
    assert.equal(await rowStatus(page, 'r3'), 'Inactive');
    assert.equal(await folderCount(page, 'All Connections'), '2 of 3');
    assert.equal(
      await page.locator('[data-row="r1"] [data-testid="quick-toggle"]').getAttribute('data-listening'),
      'true',
    );
    assert.equal(
      await page.locator('[data-row="r3"] [data-testid="quick-toggle"]').getAttribute('data-listening'),
      'false',
    );
    await page.close();
  });

  it('keeps a tag named like a fixed folder apart from it', async () => {
    const records = [record('r1', 'one', ['Untagged']), record('r2', 'two', [])];
    const page = await ui.open({ records });
    await page.locator('[data-folder]').first().waitFor();
    assert.deepEqual(await folderNames(page), ['Untagged', 'Untagged', 'All Connections']);
    await openFolder(page, 'Untagged', 'untagged');
    assert.deepEqual(await page.locator('[data-row]').evaluateAll((r) => r.map((x) => x.dataset.row)), ['r2']);
    assert.equal(await page.locator('[data-folder="Untagged"][data-kind="tag"] [aria-haspopup]').count(), 1);
    await page.close();
  });

  it('keeps open folders open after leaving the list and coming back', async () => {
    const page = await ui.open({ records: three });
    await openFolder(page, 'B');
    await page.locator('[data-row="r2"]').waitFor();
    await page.evaluate(() => (location.hash = '#/edit/create'));
    await page.locator('[data-folder]').first().waitFor({ state: 'detached' });
    await page.evaluate(() => (location.hash = '#/'));
    await page.locator('[data-row="r2"]').waitFor();
    assert.equal(await page.locator('[data-folder="A"] button[aria-expanded]').getAttribute('aria-expanded'), 'false');
    await page.close();
  });

  it('connects one row with the quick toggle and disconnects it from its menu', async () => {
    const page = await ui.open({ records: three });
    await openFolder(page, 'Untagged');
    await page.locator('[data-row="r3"] [data-testid="quick-toggle"]').click();
    assert.equal(await toast(page, 'Connected to tunnel gamma'), 'success');
    assert.deepEqual((await calls(page, 'update'))[0].args, {
      updateRequest: { connected: true, connectionIds: ['r3'] },
    });
    assert.equal(await rowStatus(page, 'r3'), '127.0.0.1:41000');
    assert.equal(await folderCount(page, 'Untagged'), '1 of 1');
    await menuItem(page, 'Actions for gamma', 'Disconnect');
    assert.equal(await toast(page, 'Disconnected tunnel gamma'), 'success');
    assert.deepEqual((await calls(page, 'update'))[1].args, {
      updateRequest: { connected: false, connectionIds: ['r3'] },
    });
    assert.equal(await rowStatus(page, 'r3'), 'Inactive');
    await page.close();
  });

  it('reports a failed connect and leaves the status as it was', async () => {
    const page = await ui.open({ records: three, fail: { update: 'gRPC call failed: unavailable' } });
    await openFolder(page, 'Untagged');
    await page.locator('[data-row="r3"] [data-testid="quick-toggle"]').click();
    assert.equal(await toast(page, 'Error while connecting tunnel gamma'), 'error');
    assert.equal(await rowStatus(page, 'r3'), 'Inactive');
    await page.close();
  });

  it('connects and disconnects a whole tag group with one update', async () => {
    const records = [record('a1', 'x', ['T']), record('a2', 'y', ['T']), record('a3', 'z', ['T'])];
    const page = await ui.open({ records });
    await menuItem(page, 'Actions for T', 'Connect All');
    assert.equal(await toast(page, 'Connected to tunnel group T'), 'success');
    assert.deepEqual((await calls(page, 'update'))[0].args, {
      updateRequest: { connected: true, connectionIds: ['a1', 'a2', 'a3'] },
    });
    assert.equal(await folderCount(page, 'T'), '3 of 3');
    await page.evaluate(() => (window.__fake.fail.update = 'gRPC call failed: x'));
    await menuItem(page, 'Actions for T', 'Disconnect All');
    assert.equal(await toast(page, 'Error while disconnecting tunnel group T'), 'error');
    assert.equal(await folderCount(page, 'T'), '3 of 3');
    await page.close();
  });

  it('deletes a tag group only after the warning is confirmed', async () => {
    const page = await ui.open({ records: three, confirm: false });
    await menuItem(page, 'Actions for B', 'Delete B');
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'plugin:dialog|confirm'));
    assert.deepEqual((await calls(page, 'plugin:dialog|confirm'))[0].args, {
      message: 'All connections with tag B will be deleted.',
      title: 'Delete Connections?',
      kind: 'warning',
    });
    await page.waitForTimeout(100);
    assert.equal((await calls(page, 'delete')).length, 0);

    await page.evaluate(
      () =>
        (window.__ZEZODOV__.invoke = ((inv) => (cmd, args) =>
          cmd === 'plugin:dialog|confirm'
            ? (window.__fake.calls.push({ cmd, args }), Promise.resolve(true))
            : inv(cmd, args))(window.__ZEZODOV__.invoke)),
    );
    await menuItem(page, 'Actions for B', 'Delete B');
    assert.equal(await toast(page, 'Deleted Connection Group B'), 'success');
    assert.deepEqual((await calls(page, 'delete'))[0].args, { selector: { all: false, ids: [], tags: ['B'] } });
    await page.locator('[data-folder="B"]').waitFor({ state: 'detached' });
    assert.deepEqual(await folderNames(page), ['A', 'Untagged', 'All Connections']);
    await page.close();
  });

  it('deletes a row without asking and shows the table without it after the refresh', async () => {
    const page = await ui.open({ records: three });
    await openFolder(page, 'All Connections');
    await menuItem(page, 'Actions for alpha', 'Delete');
    assert.equal(await toast(page, 'Deleted Connection alpha'), 'success');
    assert.deepEqual((await calls(page, 'delete'))[0].args, { selector: { all: false, ids: ['r1'], tags: [] } });
    assert.equal((await calls(page, 'plugin:dialog|confirm')).length, 0);
    await page.locator('[data-row="r1"]').waitFor({ state: 'detached' });
    assert.equal(await folderCount(page, 'All Connections'), '0 of 2');
    await page.close();
  });

  for (const [what, menuOpener, item, toastText] of [
    ['a row', 'Actions for alpha', 'Delete', 'An error occurred deleting Connection: alpha'],
    ['a tag group', 'Actions for A', 'Delete A', 'An error occurred deleting Connection Group: A'],
  ]) {
    it(`reports a failed delete of ${what}`, async () => {
      const page = await ui.open({ records: three, fail: { delete: 'gRPC call failed: x' } });
      await openFolder(page, 'All Connections');
      await menuItem(page, menuOpener, item);
      assert.equal(await toast(page, toastText), 'error');
      await page.close();
    });
  }

  for (const [what, seed, text, type] of [
    ['a finished import', {}, 'Import successful', 'success'],
    [
      'a cancelled file dialog',
      { fail: { import: 'User canceled file selection' } },
      'User canceled file selection',
      'success',
    ],
  ]) {
    it(`shows ${what} as a success toast and refreshes`, async () => {
      const page = await ui.open({ records: three, ...seed });
      await page.locator('[data-folder]').first().waitFor();
      const before = (await calls(page, 'list')).length;
      await page.getByRole('button', { name: 'Import All' }).click();
      assert.equal(await toast(page, text), type);
      await page.waitForFunction((n) => window.__fake.calls.filter((c) => c.cmd === 'list').length > n, before);
      assert.equal((await calls(page, 'import'))[0].args, undefined);
      await page.close();
    });
  }

  it('carries the failure text in the toast of a failed import', async () => {
    const page = await ui.open({ records: three, fail: { import: 'import call failed: bad file' } });
    await page.getByRole('button', { name: 'Import All' }).click();
    assert.equal(await toast(page, 'Unable to import: import call failed: bad file'), 'error');
    await page.close();
  });

  it('exports a tag, a row and everything with the right requests and toasts', async () => {
    const page = await ui.open({ records: three });
    await menuItem(page, 'Actions for A', 'Export Tag A');
    assert.equal(await toast(page, 'Connection export complete'), 'success');
    await openFolder(page, 'All Connections');
    await menuItem(page, 'Actions for beta', 'Export');
    await page.getByRole('button', { name: 'Export All' }).click();
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'export').length === 3);
    assert.deepEqual(
      (await calls(page, 'export')).map((c) => c.args),
      [
        { exportRequest: { format: 2, removeTags: false, selector: { all: false, ids: [], tags: ['A'] } } },
        { exportRequest: { format: 2, removeTags: false, selector: { all: false, ids: ['r2'], tags: [] } } },
        { exportRequest: { format: 2, removeTags: false, selector: { all: true, ids: [], tags: [] } } },
      ],
    );
    await page.close();
  });

  for (const [what, seed, action, text] of [
    ['export of a row', { fail: { export: 'boom' } }, 'row', 'Unable to export: unknown'],
    ['export of everything', { fail: { export: 'boom' } }, 'all', 'Unable to Export config: unknown'],
    [
      'export with a cancelled dialog',
      { fail: { export: 'User canceled file selection' } },
      'all',
      'User canceled file selection',
    ],
  ]) {
    it(`tells the outcome of an ${what}`, async () => {
      const page = await ui.open({ records: three, ...seed });
      if (action === 'row') {
        await openFolder(page, 'All Connections');
        await menuItem(page, 'Actions for beta', 'Export');
      } else {
        await page.getByRole('button', { name: 'Export All' }).click();
      }
      assert.equal(await toast(page, text), text.startsWith('Unable') ? 'error' : 'success');
      await page.close();
    });
  }

  it('shows the empty state when get_status fails on the first refresh while the palette has the records', async () => {
    const page = await ui.open({ records: three, fail: { get_status: 'gRPC call failed: x' } });
    assert.equal(await toast(page, 'Unable to load connections'), 'error');
    await page.getByText('No connections yet').waitFor();
    await page.getByTestId('palette-toggle').click();
    await page.getByRole('option', { name: /alpha/ }).waitFor();
    await page.close();
  });

  it('keeps the shown folders when a later refresh fails', async () => {
    const page = await ui.open({ records: three });
    await page.locator('[data-folder]').first().waitFor();
    await page.evaluate(() => (window.__fake.fail.get_tags = 'gRPC call failed: x'));
    await page.getByRole('button', { name: 'Import All' }).click();
    assert.equal(await toast(page, 'Unable to load connections'), 'error');
    assert.deepEqual(await folderNames(page), ['A', 'B', 'Untagged', 'All Connections']);
    await page.close();
  });

  it('hands a record id with a blank and a slash to the view unchanged', async () => {
    const page = await ui.open({ records: [record('team a/web', 'odd id', [])] });
    await openFolder(page, 'All Connections');
    await menuItem(page, 'Actions for odd id', 'View');
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'list' && !c.args.selector.all));
    const viewed = (await calls(page, 'list')).map((c) => c.args.selector).filter((s) => !s.all);
    assert.deepEqual(viewed[0].ids, ['team a/web']);
    await page.close();
  });

  it('leads to the other screens through its links and row menu', async () => {
    const page = await ui.open({ records: three });
    await openFolder(page, 'All Connections');
    await menuItem(page, 'Actions for gamma', 'View');
    assert.equal(await page.evaluate(() => location.hash), '#/view/r3');
    await page.evaluate(() => (location.hash = '#/'));
    // the folder is still open from before
    await menuItem(page, 'Actions for gamma', 'Edit');
    assert.equal(await page.evaluate(() => location.hash), '#/edit/r3');
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
