// A user explores a source like in a log tool: newest lines first, "Older", the hits over
// time (drag to zoom), context around a hit, a field filter added by a click, a copied link
// that opens the same view, back/forward, and recent searches offered under the box.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startServer, watchedPage, AUTH, form, until, setUp, signedInContext } from './harness.mjs';

test('newest first, older, histogram zoom, context, field filter, shared URL, history', async () => {
  const server = await startServer();
  const browser = await launchBrowser();
  try {
    const base = server.base;
    await setUp(server);
    const newPage = await (await fetch(`${base}/sources/new`, { headers: { Authorization: AUTH } })).text();
    const token = newPage.match(/name="token" value="([A-Za-z]+)"/)[1];
    await form(`${base}/sources/create`, { name: 'checkout', token, retention_days: '15' }, { Authorization: AUTH });
    const lines = [];
    for (let i = 0; i < 250; i++) {
      lines.push(i % 3 === 0 ? `{"level":"error","msg":"payment failed ${i}","status":500,"path":"/checkout"}`
        : i % 3 === 1 ? `2026-12-18 10:00:00 WARN payment retry ${i}`
          : `level=info msg="payment ok ${i}" status=200 path=/pay`);
    }
    lines.push('unrelated line');
    await fetch(`${base}/api/v1/ingest_logs/${token}`, { method: 'POST', body: lines.join('\n') + '\n' });
    await until('stored', async () => {
      const r = await fetch(`${base}/api/v1/logs/${token}`, { headers: { Authorization: AUTH } });
      const j = await r.json();
      return j && j.length >= 100;
    });
    const context = await signedInContext(browser, base);
    const { page, problems } = await watchedPage(context, base);
    await page.setViewportSize({ width: 1400, height: 1000 });
    await page.goto(`${base}/search`);
    await page.locator('#lines-body tr.line-row').first().waitFor();
    assert.match(await page.locator('#lines-body tr.line-row').first().textContent(), /unrelated line/);

    // Newest first, 100 a page, "Older" appends the next page.
    await page.fill('#q', 'payment');
    await page.click('#search-button');
    await until('payment rows', async () => /payment/.test(await page.locator('#lines-body tr.line-row').first().textContent()));
    assert.match(await page.textContent('#events-count'), /^100\+ events newest first/);
    assert.match(await page.locator('#lines-body tr.line-row').first().textContent(), /payment failed 249/);
    await page.click('#older');
    await until('second page', async () => (await page.locator('#lines-body tr.line-row').count()) === 200);
    await page.click('#older');
    await until('last page', async () => (await page.locator('#lines-body tr.line-row').count()) === 250);
    assert.equal(await page.locator('#older').count(), 0);
    assert.match(await page.locator('#lines-body tr.line-row').last().textContent(), /payment failed 0/);
    // Levels are coloured pills.
    assert.equal(await page.locator('#lines-body .lvl-error').count(), 84);

    // Hits over time and the field panel load after the list.
    await page.locator('#histogram canvas').first().waitFor();
    assert.match(await page.textContent('#histogram-note'), /^250 hits/);
    await page.locator('#facets .facet').first().waitFor();
    assert.match(await page.textContent('#facets'), /level.*error\s*84/s);

    // Context around a hit opens in place, with more above.
    const hit = page.locator('#lines-body tr.line-row').nth(10);
    await hit.locator('.line-context').click();
    await until('context rows', async () => (await page.locator('tr.line-context').count()) > 0);
    assert.equal(await page.locator('#lines-body .context-more[data-dir="above"]').count(), 1);
    await page.click('#lines-body .context-more[data-dir="above"]');
    await until('more above', async () => (await page.locator('tr.line-context').count()) >= 20);

    // A field filter by click: "only" status 500 from the field panel.
    await page.click('#facets .add-filter[data-field="status"][data-value="500"]');
    await until('filtered', async () => /^84 events/.test(await page.textContent('#events-count')));
    assert.equal(await page.locator('.filter-chip').count(), 1);
    const filteredUrl = page.url();
    assert.match(filteredUrl, /f=status%3D500/);

    // The copied link opens the same view in a new page.
    const other = await context.newPage();
    await other.goto(filteredUrl);
    await until('same view', async () => /^84 events/.test((await other.textContent('#events-count').catch(() => '')) || ''));
    assert.equal(await other.inputValue('#q'), 'payment');
    assert.equal(await other.locator('.filter-chip').count(), 1);
    await other.close();

    // Back goes to the unfiltered search.
    await page.goBack();
    await until('back', async () => /^100\+ events/.test(await page.textContent('#events-count')));
    assert.equal(await page.locator('.filter-chip').count(), 0);

    // Drag across the last part of the histogram: the range becomes absolute and the lines stay.
    await until('histogram of the unfiltered search', async () => /^250 hits/.test(await page.textContent('#histogram-note')));
    await page.locator('#histogram').scrollIntoViewIfNeeded();
    const over = await page.locator('#histogram .u-over').boundingBox();
    await page.mouse.move(over.x + over.width * 0.8, over.y + over.height / 2);
    await page.mouse.down();
    await page.mouse.move(over.x + over.width - 1, over.y + over.height / 2, { steps: 5 });
    await page.mouse.up();
    await until('zoomed', async () => /from=\d+&to=\d+/.test(page.url()));
    await until('zoomed rows', async () => /^100\+ events/.test(await page.textContent('#events-count')));
    assert.equal(await page.textContent('#time-range'), 'Custom');

    // Recent searches are offered under the box.
    assert.ok(await page.locator('#history .recent-query:has-text("payment")').count() >= 1);
    assert.deepEqual(problems, []);
  } finally {
    await browser.close();
    await server.stop();
  }
});
