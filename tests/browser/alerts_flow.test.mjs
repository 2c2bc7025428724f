// A user creates a Slack channel, turns a SQL search into an alert rule, and watches the
// rule's dot turn red while the recording server (standing in for Slack) receives the
// rule's description. The alert jobs run every few hundred milliseconds through their test
// setting.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { launchBrowser, startServer, watchedPage, AUTH, EMAIL, PASSWORD, form, until, setUp, signedInContext } from './harness.mjs';

// Stands in for the Slack webhook: records every body.
async function recordingServer() {
  const bodies = [];
  const srv = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      bodies.push({ path: req.url, body });
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end('ok');
    });
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${srv.address().port}`, bodies, close: () => new Promise((r) => srv.close(r)) };
}

test('channel, rule from a search, firing dot and delivery', async () => {
  const slack = await recordingServer();
  const server = await startServer({ QM_TEST_ALERT_JOBS_EVERY_MS: '300' });
  const browser = await launchBrowser();
  try {
    const base = server.base;
    await setUp(server);
    const newPage = await (await fetch(`${base}/sources/new`, { headers: { Authorization: AUTH } })).text();
    const token = newPage.match(/name="token" value="([A-Za-z]+)"/)[1];
    await form(`${base}/sources/create`, { name: 'web', token, retention_days: '15' }, { Authorization: AUTH });
    await fetch(`${base}/api/v1/ingest_logs/${token}`, { method: 'POST', body: 'payment error: card declined\nall fine\n' });
    await until('stored lines', async () => {
      const r = await fetch(`${base}/api/v1/logs/${token}`, { headers: { Authorization: AUTH } });
      const j = await r.json();
      return j && j.length >= 2;
    });

    const context = await signedInContext(browser, base);
    const { page, problems } = await watchedPage(context, base);

    // A Slack channel, made on the pages.
    await page.goto(`${base}/alerts`);
    assert.equal(await page.title(), 'Alerts | Quillmere');
    await page.click('#create-channel');
    await page.waitForURL(/\/notification_channels\/new$/);
    await page.fill('input[name="name"]', 'ops');
    await page.selectOption('select[name="type"]', 'slack_webhook');
    await page.fill('input[name="slackwebhook"]', `${slack.url}/services/hook`);
    await page.click('form.notification-channel button[type="submit"]');
    await page.waitForURL(/\/alerts$/);
    assert.equal(await page.locator('#notification-channels a:has-text("ops")').count(), 1);

    // A SQL search becomes a rule.
    await page.goto(`${base}/search`);
    await page.selectOption('#query_type', 'sql');
    await page.locator('#sql-box .CodeMirror').waitFor();
    const sql = "select * from logs where msg like '%error%'";
    await page.evaluate((s) => window.qmSqlEditor.setValue(s), sql);
    await page.click('#create-alert');
    await page.waitForURL(/\/alert_rules\/new\?/);
    await page.locator('.CodeMirror').waitFor();
    assert.equal(await page.inputValue('#query'), sql);
    assert.equal(await page.locator('select[name="logsourceid"] option:checked').textContent(), 'web');
    await page.fill('input[name="name"]', 'payment-errors');
    await page.fill('input[name="description"]', 'Payments are failing <check>');
    await page.check('#alertonresults', { force: true });
    assert.ok(await page.isChecked('#isactive'));
    await page.click('form button[type="submit"]');
    await page.waitForURL(/\/alerts$/);

    // The jobs raise and deliver the alert; the dot turns red.
    await until('delivery', async () => slack.bodies.length >= 1);
    assert.equal(slack.bodies[0].path, '/services/hook');
    // The description, then the evidence: the statement's row and a link to the SQL search.
    const sent = JSON.parse(slack.bodies[0].body);
    assert.equal(sent.username, 'Quillmere Alert');
    assert.ok(sent.text.startsWith('Payments are failing <check>\n1 row:\nid=1, msg=payment error: card declined, '), sent.text);
    assert.ok(sent.text.includes(`\nSearch: https://logs.example.com/search?mode=sql&source=${token}&sql=`), sent.text);
    assert.match(slack.bodies[0].body, /\\u003ccheck\\u003e/);
    await until('red dot', async () => {
      await page.reload();
      return (await page.locator('.firing-dot[data-firing="true"]').count()) === 1;
    });
    const color = await page.locator('.firing-dot').first().evaluate((el) => getComputedStyle(el).backgroundColor);
    assert.match(color, /^rgb\(239, 68, 68\)$|oklch\(0\.637 0\.237 25\.331\)/);
    assert.equal(await page.locator('tr.alert-rule-row a:has-text("payment-errors")').count(), 1);

    // Removing the rule, after confirming.
    page.once('dialog', (d) => d.accept());
    await page.click('tr.alert-rule-row button:has-text("Remove")');
    await page.waitForURL(/\/alerts$/);
    await until('rule gone', async () => (await page.locator('tr.alert-rule-row').count()) === 0);

    assert.deepEqual(problems, []);
  } finally {
    await browser.close();
    await server.stop();
    await slack.close();
  }
});
