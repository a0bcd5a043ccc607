// A control whose command is still running must not start it again: a double click, a second
// Enter, or the same action from another control of the page. Each case holds its command in
// the fake bridge, acts twice, and checks that one call went out, that the control showed its
// work (disabled, aria-busy, a turning spinner beside its unchanged label) and that it works
// again once the call has ended, after a failure as after a success.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, record, toast, toastsGone, usePage } from './harness.mjs';
import { launchScreensBrowser, openScreen } from './screens-bridge.mjs';

const ui = usePage(launchScreensBrowser);

const three = [record('r1', 'alpha', ['A']), record('r2', 'beta', ['A', 'B']), record('r3', 'gamma', [])];
const group = [record('t1', 'x', ['T']), record('t2', 'y', ['T'])];
const route = (id, name, type, from) => ({ id, name, type, from, description: '', connectCommand: null, logoUrl: '' });

/** What a control shows: its name and label, whether it is disabled, busy, and has a turning spinner. */
function readControl(locator) {
  return locator.evaluate((el) => {
    const spinner = [...el.querySelectorAll('svg')].some((svg) => getComputedStyle(svg).animationName === 'spin');
    return {
      label: `${el.getAttribute('aria-label') ?? ''}|${el.textContent.trim()}`,
      disabled: el.disabled === true || el.getAttribute('aria-disabled') === 'true',
      busy: el.getAttribute('aria-busy') === 'true',
      spinner,
    };
  });
}

const idle = { disabled: false, busy: false, spinner: false };
const working = { disabled: true, busy: true, spinner: true };

// Controls. Each has `act(page, {again})`, one activation (`again`: the control may be disabled
// by now, so it is clicked without waiting for it to become enabled), and `read(page)`.
function button({ name, testId }) {
  const at = (page) => (testId ? page.getByTestId(testId) : page.getByRole('button', { name, exact: true })).first();
  return {
    at,
    act: (page, { again } = {}) => at(page).click({ force: again }),
    read: (page) => readControl(at(page)),
  };
}

function menuItem(opener, name) {
  const open = async (page) => {
    await page.getByRole('button', { name: opener, exact: true }).first().click();
    const item = page.getByRole('menuitem', { name, exact: true });
    await item.waitFor();
    return item;
  };
  const close = async (page) => {
    const menu = page.getByTestId('actions-menu');
    if (await menu.count()) {
      await page.keyboard.press('Escape');
      await menu.waitFor({ state: 'detached' });
    }
  };
  return {
    async act(page, { again } = {}) {
      await (await open(page)).click({ force: again });
      // A disabled item leaves the menu open.
      await close(page);
    },
    async read(page) {
      const state = await readControl(await open(page));
      await close(page);
      return state;
    },
  };
}

// The two ways of acting twice.
const doubleClick = (control) => ({ name: 'a double click', twice: (page) => control.at(page).dblclick() });
const twoActs = (first, second = first) => ({
  name: first === second ? 'two activations' : 'the same action from another control',
  async twice(page) {
    await first.act(page);
    await second.act(page, { again: true });
  },
});
const enterTwice = (field) => ({
  name: 'Enter twice',
  async twice(page) {
    await page.locator(field).press('Enter');
    await page.locator(field).press('Enter');
  },
});

const enterOn = (control) => ({
  name: 'Enter twice on the focused button',
  async twice(page) {
    await control.at(page).focus();
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
  },
  // The busy button keeps the focus, so that Enter works again once the call has ended.
  async check(page) {
    assert.equal(
      await control.at(page).evaluate((el) => el === document.activeElement),
      true,
      'the button keeps the focus',
    );
  },
});

// Lets the page finish what the last input started: promise chains, then a frame.
const settle = (page) =>
  page.evaluate(
    () => new Promise((resolve) => setTimeout(() => requestAnimationFrame(() => setTimeout(resolve, 0)), 0)),
  );

async function fillForm(page) {
  await page.locator('#name').fill('ssh box');
  await page.locator('#remote_address').fill('box.example:22');
}

async function fillLoad(page) {
  await page.evaluate((r) => (window.__fake.routes = r), [route('1', 'ssh', 'tcp', 'tcp+ssh://box.example:22/')]);
  await page.locator('#gateway_url').fill('https://gw.example');
}

const openFolder = (name) => async (page) => {
  await page.locator(`[data-folder="${name}"] button[aria-expanded]`).click();
  await page.locator('[data-row]').first().waitFor();
};
const listShown = (page) => page.locator('[data-folder]').first().waitFor();
const viewLoaded = (page) => page.getByTestId('details-title').filter({ hasText: 'alpha' }).waitFor();

const saveButton = button({ name: 'Save Connection' });
const loadButton = button({ name: 'Load' });
const importButton = button({ name: 'Import All' });
const exportAllButton = button({ name: 'Export All' });
const quickToggle = button({ testId: 'quick-toggle' });
const viewConnect = button({ testId: 'connect-button' });
const viewDelete = button({ name: 'Delete Connection' });
const viewExport = button({ name: 'Export Connection' });
const rowExport = menuItem('Actions for gamma', 'Export');
const groupExport = menuItem('Actions for A', 'Export Tag A');
const rowDelete = menuItem('Actions for gamma', 'Delete');
const groupDelete = menuItem('Actions for B', 'Delete B');
const rowConnect = menuItem('Actions for gamma', 'Connect');
const groupConnect = menuItem('Actions for T', 'Connect All');
const groupDisconnect = menuItem('Actions for T', 'Disconnect All');

// cmd: the command held; controls: those that must show the work; failure and success: the
// error text the fake answers with, and the toasts; reuse: the control that, when the screen is
// still there after a success, must be idle and start the command once more; check: what else a
// success must have done; underToasts: the controls lie under the toaster.
const cases = [
  {
    action: 'saving in add mode',
    hash: '#/edit/create',
    screen: 'connection-form',
    seed: { records: [] },
    prepare: fillForm,
    cmd: 'upsert',
    controls: [saveButton],
    paths: [doubleClick(saveButton), enterTwice('#name')],
    failure: ['gRPC call failed: unavailable', 'Error while saving connection: "ssh box"'],
    success: 'Connection saved: "ssh box"',
    check: async (page) => assert.equal(await page.evaluate(() => window.__fake.records.length), 1),
  },
  {
    action: 'loading the gateway routes',
    hash: '#/load',
    screen: 'load-screen',
    seed: { records: [] },
    prepare: fillLoad,
    cmd: 'fetch_routes',
    controls: [loadButton],
    paths: [doubleClick(loadButton), enterTwice('#gateway_url')],
    failure: ['gRPC call failed: unavailable', 'Unable to load connections'],
    success: '1 Total Connections loaded',
    check: async (page) => assert.equal((await calls(page, 'upsert')).length, 1),
  },
  {
    action: 'importing',
    seed: { records: three },
    prepare: listShown,
    cmd: 'import',
    controls: [importButton],
    paths: [doubleClick(importButton), enterOn(importButton)],
    failure: ['import call failed: bad file', 'Unable to import: import call failed: bad file'],
    success: 'Import successful',
    reuse: importButton,
  },
  {
    action: 'exporting everything',
    seed: { records: three },
    prepare: listShown,
    cmd: 'export',
    controls: [exportAllButton],
    paths: [doubleClick(exportAllButton), enterOn(exportAllButton)],
    failure: ['boom', 'Unable to Export config: unknown'],
    success: 'Connection export complete',
    reuse: exportAllButton,
  },
  {
    action: 'exporting a row',
    seed: { records: three },
    prepare: openFolder('Untagged'),
    cmd: 'export',
    controls: [rowExport, exportAllButton],
    paths: [twoActs(rowExport), twoActs(rowExport, exportAllButton)],
    failure: ['boom', 'Unable to export: unknown'],
    success: 'Connection export complete',
    reuse: rowExport,
  },
  {
    action: 'exporting a tag group',
    seed: { records: three },
    prepare: listShown,
    cmd: 'export',
    controls: [groupExport],
    paths: [twoActs(groupExport)],
    failure: ['boom', 'Unable to export: unknown'],
    success: 'Connection export complete',
    reuse: groupExport,
  },
  {
    action: 'deleting a row',
    // The failed run leaves the row; the successful one removes it, so there is nothing to reuse.
    seed: { records: three },
    prepare: openFolder('Untagged'),
    cmd: 'delete',
    controls: [rowDelete],
    paths: [twoActs(rowDelete)],
    failure: ['gRPC call failed: x', 'An error occurred deleting Connection: gamma'],
    success: 'Deleted Connection gamma',
  },
  {
    action: 'deleting a tag group',
    seed: { records: three, confirm: true },
    prepare: listShown,
    cmd: 'delete',
    controls: [groupDelete],
    paths: [twoActs(groupDelete)],
    failure: ['gRPC call failed: x', 'An error occurred deleting Connection Group: B'],
    success: 'Deleted Connection Group B',
  },
  {
    action: 'connecting a row',
    seed: { records: three },
    prepare: openFolder('Untagged'),
    cmd: 'update',
    controls: [quickToggle, rowConnect],
    paths: [doubleClick(quickToggle), enterOn(quickToggle), twoActs(rowConnect, quickToggle)],
    failure: ['gRPC call failed: unavailable', 'Error while connecting tunnel gamma'],
    success: 'Connected to tunnel gamma',
    // connected now, the menu offers Disconnect
    reuse: quickToggle,
  },
  {
    action: 'connecting a tag group',
    seed: { records: group },
    prepare: listShown,
    cmd: 'update',
    controls: [groupConnect, groupDisconnect],
    paths: [twoActs(groupConnect), twoActs(groupConnect, groupDisconnect)],
    failure: ['gRPC call failed: unavailable', 'Error while connecting tunnel group T'],
    success: 'Connected to tunnel group T',
    reuse: groupDisconnect,
  },
  {
    action: 'connecting from the view',
    underToasts: true,
    hash: '#/view/r1',
    screen: 'connection-view',
    seed: { records: three },
    prepare: viewLoaded,
    cmd: 'update',
    controls: [viewConnect],
    paths: [doubleClick(viewConnect), enterOn(viewConnect)],
    failure: ['gRPC call failed: unavailable', 'Error while connecting tunnel alpha'],
    success: 'Connected to tunnel alpha',
    reuse: viewConnect,
  },
  {
    action: 'deleting from the view',
    underToasts: true,
    hash: '#/view/r1',
    screen: 'connection-view',
    seed: { records: three },
    prepare: viewLoaded,
    cmd: 'delete',
    controls: [viewDelete],
    paths: [doubleClick(viewDelete)],
    failure: ['gRPC call failed: x', 'An error occurred deleting Connection: alpha'],
    success: 'Deleted Connection alpha',
  },
  {
    action: 'exporting from the view',
    underToasts: true,
    hash: '#/view/r1',
    screen: 'connection-view',
    seed: { records: three },
    prepare: viewLoaded,
    cmd: 'export',
    controls: [viewExport],
    paths: [doubleClick(viewExport)],
    failure: ['boom', 'Unable to export: unknown'],
    success: 'Connection export complete',
    reuse: viewExport,
  },
];

/** Holds `cmd`, acts twice, and checks one more call, the busy controls and their labels. */
async function heldRun(page, c, path, callsBefore) {
  const labels = [];
  for (const control of c.controls) labels.push((await control.read(page)).label);
  await page.evaluate((cmd) => window.__fake.hold(cmd), c.cmd);
  await path.twice(page);
  await settle(page);
  assert.equal((await calls(page, c.cmd)).length, callsBefore + 1, `one ${c.cmd} call for two acts`);
  await path.check?.(page);
  for (const [i, control] of c.controls.entries()) {
    assert.deepEqual(await control.read(page), { label: labels[i], ...working }, `control ${i} while ${c.cmd} runs`);
  }
}

async function assertIdle(page, controls, when) {
  for (const [i, control] of controls.entries()) {
    const { label, ...state } = await control.read(page);
    assert.deepEqual(state, idle, `control ${i} ${when}`);
  }
}

describe('a control whose command is running', () => {
  for (const c of cases) {
    for (const path of c.paths) {
      it(`starts ${c.action} once for ${path.name}, and again once the call has ended`, async () => {
        const page = await openScreen(ui.browser, ui.server, c.seed, c.hash ?? '#/', c.screen ?? 'main');
        await c.prepare(page);
        const [failText, failToast] = c.failure;

        await page.evaluate(([cmd, text]) => (window.__fake.fail[cmd] = text), [c.cmd, failText]);
        await heldRun(page, c, path, 0);
        await page.evaluate((cmd) => window.__fake.release(cmd), c.cmd);
        assert.equal(await toast(page, failToast), 'error');
        await assertIdle(page, c.controls, 'after a failed call');
        if (c.underToasts) await toastsGone(page);

        await page.evaluate((cmd) => delete window.__fake.fail[cmd], c.cmd);
        await heldRun(page, c, path, 1);
        await page.evaluate((cmd) => window.__fake.release(cmd), c.cmd);
        assert.equal(await toast(page, c.success), 'success');
        assert.equal((await calls(page, c.cmd)).length, 2);
        await c.check?.(page);
        if (c.reuse) {
          await assertIdle(page, [c.reuse], 'after a successful call');
          if (c.underToasts) await toastsGone(page);
          await c.reuse.act(page);
          await page.waitForFunction(
            ([cmd, n]) => window.__fake.calls.filter((x) => x.cmd === cmd).length === n,
            [c.cmd, 3],
          );
        }
        assert.deepEqual(page.errors, []);
        await page.close();
      });
    }
  }

  it('holds a load that runs on while the user leaves the screen and opens it again', async () => {
    const page = await openScreen(
      ui.browser,
      ui.server,
      { records: [], hold: ['fetch_routes'] },
      '#/load',
      'load-screen',
    );
    await fillLoad(page);
    await loadButton.act(page);
    await page.evaluate(() => (location.hash = '#/'));
    await page.getByTestId('load-screen').waitFor({ state: 'detached' });
    await page.evaluate(() => (location.hash = '#/load'));
    await page.getByTestId('load-screen').waitFor();
    await page.locator('#gateway_url').fill('https://gw.example');
    assert.deepEqual(await loadButton.read(page), { label: '|Load', ...working });
    await page.locator('#gateway_url').press('Enter');
    await settle(page);
    assert.equal((await calls(page, 'fetch_routes')).length, 1);
    await page.evaluate(() => window.__fake.release('fetch_routes'));
    assert.equal(await toast(page, '1 Total Connections loaded'), 'success');
    assert.equal((await calls(page, 'upsert')).length, 1);
    await page.close();
  });
});
