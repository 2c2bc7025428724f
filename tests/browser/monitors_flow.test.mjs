// A user creates a website monitor from the list page, sees its results arrive (the monitor
// jobs run every few hundred milliseconds through their test setting), edits its keyword,
// and opens a cron job's page after two check-ins to read the job's frequency.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { launchBrowser, startServer, watchedPage, AUTH, EMAIL, PASSWORD, form, until, setUp, signedInContext } from './harness.mjs';

// The monitored site: a page with a keyword.
async function site() {
  const srv = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<h1>Shop</h1><p>Sold Out</p>');
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${srv.address().port}/shop`, close: () => new Promise((r) => srv.close(r)) };
}

test('website monitor from the list page, results, keyword edit; cron job frequency', async () => {
  const shop = await site();
  const server = await startServer({ QM_TEST_MONITOR_JOBS_EVERY_MS: '300' });
  const browser = await launchBrowser();
  try {
    const base = server.base;
    await setUp(server);
    const context = await signedInContext(browser, base);
    const { page, problems } = await watchedPage(context, base);

    await page.goto(`${base}/website_monitors`);
    assert.equal(await page.title(), 'Web Monitors | Quillmere');
    await page.click('#create-web-monitor');
    await page.locator('#new-website-monitor').waitFor();
    // An empty URL is refused in place.
    await page.fill('#new-website-monitor input[name="name"]', 'Shop');
    await page.click('#new-website-monitor button[type="submit"]');
    await page.locator('.form-error:has-text("Please fill out all required fields")').waitFor();
    await page.fill('#new-website-monitor input[name="url"]', shop.url);
    await page.click('#new-website-monitor button[type="submit"]');
    await until('monitor row', async () => (await page.locator('tr.website-monitor-row a:has-text("Shop")').count()) === 1);

    await page.click('tr.website-monitor-row a:has-text("Shop")');
    await page.waitForURL(/\/website_monitor\/1$/);
    await until('results', async () => {
      await page.reload();
      return (await page.locator('tr.monitor-result-row').count()) >= 1;
    });
    assert.match(await page.locator('tr.monitor-result-row .result-status').first().textContent(), /HTTP\/1\.1 http 200/);
    assert.equal((await page.locator('tr.monitor-result-row .result-error').first().textContent()).trim(), '');

    await page.click('#edit-monitor');
    await page.waitForURL(/\/website_monitor\/1\/edit$/);
    await page.fill('input[name="keyword"]', 'Sold Out');
    await page.selectOption('select[name="alert_when"]', 'exists');
    await page.click('#edit-website-monitor button[type="submit"]');
    await page.waitForURL(/\/website_monitors$/);
    assert.match(await page.locator('tr.website-monitor-row .keyword').textContent(), /Sold Out/);

    // Cron: two check-ins a little more than a second apart.
    await form(`${base}/api_keys/create`, {}, { Authorization: AUTH, Origin: base });
    await page.goto(`${base}/crons`);
    const key = (await page.locator('#api-key').textContent()).trim();
    assert.match(key, /^[0-9a-f-]{36}$/);
    const beat = async () => (await fetch(`${base}/p/${key}/nightly-backup?state=complete`)).text();
    assert.equal(await beat(), '{"error": ""}\n');
    await new Promise((r) => setTimeout(r, 1100));
    assert.equal(await beat(), '{"error": ""}\n');
    await page.reload();
    await page.click('tr.cron-job-row a:has-text("nightly-backup")');
    await page.waitForURL(/\/cron\/nightly-backup$/);
    assert.match((await page.locator('#frequency').textContent()).trim(), /^[12]s$/);
    assert.equal(await page.locator('tr.cron-checkin-row').count(), 2);

    // A favicon load cut short by the next navigation is not a fault of the pages.
    assert.deepEqual(problems.filter((p) => !/favicon\.svg net::ERR_ABORTED$/.test(p)), []);
  } finally {
    await browser.close();
    await server.stop();
    await shop.close();
  }
});
