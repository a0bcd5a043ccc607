import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, record, usePage } from './harness.mjs';

const ui = usePage();

const records = [
  record('web-prod', 'Frontend', ['prod', 'web']),
  record('db-prod', 'Database', ['prod']),
  record('ssh-lab', 'Jump host', []),
];
const mainText = (page) => page.getByTestId('main').innerText();
// An item's visible texts (name, then badges) joined by one blank.
function itemText(el) {
  const texts = [];
  const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  while (walk.nextNode()) if (walk.currentNode.textContent.trim()) texts.push(walk.currentNode.textContent.trim());
  return texts.join(' ');
}
const options = (page) =>
  page.getByRole('option').evaluateAll((els, fn) => els.map(new Function(`return ${fn}`)()), itemText.toString());
const selectedOption = (page) =>
  page
    .locator('[role=option][data-selected]')
    .evaluate((el, fn) => new Function(`return ${fn}`)()(el), itemText.toString());

async function openPalette(page) {
  await page.getByTestId('palette-toggle').click();
  await page.getByPlaceholder('Type a command or search for a connection...').waitFor();
}

describe('the ready gate', () => {
  it('shows the screen at once when the core was already connected', async () => {
    const page = await ui.open({ records });
    await page.getByRole('heading', { name: 'Manage Connections' }).waitFor();
    assert.equal((await calls(page, 'wait_for_backend')).length, 1);
    await page.close();
  });

  for (const backend of ['pending', 'fail']) {
    it(`keeps the main area empty until backend_ready arrives when wait_for_backend is ${backend}`, async () => {
      const page = await ui.open({ records, backend });
      await page.waitForFunction(() =>
        window.__fake.calls.some((c) => c.cmd === 'plugin:event|listen' && c.args.event === 'backend_ready'),
      );
      await page.waitForTimeout(150);
      assert.equal(await mainText(page), '');
      assert.equal((await calls(page, 'list')).length, 0);
      // the frame works without the core
      assert.equal(await page.getByText('HALVEN ZEZODOV', { exact: true }).count(), 1);
      assert.equal(await page.locator('footer').count(), 1);
      await openPalette(page);
      assert.deepEqual(await options(page), ['Add Connection', 'Manage Connections']);
      await page.keyboard.press('Escape');
      await page.evaluate(() => window.__fake.emit('backend_ready', null));
      await page.getByRole('heading', { name: 'Manage Connections' }).waitFor();
      assert.deepEqual(page.errors, []);
      await page.close();
    });
  }
});

describe('routing', () => {
  const listHeading = (page) => page.getByRole('heading', { name: 'Manage Connections' });
  for (const [hash, heading] of [
    ['#/', 'Manage Connections'],
    ['#/manage', 'Manage Connections'],
    ['#/no/such/place', 'Manage Connections'],
    ['#/EDIT/Create/', 'Add Connection'],
    ['#/edit/web-prod', 'Edit Connection'],
    ['#/load/', 'Load Connections'],
  ]) {
    it(`shows "${heading}" at ${hash}`, async () => {
      const page = await ui.open({ records }, hash);
      await page.getByRole('heading', { name: heading, exact: true }).waitFor();
      if (heading !== 'Manage Connections') assert.equal(await listHeading(page).count(), 0);
      await page.close();
    });
  }

  const viewedIds = async (page) =>
    (await calls(page, 'list'))
      .map((c) => c.args.selector)
      .filter((s) => !s.all)
      .map((s) => s.ids[0]);

  it('hands the view its id percent-decoded and without the query text', async () => {
    const page = await ui.open({ records }, '#/view/web%20prod?tab=log');
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'list' && !c.args.selector.all));
    assert.deepEqual(await viewedIds(page), ['web prod']);
    await page.close();
  });

  it('keeps the screen and hands it the new id when moving between two views', async () => {
    const page = await ui.open({ records }, '#/view/web-prod');
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'list' && !c.args.selector.all));
    await page.getByTestId('main').evaluate((main) => (main.firstElementChild.dataset.marked = 'yes'));
    await page.evaluate(() => (location.hash = '#/view/db-prod'));
    await page.waitForFunction(() =>
      window.__fake.calls.some((c) => c.cmd === 'list' && c.args.selector.ids?.[0] === 'db-prod'),
    );
    assert.equal(await page.getByTestId('main').evaluate((main) => main.firstElementChild.dataset.marked), 'yes');
    await page.close();
  });

  it('replaces the screen when moving to another route that shows the same screen', async () => {
    const page = await ui.open({ records }, '#/');
    await listHeading(page).waitFor();
    await page.getByTestId('main').evaluate((main) => (main.firstElementChild.dataset.marked = 'yes'));
    await page.evaluate(() => (location.hash = '#/manage'));
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'get_tags').length === 2);
    await listHeading(page).waitFor();
    assert.equal(
      await page.getByTestId('main').evaluate((main) => main.firstElementChild.dataset.marked ?? null),
      null,
    );
    await page.close();
  });

  it('goes to the list from the logo', async () => {
    const page = await ui.open({ records }, '#/load');
    await page.getByRole('link', { name: 'HALVEN Control logo' }).click();
    await page.getByRole('heading', { name: 'Manage Connections' }).waitFor();
    await page.close();
  });
});

describe('the command palette', () => {
  it('lists the connections of the last refresh with tag badges, then the commands', async () => {
    const page = await ui.open({ records });
    await page.locator('[data-folder]').first().waitFor();
    await openPalette(page);
    assert.deepEqual(await options(page), [
      'Frontend #prod #web',
      'Database #prod',
      'Jump host',
      'Add Connection',
      'Manage Connections',
    ]);
    assert.equal(await selectedOption(page), 'Frontend #prod #web');
    // a record stored since then shows only after the list refreshes again
    await page.keyboard.press('Escape');
    await page.evaluate(() =>
      window.__fake.records.push({
        ...window.__fake.records[0],
        id: 'new-one',
        conn: { ...window.__fake.records[0].conn, name: 'Newcomer' },
      }),
    );
    await openPalette(page);
    assert.equal((await options(page)).includes('Newcomer #prod #web'), false);
    await page.close();
  });

  it('matches connections by record id, not by their shown name', async () => {
    const page = await ui.open({ records });
    await page.locator('[data-folder]').first().waitFor();
    await openPalette(page);
    await page.keyboard.type('Frontend');
    await page.getByText('No results found.').waitFor();
    assert.deepEqual(await options(page), []);
    await page.keyboard.press('Control+A');
    await page.keyboard.type('dbprod');
    await page.waitForFunction(() => document.querySelectorAll('[role=option]').length === 1);
    assert.deepEqual(await options(page), ['Database #prod']);
    assert.equal(await page.getByText('Commands', { exact: true }).isVisible(), false);
    await page.close();
  });

  it('orders groups by their best item and highlights it', async () => {
    const page = await ui.open({ records });
    await page.locator('[data-folder]').first().waitFor();
    await openPalette(page);
    await page.keyboard.type('manage');
    await page.waitForFunction(() => document.querySelectorAll('[role=option]').length === 1);
    assert.equal(await selectedOption(page), 'Manage Connections');
    await page.keyboard.press('Enter');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => location.hash), '#/');
    await page.close();
  });

  it('moves the highlight with the keys and stops at either end', async () => {
    const page = await ui.open({ records });
    await page.locator('[data-folder]').first().waitFor();
    await openPalette(page);
    const steps = [
      ['ArrowUp', 'Frontend #prod #web'],
      ['ArrowDown', 'Database #prod'],
      ['Control+n', 'Jump host'],
      ['Control+j', 'Add Connection'],
      ['End', 'Manage Connections'],
      ['ArrowDown', 'Manage Connections'],
      ['Control+p', 'Add Connection'],
      ['Control+k', 'Jump host'],
      ['Home', 'Frontend #prod #web'],
    ];
    for (const [key, expected] of steps) {
      await page.keyboard.press(key);
      assert.equal(await selectedOption(page), expected, `after ${key}`);
    }
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => location.hash), '#/view/db-prod');
    await page.close();
  });

  it('closes on Escape and on a click outside without going anywhere', async () => {
    const page = await ui.open({ records });
    await openPalette(page);
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await openPalette(page);
    await page.mouse.click(20, 700);
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => location.hash), '#/');
    await page.close();
  });

  it('goes to the form from "Add Connection"', async () => {
    const page = await ui.open({ records });
    await openPalette(page);
    await page.getByRole('option', { name: 'Add Connection' }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => location.hash), '#/edit/create');
    await page.close();
  });
});

describe('console forwarding', () => {
  it('sends the page console to the application log at the matching level', async () => {
    const page = await ui.open({ records });
    await page.getByRole('heading', { name: 'Manage Connections' }).waitFor();
    await page.evaluate(() => {
      console.warn({ a: 1 }, 'dropped');
      console.log('trace line', 2);
    });
    const logs = (await calls(page, 'plugin:log|log')).map((c) => c.args);
    const warn = logs.find((l) => l.level === 4);
    assert.equal(warn.message, '{"a":1}');
    assert.equal(typeof warn.location, 'string');
    assert.deepEqual(logs.find((l) => l.level === 1 && l.message === 'trace line') && true, true);
    await page.close();
  });
});
