import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, record, toast, usePage } from './harness.mjs';
import { commandCalls, launchScreensBrowser, openScreen } from './screens-bridge.mjs';

const ui = usePage(launchScreensBrowser);

const openForm = (seed, hash = '#/edit/create') => openScreen(ui.browser, ui.server, seed, hash, 'connection-form');
const upserts = async (page) => (await calls(page, 'upsert')).map((c) => c.args.record);

async function fillRequired(page, name = 'ssh box', remote = 'box.example:22') {
  await page.locator('#name').fill(name);
  await page.locator('#remote_address').fill(remote);
}

const gatewayRecord = () => ({
  ...record('r1', 'db', ['a', 'b']),
  source: 'portal-route-9',
  conn: {
    name: 'db',
    protocol: 0,
    remoteAddr: 'db.internal:5432',
    listenAddr: ':5432',
    halvenUrl: 'https://gw.example/db.internal:5432',
    clientCert: { cert: [1, 2, 3], key: null, info: null },
    clientCertFromStore: { issuerFilter: 'CN=corp', subjectFilter: null },
    autostart: true,
    tlsOptions: { disableTlsVerification: true },
  },
});

describe('the connection form', () => {
  it('adds a connection without a local address when that field was never touched', async () => {
    const page = await openForm({ records: [], tags: ['prod'] });
    assert.equal(await page.getByRole('heading', { name: 'Add Connection' }).count(), 1);
    await fillRequired(page, ' ssh box ', 'box.example:22');
    await page.locator('#protocol').click();
    await page.getByRole('option', { name: 'UDP' }).click();
    assert.equal((await page.locator('#protocol').textContent()).trim(), 'UDP');
    await page.getByRole('button', { name: 'Save Connection' }).click();
    assert.equal(await toast(page, 'Connection saved: " ssh box "'), 'success');
    assert.deepEqual(await upserts(page), [
      {
        tags: [],
        conn: { name: ' ssh box ', remoteAddr: 'box.example:22', halvenUrl: '', autostart: false, protocol: 2 },
      },
    ]);
    await page.waitForFunction(() => location.hash === '#/manage');
    await page.close();
  });

  it('sends an emptied local address as the empty text and the switch when it is on', async () => {
    const page = await openForm({ records: [] });
    await fillRequired(page);
    await page.locator('#localAddress').fill(':2202');
    await page.locator('#localAddress').fill('');
    await page.getByText('Connect On App Launch').click();
    await page.getByRole('button', { name: 'Save Connection' }).click();
    await toast(page, 'Connection saved: "ssh box"');
    const [saved] = await upserts(page);
    assert.equal(saved.conn.listenAddr, '');
    assert.equal(saved.conn.autostart, true);
    assert.equal(saved.conn.protocol, 1);
    await page.close();
  });

  it('edits a record and sends back everything the form does not show', async () => {
    const stored = gatewayRecord();
    const page = await openForm({ records: [stored], tags: ['a', 'b', 'c'] }, '#/edit/r1');
    await page.waitForFunction(() => document.querySelector('#name').value === 'db');
    assert.equal(await page.getByRole('heading', { name: 'Edit Connection' }).count(), 1);
    assert.deepEqual((await calls(page, 'list'))[0].args, { selector: { all: false, ids: ['r1'], tags: [] } });
    assert.equal(await page.locator('#remote_address').inputValue(), 'db.internal:5432');
    assert.equal(await page.locator('#localAddress').inputValue(), ':5432');
    // protocol 0 (UNKNOWN) shows as TCP and is saved as TCP
    assert.equal((await page.locator('#protocol').textContent()).trim(), 'TCP');
    assert.equal(await page.locator('#autostart').getAttribute('data-state'), 'checked');
    assert.deepEqual(await page.getByTestId('tag-chip-name').allTextContents(), ['a', 'b']);

    await page.locator('#name').fill('db renamed');
    await page.getByRole('button', { name: 'Edit Connection' }).click();
    await toast(page, 'Connection saved: "db renamed"');
    assert.deepEqual(await upserts(page), [{ ...stored, conn: { ...stored.conn, name: 'db renamed', protocol: 1 } }]);
    await page.close();
  });

  it('stays in edit mode with a toast when the record cannot be loaded', async () => {
    for (const seed of [
      { records: [] },
      { records: [gatewayRecord()], fail: { list: 'gRPC call failed: unavailable' } },
    ]) {
      const page = await openForm(seed, '#/edit/r1');
      assert.equal(await toast(page, 'Error loading connection details'), 'error');
      assert.equal(await page.getByRole('heading', { name: 'Edit Connection' }).count(), 1);
      await fillRequired(page, 'n', 'h:1');
      await page.getByRole('button', { name: 'Edit Connection' }).click();
      await toast(page, 'Connection saved: "n"');
      const [saved] = await upserts(page);
      assert.equal(saved.id, 'r1');
      await page.close();
    }
  });

  it('shows a record that repeats a tag and saves its tags as they were', async () => {
    const page = await openForm({ records: [record('r1', 'twice', ['a', 'a'])] }, '#/edit/r1');
    await page.waitForFunction(() => document.querySelector('#name').value === 'twice');
    assert.deepEqual(await page.getByTestId('tag-chip-name').allTextContents(), ['a', 'a']);
    await page.getByRole('button', { name: 'Edit Connection' }).click();
    await toast(page, 'Connection saved: "twice"');
    assert.deepEqual((await upserts(page))[0].tags, ['a', 'a']);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it('opens the empty add form at #/edit/create even when a record has the id "create"', async () => {
    const page = await openForm({ records: [record('create', 'odd one')] });
    await page.waitForTimeout(200);
    assert.equal(await page.getByRole('heading', { name: 'Add Connection' }).count(), 1);
    assert.equal(await page.locator('#name').inputValue(), '');
    assert.deepEqual(
      (await commandCalls(page)).map((c) => c.cmd),
      ['get_tags'],
    );
    await page.close();
  });

  it('keeps every value and shows the typed name when saving fails', async () => {
    const page = await openForm({ records: [], fail: { upsert: 'gRPC call failed: boom' } });
    await fillRequired(page, '  spaced  ', 'h:1');
    await page.locator('#tags').fill('mine');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'Save Connection' }).click();
    assert.equal(await toast(page, 'Error while saving connection: "  spaced  "'), 'error');
    assert.equal(await page.locator('#name').inputValue(), '  spaced  ');
    assert.deepEqual(await page.getByTestId('tag-chip-name').allTextContents(), ['mine']);
    assert.equal(await page.evaluate(() => location.hash), '#/edit/create');
    await page.close();
  });

  it('sends nothing while a required field is empty', async () => {
    const page = await openForm({ records: [] });
    await page.locator('#name').fill('only a name');
    await page.getByRole('button', { name: 'Save Connection' }).click();
    await page.waitForTimeout(200);
    assert.equal((await calls(page, 'upsert')).length, 0);
    assert.equal(await page.locator('#remote_address').evaluate((el) => el.matches(':invalid')), true);
    await page.close();
  });

  it('ties each label to its control and marks the required ones', async () => {
    const page = await openForm({ records: [] });
    for (const [text, id] of [
      ['Name', 'name'],
      ['Remote Address', 'remote_address'],
      ['Local Address', 'localAddress'],
      ['Tags', 'tags'],
    ]) {
      await page.locator(`label[for="${id}"]`).click();
      assert.equal(await page.evaluate(() => document.activeElement.id), id, `label ${text}`);
    }
    const marked = await page.locator('label:has(span.text-red-600)').allTextContents();
    assert.deepEqual(
      marked.map((t) => t.replace('*', '').trim()),
      ['Name', 'Protocol', 'Remote Address'],
    );
    assert.equal(await page.locator('#tags').getAttribute('placeholder'), 'Add tags…');
    assert.equal(await page.locator('#tags').getAttribute('aria-label'), 'Add tags…');
    const help = await page.locator('p').allTextContents();
    assert.ok(help.includes('Name of the route.'));
    assert.ok(
      help.some(
        (t) =>
          t.replace(/\s+/g, ' ').trim() ===
          "The port or local address you want to connect to. Ex. :2202 or 127.0.0.1:2202. If you don't specify a port, a random port will be chosen.",
      ),
    );
    await page.close();
  });

  it('still takes new tags when the tags cannot be read', async () => {
    const page = await openForm({ records: [], fail: { get_tags: 'gRPC call failed: x' } });
    await page.locator('#tags').pressSequentially('fresh');
    assert.deepEqual(await page.getByRole('option').allTextContents(), ['New tag "fresh"']);
    assert.equal(await page.locator('[data-sonner-toast]').count(), 0);
    await page.close();
  });
});

describe('the tags input', () => {
  const tags = ['foo-bar', 'foobar', 'prod', 'prod-eu', 'dev'];
  const options = (page) => page.getByRole('option').allTextContents();
  const chips = (page) => page.getByTestId('tag-chip-name').allTextContents();
  const activeChip = (page) =>
    page.getByTestId('tag-chip').evaluateAll((els) => els.findIndex((el) => el.dataset.active === 'true'));
  const highlighted = (page) => page.locator('[role="option"][data-highlighted="true"]').textContent();

  it('offers matching tags by word start, or only the new-tag entry when nothing matches', async () => {
    const page = await openForm({ records: [], tags });
    const input = page.locator('#tags');
    await input.pressSequentially('bar');
    assert.deepEqual(await options(page), ['foo-bar']);
    await input.fill('');
    await input.pressSequentially('prod');
    assert.deepEqual(await options(page), ['prod', 'prod-eu']);
    await input.fill('');
    await input.pressSequentially('  my  tag ');
    assert.deepEqual(await options(page), ['New tag "my  tag"']);
    await page.keyboard.press('Enter');
    assert.deepEqual(await chips(page), ['my  tag']);
    assert.equal(await input.inputValue(), '');
    // the list stays open after a pick and shows every tag again
    assert.deepEqual(await options(page), tags);
    await page.close();
  });

  it('shows the first 25 of 40 tags in their order when opened on an empty input', async () => {
    const forty = Array.from({ length: 40 }, (_, i) => `t${String(i).padStart(2, '0')}`);
    const page = await openForm({ records: [], tags: forty });
    await page.locator('#tags').focus();
    await page.keyboard.press('ArrowDown');
    assert.deepEqual(await options(page), forty.slice(0, 25));
    assert.equal(await highlighted(page), 't00');
    const moves = [
      ['ArrowDown', 't01'],
      ['PageDown', 't11'],
      ['End', 't24'],
      ['ArrowDown', 't24'],
      ['PageUp', 't14'],
      ['Home', 't00'],
      ['ArrowUp', 't00'],
    ];
    for (const [key, expected] of moves) {
      await page.keyboard.press(key);
      assert.equal(await highlighted(page), expected, key);
    }
    await page.keyboard.press('Escape');
    await page.getByRole('listbox').waitFor({ state: 'detached', timeout: 2000 });
    await page.close();
  });

  it('picks the highlighted tag with Enter while open and submits the form with Enter while closed', async () => {
    const page = await openForm({ records: [], tags });
    await fillRequired(page);
    const input = page.locator('#tags');
    await input.pressSequentially('pro');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    assert.deepEqual(await chips(page), ['prod-eu']);
    assert.equal((await calls(page, 'upsert')).length, 0);
    await page.keyboard.press('Escape');
    await page.keyboard.press('Enter');
    await toast(page, 'Connection saved: "ssh box"');
    assert.deepEqual((await upserts(page))[0].tags, ['prod-eu']);
    await page.close();
  });

  it('offers a selected tag only as a new tag, and picking it adds nothing', async () => {
    const page = await openForm({ records: [], tags: ['dev', 'ops'] });
    const input = page.locator('#tags');
    await input.pressSequentially('dev');
    await page.keyboard.press('Enter');
    await input.pressSequentially('dev');
    assert.deepEqual(await options(page), ['New tag "dev"']);
    await page.keyboard.press('Enter');
    assert.deepEqual(await chips(page), ['dev']);
    assert.equal(await input.inputValue(), '');
    await page.close();
  });

  it('marks and removes chips with Backspace, Delete and the arrow keys', async () => {
    const page = await openForm({ records: [], tags: [] });
    const input = page.locator('#tags');
    await input.focus();
    await page.keyboard.press('Backspace');
    assert.deepEqual([await chips(page), await activeChip(page)], [[], -1]);
    for (const t of ['a', 'b', 'c', 'd']) {
      await input.pressSequentially(t);
      await page.keyboard.press('Enter');
    }
    await page.keyboard.press('Escape');
    const steps = [
      ['Backspace', ['a', 'b', 'c', 'd'], 3],
      ['Backspace', ['a', 'b', 'c'], 2],
      ['ArrowLeft', ['a', 'b', 'c'], 1],
      ['ArrowLeft', ['a', 'b', 'c'], 0],
      ['ArrowLeft', ['a', 'b', 'c'], 0],
      ['ArrowRight', ['a', 'b', 'c'], 1],
      ['Delete', ['a', 'c'], 1],
      ['Delete', ['a'], -1],
      ['ArrowLeft', ['a'], 0],
      ['ArrowRight', ['a'], -1],
      ['Backspace', ['a'], 0],
      ['Shift', ['a'], -1],
    ];
    for (const [key, expectedChips, expectedActive] of steps) {
      await page.keyboard.press(key);
      assert.deepEqual([await chips(page), await activeChip(page)], [expectedChips, expectedActive], `after ${key}`);
    }
    // A Backspace that empties the text also marks the last chip; leaving the field clears it.
    await input.pressSequentially('x');
    await page.keyboard.press('Backspace');
    assert.equal(await activeChip(page), 0);
    await page.locator('#name').focus();
    assert.equal(await activeChip(page), -1);
    // the chip's own button removes it
    await page.getByRole('button', { name: 'Remove a' }).click();
    assert.deepEqual(await chips(page), []);
    await page.close();
  });
});
