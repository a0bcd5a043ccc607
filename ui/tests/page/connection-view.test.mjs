import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, record, toast, toastsGone, usePage } from './harness.mjs';
import { commandCalls, emitStatus, launchScreensBrowser, openScreen } from './screens-bridge.mjs';

const ui = usePage(launchScreensBrowser);

const alpha = () => ({
  ...record('r1', 'alpha', ['prod', 'eu']),
  conn: { ...record('r1', 'alpha').conn, listenAddr: ':2202', protocol: 2 },
});
const openView = async (seed, id = 'r1') => {
  const page = await openScreen(ui.browser, ui.server, seed, `#/view/${id}`, 'connection-view');
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'start_status_updates'));
  return page;
};
const update = (over) => ({ id: 'r1', peerAddr: null, status: 5, lastError: null, authUrl: null, ts: null, ...over });
const logRows = (page) =>
  page
    .getByTestId('log-entry')
    .evaluateAll((rows) =>
      rows.map((r) => [
        r.dataset.status,
        r.querySelector('[data-testid="log-date"]').textContent,
        r.querySelector('[data-testid="log-message"]').textContent,
      ]),
    );

describe('the connection view', () => {
  it('loads the record and its status for its id and shows the details', async () => {
    const status = { r1: { listening: true, listen_addr: '127.0.0.1:2202', last_error: null } };
    const page = await openView({ records: [alpha(), record('r2', 'beta')], status });
    await page.getByTestId('details-title').filter({ hasText: 'alpha' }).waitFor();
    const one = { selector: { all: false, ids: ['r1'], tags: [] } };
    const sent = await commandCalls(page);
    assert.deepEqual(sent.find((c) => c.cmd === 'list').args, one);
    assert.deepEqual(sent.find((c) => c.cmd === 'get_status').args, one);
    assert.equal(await page.getByTestId('detail-Destination URL').textContent(), 'gw.example:443');
    assert.equal(await page.getByTestId('detail-Listener Address').textContent(), ':2202');
    assert.equal(await page.getByTestId('detail-Protocol').textContent(), 'UDP');
    assert.deepEqual(await page.getByTestId('tag-badge').allTextContents(), ['prod', 'eu']);
    assert.match(await page.getByTestId('connect-button').textContent(), /DISCONNECT/);
    assert.equal(await page.getByText('Waiting for logs...').count(), 1);
    await page.close();
  });

  it('shows protocol 0 as UNKNOWN and an absent one, and an absent name, as empty', async () => {
    const zero = { ...record('r1', 'z'), conn: { ...record('r1', 'z').conn, protocol: 0 } };
    const bare = { ...record('r2', null), conn: { ...record('r2', null).conn, protocol: null } };
    for (const [rec, protocol, title] of [
      [zero, 'UNKNOWN', 'z'],
      [bare, '', ''],
    ]) {
      const page = await openView({ records: [rec] }, rec.id);
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'get_status'));
      await page.getByTestId('detail-Destination URL').filter({ hasText: 'gw.example' }).waitFor();
      assert.equal(await page.getByTestId('detail-Protocol').textContent(), protocol);
      assert.equal(await page.getByTestId('details-title').textContent(), title);
      await page.close();
    }
  });

  it('shows an error toast when the record is not there', async () => {
    const page = await openView({ records: [] }, 'gone');
    assert.equal(await toast(page, 'Error loading connection details'), 'error');
    assert.equal((await calls(page, 'get_status')).length, 0);
    await page.close();
  });

  it('subscribes before it starts the status stream and logs each update of its own connection once', async () => {
    const page = await openView({ records: [alpha()] });
    const order = (await page.evaluate(() => window.__fake.calls))
      .filter(
        (c) =>
          (c.cmd === 'plugin:event|listen' && c.args.event === 'status_update') || c.cmd === 'start_status_updates',
      )
      .map((c) => c.cmd);
    assert.deepEqual(order, ['plugin:event|listen', 'start_status_updates']);
    assert.deepEqual((await calls(page, 'start_status_updates'))[0].args, { connectionId: 'r1' });

    const ts = '2026-03-04T05:06:07.123Z';
    const time = await page.evaluate((t) => new Date(t).toLocaleTimeString(), ts);
    await emitStatus(page, update({ ts }));
    await emitStatus(page, update({ ts, status: 9, lastError: 'same ts, other text' }));
    await emitStatus(page, update({ id: 'r2', ts: '2026-03-04T05:06:08Z' }));
    await emitStatus(page, update({ ts: null, status: 1 }));
    await emitStatus(page, update({ ts: null, status: 3 }));
    await emitStatus(page, update({ ts: '2026-03-04T05:06:09Z', status: 9, lastError: 'dial tcp: refused' }));
    await page.getByTestId('log-entry').nth(2).waitFor();
    assert.deepEqual(await logRows(page), [
      ['info', time, 'Listening for new connections'],
      ['info', '', 'Connecting to HALVEN...'],
      [
        'error',
        await page.evaluate(() => new Date('2026-03-04T05:06:09Z').toLocaleTimeString()),
        ': dial tcp: refused',
      ],
    ]);
    assert.equal(await page.getByText('Waiting for logs...').count(), 0);
    await page.close();
  });

  it('starts over for another connection and ends the earlier subscription', async () => {
    const page = await openView({ records: [alpha(), record('r2', 'beta')] });
    await emitStatus(page, update({ ts: 't-a' }));
    await page.getByTestId('log-entry').first().waitFor();
    await page.evaluate(() => (location.hash = '#/view/r2'));
    await page.getByTestId('details-title').filter({ hasText: 'beta' }).waitFor();
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'start_status_updates').length === 2);
    assert.equal(await page.getByText('Waiting for logs...').count(), 1);
    const unlistened = await calls(page, 'plugin:event|unlisten');
    assert.equal(unlistened.length, 1);
    await emitStatus(page, update({ ts: 't-b' }));
    await emitStatus(page, update({ id: 'r2', ts: 't-a' }));
    await page.getByTestId('log-entry').first().waitFor();
    assert.equal(await page.getByTestId('log-entry').count(), 1);
    assert.deepEqual(
      (await calls(page, 'start_status_updates')).map((c) => c.args.connectionId),
      ['r1', 'r2'],
    );
    await page.close();
  });

  it('drops what the load of the previous id brings back after the id has changed', async () => {
    const page = await openScreen(ui.browser, ui.server, { records: [alpha(), record('r2', 'beta')] }, '#/', 'main');
    await page.evaluate(() => (window.__fake.slowIds = { r1: 600 }));
    await page.evaluate(() => (location.hash = '#/view/r1'));
    await page.getByTestId('connection-view').waitFor();
    await page.evaluate(() => (location.hash = '#/view/r2'));
    await page.getByTestId('details-title').filter({ hasText: 'beta' }).waitFor();
    await page.waitForTimeout(900);
    assert.equal(await page.getByTestId('details-title').textContent(), 'beta');
    assert.equal(await page.getByTestId('detail-Protocol').textContent(), 'TCP');
    await page.close();
  });

  it('connects and disconnects with toasts and keeps the state when the switch fails', async () => {
    const page = await openView({ records: [alpha()] });
    const button = page.getByTestId('connect-button');
    await page.getByTestId('details-title').filter({ hasText: 'alpha' }).waitFor();
    await button.click();
    assert.equal(await toast(page, 'Connected to tunnel alpha'), 'success');
    assert.deepEqual((await calls(page, 'update'))[0].args, {
      updateRequest: { connected: true, connectionIds: ['r1'] },
    });
    assert.match(await button.textContent(), /DISCONNECT/);
    assert.ok((await button.boundingBox()).width >= 142);
    // the toast lies over the button
    await toastsGone(page);
    await button.click();
    await toast(page, 'Disconnected tunnel alpha');
    assert.match(await button.textContent(), /CONNECT/);
    await page.evaluate(() => (window.__fake.fail.update = 'gRPC call failed: unavailable'));
    await toastsGone(page);
    await button.click();
    assert.equal(await toast(page, 'Error while connecting tunnel alpha'), 'error');
    assert.doesNotMatch(await button.textContent(), /DISCONNECT/);
    await page.close();
  });

  it('deletes the connection and returns to the list, or says it could not', async () => {
    const page = await openView({ records: [alpha()] });
    await page.getByTestId('details-title').filter({ hasText: 'alpha' }).waitFor();
    await page.evaluate(() => (window.__fake.fail.delete = 'gRPC call failed: x'));
    await page.getByRole('button', { name: 'Delete Connection' }).click();
    assert.equal(await toast(page, 'An error occurred deleting Connection: alpha'), 'error');
    await page.evaluate(() => delete window.__fake.fail.delete);
    await toastsGone(page);
    await page.getByRole('button', { name: 'Delete Connection' }).click();
    assert.equal(await toast(page, 'Deleted Connection alpha'), 'success');
    assert.deepEqual((await calls(page, 'delete')).at(-1).args, { selector: { all: false, ids: ['r1'], tags: [] } });
    await page.waitForFunction(() => location.hash === '#/');
    await page.getByText('No connections yet').waitFor();
    await page.close();
  });

  it('exports the one connection and links to its form', async () => {
    const page = await openView({ records: [alpha()] });
    await page.getByRole('button', { name: 'Export Connection' }).click();
    assert.equal(await toast(page, 'Connection export complete'), 'success');
    assert.deepEqual((await calls(page, 'export'))[0].args, {
      exportRequest: { format: 2, removeTags: false, selector: { all: false, ids: ['r1'], tags: [] } },
    });
    assert.equal(await page.getByRole('link', { name: 'Edit Connection' }).getAttribute('href'), '#/edit/r1');
    assert.equal(await page.getByRole('link', { name: 'MANAGE CONNECTIONS' }).getAttribute('href'), '#/');
    await page.close();
  });

  it('shows a button tooltip only after the pointer rests on it', async () => {
    const page = await openView({ records: [alpha()] });
    await page.getByRole('button', { name: 'Delete Connection' }).hover();
    await page.waitForTimeout(700);
    assert.equal(await page.getByTestId('tooltip').count(), 0);
    await page.getByTestId('tooltip').filter({ hasText: 'Delete Connection' }).waitFor({ timeout: 2000 });
    await page.close();
  });
});
