// A user searches a source by words with a preset time range, sees highlighted matches,
// switches to SQL, expands a JSON row, saves the query, finds it in the side bar, downloads
// CSV and watches the tail page grow as lines are posted.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { launchBrowser, startServer, watchedPage, AUTH, EMAIL, PASSWORD, form, until, setUp, signedInContext } from './harness.mjs';

test('search, SQL, row expansion, saved query, CSV and live tail', async () => {
  const server = await startServer();
  const browser = await launchBrowser();
  try {
    const base = server.base;
    await setUp(server);
    const newPage = await (await fetch(`${base}/sources/new`, { headers: { Authorization: AUTH } })).text();
    const token = newPage.match(/name="token" value="([A-Za-z]+)"/)[1];
    const created = await form(`${base}/sources/create`, { name: 'web', token, retention_days: '15' }, { Authorization: AUTH });
    const sourceId = created.headers.get('location').match(/\/source\/(\d+)\/edit/)[1];

    const post = (body) => fetch(`${base}/api/v1/ingest_logs/${token}`, { method: 'POST', body });
    const stored = async () => {
      const r = await fetch(`${base}/api/v1/logs/${token}`, { headers: { Authorization: AUTH } });
      const j = await r.json();
      return j ? j.length : 0;
    };
    await post([
      'GET /index.html 200 took 3ms',
      'payment error: card declined <b>not bold</b>',
      '{"level":"error","msg":"db timeout","tags":["db","slow"]}',
      'all fine',
    ].join('\n') + '\n');
    await until('4 stored lines', async () => (await stored()) >= 4);

    const context = await signedInContext(browser, base, { acceptDownloads: true });
    const { page, problems } = await watchedPage(context, base);

    // Full-text search with a preset range.
    await page.goto(`${base}/search`);
    assert.equal(await page.title(), 'Search | Quillmere');
    // A fresh page opens on the newest lines of the first source.
    await page.locator('#lines-body tr.line-row').first().waitFor();
    assert.match(await page.textContent('#events-count'), /^4 events/);
    await page.fill('#q', 'error');
    await page.click('#time-range');
    await page.click('button.preset:has-text("Last 24 hours")');
    assert.equal(await page.textContent('#time-range'), 'Last 24 hours');
    const ftsRequest = page.waitForRequest((r) => r.url().includes('/search/_results'));
    await page.click('#search-button');
    const ftsUrl = new URL((await ftsRequest).url());
    assert.equal(ftsUrl.searchParams.get('from'), 'now-24h');
    assert.equal(ftsUrl.searchParams.get('to'), 'now');
    await page.locator('#results mark').first().waitFor();
    assert.equal(await page.locator('#results mark').count(), 2);
    assert.match(await page.textContent('#events-count'), /^2 events/);
    // The stored markup is text, not an element.
    assert.equal(await page.locator('#results b').count(), 0);
    assert.match(await page.textContent('#results'), /<b>not bold<\/b>/);
    // Times are shown to the second in local time.
    assert.match(await page.locator('#results .line-time').first().textContent(), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);

    // SQL, then expanding the JSON row, saving the statement under a name.
    await page.selectOption('#query_type', 'sql');
    await page.locator('#sql-box .CodeMirror').waitFor();
    await page.evaluate(() => window.qmSqlEditor.setValue("select id, msg from logs where msg like '%level%'"));
    await page.fill('#save-name', 'json-rows');
    await page.click('#save-query');
    await page.locator('#results .expand-row').first().waitFor();
    await page.click('#results .expand-row');
    const expanded = page.locator('#results tr.expanded-row');
    await expanded.waitFor();
    const text = await expanded.textContent();
    assert.match(text, /\.msg\.level\s*error/);
    assert.match(text, /\.msg\.tags\.1\s*slow/);
    await page.click('#results .collapse-row');
    assert.equal(await page.locator('#results tr.expanded-row').count(), 0);
    // "= only" on a member of the JSON line narrows the statement's result to that value.
    await page.click('#results .expand-row');
    await page.locator('#results tr.expanded-row .sql-filter[data-path=".msg.level"][data-negate="0"]').click();
    await until('filtered statement', async () => /json_extract\("msg", '\$\.level'\) = 'error'/.test(await page.evaluate(() => window.qmSqlEditor.getValue())));
    await until('filtered rows', async () => /^1 events/.test(await page.textContent('#events-count')));
    await page.evaluate(() => window.qmSqlEditor.setValue("select id, msg from logs where msg like '%level%'"));

    // The saved query is in the side bar and opens the search page filled in.
    await page.goto(`${base}/search`);
    const link = page.locator('aside a:has-text("json-rows")');
    await link.click();
    await page.waitForURL(/name=json-rows/);
    await page.locator('#sql-box .CodeMirror').waitFor();
    assert.equal(await page.evaluate(() => window.qmSqlEditor.getValue()),
      "select id, msg from logs where msg like '%level%'");

    // CSV export of a statement on the selected source's store.
    await page.evaluate(() => window.qmSqlEditor.setValue("select msg from logs where msg like '%level%'"));
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download-csv')]);
    assert.equal(download.suggestedFilename(), 'out.csv');
    assert.match(readFileSync(await download.path(), 'utf8'), /^msg\n"\{""level"":""error""/);

    // The live tail grows as lines are posted.
    await page.goto(`${base}/source/${sourceId}/tail`);
    assert.equal(await page.title(), 'Tail web | Quillmere');
    await until('initial tail rows', async () => (await page.locator('tr.tail-row').count()) === 4);
    await post('tail line one\ntail line two <i>x</i>\n');
    await until('new tail rows', async () => (await page.locator('tr.tail-row').count()) === 6, 30000);
    assert.match(await page.locator('tr.tail-row').first().textContent(), /tail line two <i>x<\/i>/);
    assert.equal(await page.locator('#tail-body i').count(), 0);

    // A navigation that turns into a download is reported as aborted; that is not a fault.
    assert.deepEqual(problems.filter((p) => !/\/search\/csv\?.* net::ERR_ABORTED$/.test(p)), []);
  } finally {
    await browser.close();
    await server.stop();
  }
});
