// A user opens a metric source's series list, adds two charts of the same gauge (distinct ids,
// both drawn, newest first), adds a counter that is drawn as rates, and closes a chart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { freePort, launchBrowser, startServer, watchedPage, AUTH, EMAIL, PASSWORD, form, until, setUp, signedInContext } from './harness.mjs';

// The plot data embedded in a chart fragment: [[timestamps], [values]].
function plotData(html) {
  const m = html.match(/new uPlot\(opts, (\[\[.*?\]\]), el\)/s);
  return m ? JSON.parse(m[1]) : null;
}

test('series list, two charts of one series, a counter drawn as rates', async () => {
  // A scrape target whose counter grows by 10 at every scrape.
  let scrapes = 0;
  const target = createServer((req, res) => {
    scrapes += 1;
    res.writeHead(200, { 'Content-Type': 'text/plain; version=0.0.4' });
    res.end(`# TYPE jobs_total counter\njobs_total ${scrapes * 10}\n# TYPE room_temp gauge\nroom_temp{room="lab"} 21.5\n`);
  });
  const targetPort = await freePort();
  await new Promise((r) => target.listen(targetPort, '127.0.0.1', r));
  const server = await startServer();
  const browser = await launchBrowser();
  try {
    const base = server.base;
    await setUp(server);
    const token = 'browserMetricsToken12345';
    const created = await form(`${base}/metric_sources/create`, {
      name: 'lab', token, scrape_uri: `http://127.0.0.1:${targetPort}/metrics`, retention_days: '15',
    }, { Authorization: AUTH });
    assert.equal(created.status, 302);

    // Two scrapes give the counter one rate.
    const counterUrl = `${base}/metric_plot/${token}/jobs_total`;
    await until('a counter rate', async () => {
      const r = await fetch(counterUrl, { headers: { Authorization: AUTH } });
      const d = r.ok ? plotData(await r.text()) : null;
      return d && d[0].length > 0;
    });

    const context = await signedInContext(browser, base);
    const { page, problems } = await watchedPage(context, base);
    await page.goto(`${base}/metrics`);
    await page.click(`a[href="/metric/${token}"]`);
    await page.waitForURL(`${base}/metric/${token}`);
    const gaugeLink = page.locator('#metric-names a', { hasText: 'room_temp{room="lab"}' });
    assert.equal(await page.locator('#metric-names a').count(), 2);

    // The same gauge twice: two wrappers with their own ids, both drawn.
    await gaugeLink.click();
    await page.locator('#charts .metric-chart .uplot canvas').first().waitFor();
    await gaugeLink.click();
    await until('two charts', async () => (await page.locator('#charts .metric-chart .uplot canvas').count()) === 2);
    const ids = await page.locator('#charts .metric-chart').evaluateAll((els) => els.map((e) => e.id));
    assert.equal(ids.length, 2);
    assert.notEqual(ids[0], ids[1]);
    for (const id of ids) assert.match(id, /^_[A-Za-z]{8}_wrapper$/);
    const titles = await page.locator('#charts .u-title').allTextContents();
    assert.deepEqual(titles, ['room_temp{room="lab"}', 'room_temp{room="lab"}']);

    // The counter is drawn as rates, at the top.
    const plotResponse = page.waitForResponse((r) => r.url().includes('/metric_plot/') && r.url().includes('jobs_total'));
    await page.locator('#metric-names a', { hasText: 'jobs_total' }).click();
    const response = await plotResponse;
    const fragment = await response.text();
    const requested = new URL(response.url());
    assert.equal(requested.searchParams.get('from'), 'now-8h');
    assert.equal(requested.searchParams.get('to'), 'now');
    await until('three charts', async () => (await page.locator('#charts .metric-chart .uplot canvas').count()) === 3);
    const first = page.locator('#charts .metric-chart').first();
    assert.equal(await first.locator('.u-title').textContent(), 'jobs_total');
    assert.equal(await first.locator('[data-rates="true"]').count(), 1);
    const [, values] = plotData(fragment);
    assert.ok(values.length >= 1);
    for (const v of values) assert.ok(v > 0 && v <= 10, `rate ${v}`);

    // Closing removes only that chart.
    await first.locator('button[aria-label="Close chart"]').click();
    assert.equal(await page.locator('#charts .metric-chart').count(), 2);
    assert.deepEqual(problems, []);
  } finally {
    await browser.close();
    await server.stop();
    target.close();
  }
});
