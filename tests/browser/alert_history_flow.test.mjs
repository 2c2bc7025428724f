// The Alerts history page as the administrator uses it: the nav's count of failed
// deliveries, filtering by kind, a retry that shows what the channel answered, a removal
// that stays listed as removed and is never delivered. Alerts of three monitor kinds are
// written into the main database as the monitors write them; the alert jobs run every
// 1.5 s through their test setting.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { launchBrowser, startServer, watchedPage, AUTH, form, until, setUp, signedInContext } from './harness.mjs';

// Stands in for the Slack webhook; answers with the status set on it.
async function recordingServer() {
  const state = { status: 500, answer: 'no_service', bodies: [] };
  const srv = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      state.bodies.push(body);
      res.writeHead(state.status, { 'Content-Type': 'text/plain' });
      res.end(state.answer);
    });
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  state.url = `http://127.0.0.1:${srv.address().port}`;
  state.close = () => new Promise((r) => srv.close(r));
  return state;
}

function insertAlerts(server, rows) {
  const values = rows.map(([tag, message]) =>
    `('2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00', 0, '${message}', 0, '', '${tag}')`).join(', ');
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', join(server.dir, 'qm-data/db.db'),
    `INSERT INTO alerts (created_at, updated_at, alert_rule_id, message, sent, send_error, tag) VALUES ${values};`]);
}

test('history page: failed count, kind filter, retry with the answer, removal', async () => {
  const slack = await recordingServer();
  const server = await startServer({ QM_TEST_ALERT_JOBS_EVERY_MS: '1500' });
  const browser = await launchBrowser();
  try {
    const base = server.base;
    await setUp(server);
    const made = await form(`${base}/notification_channels/create`,
      { name: 'ops', type: 'slack_webhook', slackwebhook: `${slack.url}/hook` }, { Authorization: AUTH });
    assert.equal(made.status, 302);
    insertAlerts(server, [
      ['host-mia-db1', 'host db1 is silent'],
      ['website-monitor-error-1', 'site example.org is down'],
      ['nightly-backup', 'cron nightly-backup is late'],
    ]);
    await until('three failed deliveries', async () => {
      const r = await fetch(`${base}/alerts/history?status=failed`, { headers: { Authorization: AUTH } });
      return ((await r.text()).match(/data-status="failed"/g) || []).length === 3;
    });

    const context = await signedInContext(browser, base);
    const { page, problems } = await watchedPage(context, base);

    // The nav's Alerts carries the count and leads to the history.
    await page.goto(`${base}/search`);
    const nav = page.locator('aside a[href="/alerts/history"]');
    assert.equal((await nav.locator('.nav-badge').textContent()).trim(), '3');
    await nav.click();
    await page.waitForURL(/\/alerts\/history$/);
    assert.equal(await page.locator('tr.alert-row').count(), 3);
    assert.match(await page.locator('tr.alert-row .send-error').first().textContent(),
      /slack webhook answered status 500: no_service/);

    // Filter by kind.
    await page.selectOption('#alert-filter select[name="kind"]', 'host');
    await page.click('#alert-filter button[type="submit"]');
    await page.waitForURL(/kind=host/);
    assert.equal(await page.locator('tr.alert-row').count(), 1);
    assert.match(await page.locator('tr.alert-row').textContent(), /host db1 is silent/);
    assert.equal(await page.locator('#alert-filter select[name="kind"] option:checked').textContent(), 'Host');

    // Retry: back on the filtered page, with what the channel answered.
    await page.click('tr.alert-row button.retry');
    await page.waitForURL(/kind=host/);
    assert.match(await page.locator('[role="alert"]').textContent(),
      /Alert 1 not delivered: slack webhook answered status 500: no_service/);

    // Remove the website alert: it stays listed, as removed, without actions.
    await page.goto(`${base}/alerts/history?kind=website`);
    await page.click('tr.alert-row button.remove');
    await page.waitForURL(/kind=website/);
    const row = page.locator('tr.alert-row');
    assert.equal(await row.getAttribute('data-status'), 'removed');
    assert.equal(await row.locator('button').count(), 0);

    // The channel answers again: the engine delivers the two others, never the removed one,
    // and the count leaves the nav.
    slack.status = 200;
    slack.answer = 'ok';
    const before = slack.bodies.length;
    await page.goto(`${base}/alerts/history`);
    await until('delivered', async () => {
      await page.reload();
      return (await page.locator('tr.alert-row[data-status="sent"]').count()) === 2;
    });
    assert.equal(await page.locator('aside .nav-badge').count(), 0);
    assert.ok(slack.bodies.slice(before).every((b) => !b.includes('example.org')));
    await page.goto(`${base}/alerts/history?status=removed`);
    assert.equal(await page.locator('tr.alert-row').count(), 1);

    assert.deepEqual(problems, []);
  } finally {
    await browser.close();
    await server.stop();
    await slack.close();
  }
});
