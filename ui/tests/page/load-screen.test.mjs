import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, record, toast, usePage } from './harness.mjs';
import { commandCalls, launchScreensBrowser, openScreen } from './screens-bridge.mjs';

const ui = usePage(launchScreensBrowser);

const route = (id, name, type, from) => ({ id, name, type, from, description: '', connectCommand: null, logoUrl: '' });
const routes = [
  route('1', 'ssh', 'tcp', 'tcp+ssh://box.example:22/'),
  route('2', 'dns', 'udp', 'udp+https://gw.example/ns.internal:53'),
  route('3', 'site', 'http', 'https://site.example/'),
];
const stale = { ...record('old', 'gone route'), source: 'portal-route-9' };

async function openLoad(seed, gatewayRoutes) {
  const page = await openScreen(ui.browser, ui.server, seed, '#/load', 'load-screen');
  await page.evaluate((r) => (window.__fake.routes = r), gatewayRoutes);
  return page;
}

async function submit(page, url, tags = []) {
  await page.locator('#gateway_url').fill(url);
  for (const t of tags) {
    await page.locator('#tags').fill(t);
    await page.keyboard.press('Enter');
  }
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: 'Load' }).click();
}

describe('the gateway loading screen', () => {
  it('fetches the routes, syncs them, counts every stored connection and goes to the list', async () => {
    const page = await openLoad({ records: [record('m1', 'manual'), stale], tags: ['team'] }, routes);
    await submit(page, 'https://gw.example', ['team']);
    assert.equal(await toast(page, '3 Total Connections loaded'), 'success');
    const sent = await commandCalls(page);
    const all = { selector: { all: true, ids: [], tags: [] } };
    // What follows is the connection list loading after the navigation.
    assert.deepEqual(
      sent.slice(1, 7).map((c) => [c.cmd, c.args]),
      [
        ['fetch_routes', { request: { serverUrl: 'https://gw.example' } }],
        ['list', all],
        ['delete', { selector: { ids: ['old'], all: false, tags: [] } }],
        [
          'upsert',
          {
            record: {
              source: 'portal-route-1',
              conn: { name: 'ssh', protocol: 1, remoteAddr: 'box.example:22' },
              tags: ['team'],
            },
          },
        ],
        [
          'upsert',
          {
            record: {
              source: 'portal-route-2',
              conn: {
                name: 'dns',
                protocol: 2,
                remoteAddr: 'ns.internal:53',
                halvenUrl: 'https://gw.example/ns.internal:53',
              },
              tags: ['team'],
            },
          },
        ],
        ['list', all],
      ],
    );
    assert.equal(sent[0].cmd, 'get_tags');
    await page.waitForFunction(() => location.hash === '#/manage');
    await page.close();
  });

  it('deletes every route connection when the gateway answers null', async () => {
    const page = await openLoad({ records: [record('m1', 'manual'), stale] }, null);
    await submit(page, 'https://gw.example');
    assert.equal(await toast(page, '1 Total Connections loaded'), 'success');
    assert.deepEqual(
      (await calls(page, 'delete')).map((c) => c.args.selector.ids),
      [['old']],
    );
    await page.close();
  });

  it('stays with its values and one error toast when anything fails', async () => {
    const cases = [
      [{ fail: { fetch_routes: 'gRPC call failed: unavailable' } }, routes, ['fetch_routes']],
      [{ fail: { list: 'gRPC call failed: unavailable' } }, routes, ['fetch_routes', 'list']],
      [{}, [route('x', 'bad', 'tcp', 'tcp+not a url')], ['fetch_routes', 'list']],
    ];
    for (const [seed, gatewayRoutes, expected] of cases) {
      const page = await openLoad({ records: [stale], ...seed }, gatewayRoutes);
      await submit(page, 'https://gw.example', ['mine']);
      assert.equal(await toast(page, 'Unable to load connections'), 'error');
      assert.deepEqual(
        (await commandCalls(page)).slice(1).map((c) => c.cmd),
        expected,
      );
      assert.equal(await page.locator('#gateway_url').inputValue(), 'https://gw.example');
      assert.deepEqual(await page.getByTestId('tag-chip-name').allTextContents(), ['mine']);
      assert.equal(await page.evaluate(() => location.hash), '#/load');
      await page.close();
    }
  });

  it('refuses an empty gateway URL with the field notice and, past it, a warning', async () => {
    const page = await openLoad({ records: [] }, routes);
    await page.getByRole('button', { name: 'Load' }).click();
    assert.equal(await page.locator('#gateway_url').evaluate((el) => el.matches(':invalid')), true);
    await page.locator('#gateway_url').evaluate((el) => el.removeAttribute('required'));
    await page.getByRole('button', { name: 'Load' }).click();
    assert.equal(await toast(page, 'Gateway URL must be set'), 'warning');
    assert.equal((await calls(page, 'fetch_routes')).length, 0);
    await page.close();
  });

  it('offers the stored tags in the tags field', async () => {
    const page = await openLoad({ records: [], tags: ['alpha', 'beta'] }, routes);
    await page.locator('#tags').focus();
    await page.keyboard.press('ArrowDown');
    assert.deepEqual(await page.getByRole('option').allTextContents(), ['alpha', 'beta']);
    assert.equal(await page.getByRole('link', { name: 'MANAGE CONNECTIONS' }).getAttribute('href'), '#/');
    await page.close();
  });
});
