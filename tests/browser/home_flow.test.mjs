// The home page as an overview: the getting-started text before the first source, then one
// item of each kind in a bad state (a late cron job, a website that is down, a silent host,
// a firing alert rule, an undelivered alert), each shown and each link leading to its page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { launchBrowser, startServer, watchedPage, AUTH, form, until, setUp, signedInContext, freePort } from './harness.mjs';

function sql(server, statement) {
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', join(server.dir, 'qm-data/db.db'), statement]);
}

test('home: getting started, then every problem shown with a working link', async () => {
  const server = await startServer({ QM_TEST_MONITOR_JOBS_EVERY_MS: '300' });
  const browser = await launchBrowser();
  try {
    const base = server.base;
    await setUp(server);
    const context = await signedInContext(browser, base);
    const { page, problems } = await watchedPage(context, base);
    await page.goto(`${base}/`);
    assert.equal(await page.textContent('h1'), 'Start sending logs');

    const newPage = await (await fetch(`${base}/sources/new`, { headers: { Authorization: AUTH } })).text();
    const token = newPage.match(/name="token" value="([A-Za-z]+)"/)[1];
    await form(`${base}/sources/create`, { name: 'checkout', token, retention_days: '15' }, { Authorization: AUTH });
    await fetch(`${base}/api/v1/ingest_logs/${token}`, { method: 'POST', body: 'one\ntwo\nthree\n' });

    // A website that refuses connections.
    const refused = await freePort();
    await form(`${base}/website_monitors/create`, { name: 'Shop', url: `http://127.0.0.1:${refused}/` },
      { Authorization: AUTH, Origin: base });
    // A cron job that checked in twice a second apart and then stopped.
    await form(`${base}/api_keys/create`, {}, { Authorization: AUTH, Origin: base });
    const keys = await (await fetch(`${base}/crons`, { headers: { Authorization: AUTH } })).text();
    const key = keys.match(/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/)[0];
    await fetch(`${base}/p/${key}/nightly-backup?state=complete`);
    await new Promise((r) => setTimeout(r, 1000));
    await fetch(`${base}/p/${key}/nightly-backup?state=complete`);
    // A job that checks in every hour and did so just now is fine.
    sql(server, `INSERT INTO cron_logs (created_at, updated_at, job_name, state, timestamp, ip, user_agent) VALUES
                 ('2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00', 'hourly', 'complete', strftime('%s','now') - 7200, '', ''),
                 ('2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00', 'hourly', 'complete', strftime('%s','now') - 3600, '', ''),
                 ('2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00', 'hourly', 'complete', strftime('%s','now'), '', '');`);
    // A host last seen a day ago, a firing rule and an alert whose delivery failed.
    sql(server, `INSERT INTO hosts (host_id, hostname, first_seen, last_seen, max_checkin, is_active)
                 VALUES ('db1', 'db1.internal', '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00', 60000000000, 1);`);
    sql(server, `INSERT INTO alert_rules (created_at, updated_at, name, title, query, fts_query, description,
                 max_frequency, alert_on_empty, alert_on_results, is_active, firing, log_source_id)
                 VALUES ('2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00', 'errors', 'Errors', '', 'error', '',
                 0, 0, 1, 1, 1, 1);`);
    sql(server, `INSERT INTO alerts (created_at, updated_at, alert_rule_id, message, sent, send_error, tag)
                 VALUES ('2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00', 0, 'x', 0, 'refused', 'nightly-backup');`);

    await until('every problem on the overview', async () => {
      await page.goto(`${base}/`);
      await page.locator('#overview-status').waitFor();
      return (await page.locator('.overview-problem').count()) >= 5;
    });
    const text = await page.textContent('#overview-status');
    for (const want of [/Website "Shop" is down/, /Cron job "nightly-backup" is late/, /Host "db1.internal" is silent/,
      /Alert rule "errors" is firing/, /1 alert could not be delivered/]) {
      assert.match(text, want);
    }
    assert.doesNotMatch(text, /hourly/);
    assert.equal(await page.locator('.overview-problem').count(), 5);
    assert.match(await page.textContent('#overview-sources'), /checkout/);
    assert.match(await page.textContent('#overview-disk'), /free of/);

    // Each link leads to a page that exists.
    const links = await page.locator('.overview-problem a').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
    for (const href of links) {
      const r = await fetch(`${base}${href}`, { headers: { Authorization: AUTH } });
      assert.equal(r.status, 200, href);
    }
    await page.click('.overview-problem a:has-text("Shop")');
    await page.waitForURL(/\/website_monitor\/\d+$/);
    assert.deepEqual(problems.filter((p) => !/favicon\.svg net::ERR_ABORTED$/.test(p)), []);
  } finally {
    await browser.close();
    await server.stop();
  }
});
