// A user on a fresh server reads the empty list pages, then edits a log source (name,
// retention) and pauses it, edits every field of a website monitor, and creates and revokes
// an API key. With QM_SCREENSHOT_DIR set, each page is also saved as a PNG there.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, startServer, watchedPage, setUp, signedInContext, until } from './harness.mjs';

const shots = process.env.QM_SCREENSHOT_DIR;
async function shot(page, name) {
  if (shots) await page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
}

test('empty lists, source edit and pause, monitor edit, API key revocation', async () => {
  const server = await startServer();
  const browser = await launchBrowser();
  try {
    const base = server.base;
    await setUp(server);
    const context = await signedInContext(browser, base, { viewport: { width: 1280, height: 900 } });
    const { page, problems } = await watchedPage(context, base);
    page.on('dialog', (d) => d.accept());

    // Every empty list says what it is for and how to add the first item.
    for (const [path, name] of [['/sources', 'sources'], ['/website_monitors', 'website_monitors'],
      ['/crons', 'crons'], ['/hosts', 'hosts'], ['/metric_sources', 'metric_sources'], ['/metrics', 'metrics'],
      ['/saved_queries', 'saved_queries'], ['/scratch', 'scratch'], ['/api_keys', 'api_keys']]) {
      await page.goto(`${base}${path}`);
      const empty = page.locator('#empty-state, #cron-empty, #agent-hint').first();
      await empty.waitFor();
      assert.ok((await empty.textContent()).trim().length > 60, `${path} explains itself`);
      await shot(page, `empty_${name}`);
    }

    // A source: created, then renamed, kept longer and paused on its edit page.
    await page.goto(`${base}/sources/new`);
    await page.fill('#name', 'web app');
    await Promise.all([page.waitForURL(/\/source\/\d+\/edit$/), page.click('#source-form button[type="submit"]')]);
    const editUrl = page.url();
    const token = await page.inputValue('#token');
    await page.fill('#name', 'storefront');
    await page.fill('#retention_days', '30');
    await page.check('#is_paused');
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#source-form button[type="submit"]')]);
    await page.locator('#source-paused').waitFor();
    assert.equal(await page.inputValue('#name'), 'storefront');
    assert.equal(await page.inputValue('#retention_days'), '30');
    assert.ok(await page.isChecked('#is_paused'));
    await shot(page, 'source_edit_paused');
    const paused = await fetch(`${base}/api/v1/ingest_logs/${token}`, { method: 'POST', body: 'x\n' });
    assert.equal(paused.status, 503);
    assert.equal(paused.headers.get('retry-after'), '60');
    await page.goto(`${base}/sources`);
    await page.locator('.source-paused').waitFor();
    await shot(page, 'sources_paused');
    await page.goto(editUrl);
    await page.uncheck('#is_paused');
    // The form posts back to the same address, so wait for the posted page to load itself.
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#source-form button[type="submit"]')]);
    assert.equal(await page.locator('#source-paused').count(), 0, 'the paused banner is gone');
    const resumed = await fetch(`${base}/api/v1/ingest_logs/${token}`, { method: 'POST', body: 'x\n' });
    assert.equal(resumed.status, 200);

    // A website monitor: every field edited on its page.
    await page.goto(`${base}/website_monitors`);
    await page.click('#create-web-monitor');
    await page.locator('#new-website-monitor').waitFor();
    await page.fill('#new-website-monitor input[name="name"]', 'Shop');
    await page.fill('#new-website-monitor input[name="url"]', 'http://127.0.0.1:9/shop');
    await page.click('#new-website-monitor button[type="submit"]');
    await until('monitor row', async () => (await page.locator('tr.website-monitor-row').count()) === 1);
    const id = await page.locator('tr.website-monitor-row').getAttribute('data-monitor-id');
    await page.goto(`${base}/website_monitor/${id}/edit`);
    const fields = { name: 'Shop front', url: 'http://127.0.0.1:9/front', keyword: 'In stock',
      interval_minutes: '10', timeout_seconds: '20', expected_status: '200-299,301', cert_warning_days: '14' };
    for (const [name, value] of Object.entries(fields)) await page.fill(`#edit-website-monitor [name="${name}"]`, value);
    await page.selectOption('select[name="alert_when"]', 'not_exists');
    await page.check('input[name="case_sensitive"]');
    await Promise.all([page.waitForURL(/\/website_monitors$/), page.click('#edit-website-monitor button[type="submit"]')]);
    await page.goto(`${base}/website_monitor/${id}/edit`);
    for (const [name, value] of Object.entries(fields)) {
      assert.equal(await page.inputValue(`#edit-website-monitor [name="${name}"]`), value, name);
    }
    assert.equal(await page.inputValue('select[name="alert_when"]'), 'not_exists');
    assert.ok(await page.isChecked('input[name="case_sensitive"]'));
    // An interval out of range is refused with the form kept (the browser's own check is
    // bypassed to reach the server's).
    await page.fill('#edit-website-monitor [name="interval_minutes"]', '90');
    await page.$eval('#edit-website-monitor', (f) => { f.noValidate = true; });
    await page.click('#edit-website-monitor button[type="submit"]');
    await page.locator('.form-error:has-text("from 1 to 60")').waitFor();
    assert.equal(await page.inputValue('#edit-website-monitor [name="name"]'), 'Shop front');
    await shot(page, 'website_monitor_edit_error');

    // An API key: made on its page, used, revoked.
    await page.goto(`${base}/api_keys`);
    await Promise.all([page.waitForURL(/\/api_keys$/), page.click('#create-api-key')]);
    await page.locator('tr.api-key-row').waitFor();
    const key = (await page.locator('tr.api-key-row td').first().textContent()).trim();
    assert.match(key, /^[0-9a-f-]{36}$/);
    const beat = async () => (await fetch(`${base}/p/${key}/nightly?state=complete`)).text();
    assert.equal(await beat(), '{"error": ""}\n');
    await page.reload();
    assert.notEqual((await page.locator('tr.api-key-row .last-used').textContent()).trim(), 'never');
    await shot(page, 'api_keys');
    await page.click('tr.api-key-row .revoke-key');
    await page.locator('#empty-state').waitFor();
    assert.equal(await beat(), '{"error": "invalid API Key"}\n');

    // A transformer saved on the scratch page joins the list below at once, and is removed there.
    await page.goto(`${base}/scratch`);
    await page.fill('#name', 'upper');
    await page.$eval('#js', (a) => { a.value = 'output = input.toUpperCase();'; });
    await page.evaluate(() => document.querySelector('.CodeMirror')?.CodeMirror?.setValue('output = input.toUpperCase();'));
    await page.click('#save');
    await page.locator('tr.transformer-row:has-text("upper")').waitFor();
    await shot(page, 'scratch_transformers');
    await page.click('tr.transformer-row .remove-transformer');
    await page.locator('#empty-state').waitFor();

    // A metric source's page offers removal and no archive switch.
    await page.goto(`${base}/metric_sources/new`);
    await page.fill('#name', 'node');
    await page.fill('#scrape_uri', 'http://127.0.0.1:9/metrics');
    await Promise.all([page.waitForURL(/\/metric_sources$/), page.click('form button[type="submit"]')]);
    await page.click('#metric-sources a:has-text("node")');
    await page.waitForURL(/\/metric_source\/\d+\/edit$/);
    assert.equal(await page.locator('[name="archive_enabled"]').count(), 0);
    await shot(page, 'metric_source_edit');
    await Promise.all([page.waitForURL(/\/metric_sources$/), page.click('#delete-metric-source')]);
    await page.locator('#empty-state').waitFor();

    // The one 400 is the refused interval above, answered as a page with the form.
    const refusals = problems.filter((p) => /status of 400/.test(p));
    assert.equal(refusals.length, 1);
    assert.deepEqual(problems.filter((p) => !/favicon\.svg net::ERR_ABORTED$/.test(p) && !refusals.includes(p)), []);
  } finally {
    await browser.close();
    await server.stop();
  }
});
