// Prints the refresh-and-first-paint times of the connection list and of a static table of the
// same rows, then the ratio line. Both are measured in one browser, one after the other, N times.
import { launchBrowser, openPage, record, serveBuild } from '../../ui/tests/page/harness.mjs';

const CONNECTIONS = 10000;
const TAGS = 50;
const RUNS = Number(process.env.RUNS ?? 5);

const tags = Array.from({ length: TAGS }, (_, i) => `tag-${String(i).padStart(2, '0')}`);
const records = Array.from({ length: CONNECTIONS }, (_, i) =>
  record(`conn-${i}`, `Connection ${i}`, i % 7 === 0 ? [] : [tags[i % TAGS], ...(i % 3 === 0 ? [tags[(i + 1) % TAGS]] : [])]),
);
const status = Object.fromEntries(
  records.filter((_, i) => i % 2 === 0).map((r, i) => [r.id, { listening: true, listen_addr: i % 4 ? `127.0.0.1:${20000 + i}` : '', last_error: null }]),
);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Resolves once `selector` matches `count` elements, at the first moment after the frame that
// shows them has been painted.
function paintedWhen(selector, count) {
  return new Promise((resolve) => {
    const check = () => {
      if (document.querySelectorAll(selector).length >= count) {
        requestAnimationFrame(() => setTimeout(() => resolve(performance.now())));
      } else requestAnimationFrame(check);
    };
    check();
  });
}

async function timeList(page, openAll) {
  return page.evaluate(
    async ({ waitFn, rows }) => {
      const painted = new Function(`return ${waitFn}`)();
      location.hash = '#/away';
      await new Promise((r) => setTimeout(r, 50));
      const t0 = performance.now();
      location.hash = '#/';
      const selector = rows > 0 ? '[data-row]' : '[data-folder]';
      const t1 = await painted(selector, rows > 0 ? rows : 1);
      return t1 - t0;
    },
    { waitFn: paintedWhen.toString(), rows: openAll ? CONNECTIONS : 0 },
  );
}

async function timeStatic(page, rowCount) {
  return page.evaluate(
    async ({ waitFn, rows, statusMap, rowCount }) => {
      const painted = new Function(`return ${waitFn}`)();
      document.body.innerHTML = '';
      await new Promise((r) => setTimeout(r, 50));
      const t0 = performance.now();
      const esc = (s) => s.replace(/[&<>"]/g, (c) => `&#${c.charCodeAt(0)};`);
      let html = '<table><thead><tr><th>Name</th><th>Status</th><th>Actions</th></tr></thead><tbody>';
      for (const r of rows.slice(0, rowCount)) {
        const st = statusMap[r.id];
        const label = st?.listen_addr ? st.listen_addr : st?.listening ? 'Listening' : 'Inactive';
        html += `<tr data-static><td>${esc(r.conn.name)}</td><td>${esc(label)}</td><td><button>toggle</button><button>menu</button></td></tr>`;
      }
      document.body.innerHTML = html + '</tbody></table>';
      const t1 = await painted('[data-static]', rowCount);
      return t1 - t0;
    },
    { waitFn: paintedWhen.toString(), rows: records, statusMap: status, rowCount },
  );
}

const server = await serveBuild();
const browser = await launchBrowser();
try {
  const page = await openPage(browser, server, { records, status, tags });
  await page.locator('[data-folder]').first().waitFor({ timeout: 30000 });
  const folderRows = await page.locator('[data-folder]').count();
  const closed = [];
  for (let i = 0; i < RUNS; i++) closed.push(await timeList(page, false));
  // Open "All Connections": from now on every visit of the list draws all 10,000 rows.
  await page.locator('[data-folder="All Connections"] button[aria-expanded]').click({ timeout: 120000 });
  await page.locator('[data-row]').nth(CONNECTIONS - 1).waitFor({ timeout: 120000 });
  const open = [];
  for (let i = 0; i < RUNS; i++) open.push(await timeList(page, true));

  const plain = await browser.context.newPage();
  await plain.goto('about:blank');
  const staticOpen = [];
  const staticClosed = [];
  for (let i = 0; i < RUNS; i++) {
    staticOpen.push(await timeStatic(plain, CONNECTIONS));
    staticClosed.push(await timeStatic(plain, folderRows));
  }
  const ms = (x) => `${x.toFixed(1)} ms`;
  console.log(`connections=${CONNECTIONS} tags=${TAGS} runs=${RUNS} (medians)`);
  console.log(`list, folders closed (${folderRows} rows drawn): ${ms(median(closed))}; static table of those rows: ${ms(median(staticClosed))}`);
  console.log(`list, "All Connections" open (${CONNECTIONS} rows drawn): ${ms(median(open))}; static table of those rows: ${ms(median(staticOpen))}`);
  console.log(`ui ratio list_10000=${(median(open) / median(staticOpen)).toFixed(2)}`);
} finally {
  await browser.close();
  server.close();
}
