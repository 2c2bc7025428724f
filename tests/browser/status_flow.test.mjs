// The public status page: the empty page, then two website monitors and a cron job picked
// on the setup page, an incident posted and resolved, a maintenance window that holds the
// alert of a monitor going down (the channel receives nothing about it until the window is
// ended), and the badges rendered as SVG. Screenshots go to $QM_SCREENSHOTS when set.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { launchBrowser, startServer, watchedPage, AUTH, form, until, setUp, signedInContext, freePort } from './harness.mjs';

function sql(server, statement) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', join(server.dir, 'qm-data/db.db'), statement]).toString().trim();
}

// A small HTTP server answering `status` (a website), or recording what is posted (Slack).
async function httpServer(status = 200) {
  const state = { status, bodies: [] };
  const srv = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      if (req.method === 'POST') state.bodies.push(body);
      res.writeHead(state.status, { 'Content-Type': 'text/plain' });
      res.end('ok');
    });
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  state.url = `http://127.0.0.1:${srv.address().port}`;
  state.close = () => new Promise((r) => srv.close(r));
  return state;
}

async function shot(page, name) {
  if (process.env.QM_SCREENSHOTS) await page.screenshot({ path: join(process.env.QM_SCREENSHOTS, `${name}.png`), fullPage: true });
}

test('status page: items, incident, maintenance holding an alert, badges', async () => {
  const site = await httpServer(200);
  const slack = await httpServer(200);
  const refused = await freePort();
  const server = await startServer({
    QM_TEST_MONITOR_JOBS_EVERY_MS: '300', QM_TEST_ALERT_JOBS_EVERY_MS: '300', QM_TEST_STATUS_MAX_AGE_MS: '200',
  });
  const browser = await launchBrowser();
  try {
    const base = server.base;
    await setUp(server);
    const visitor = await browser.newContext();  // no credentials
    const { page: pub, problems: pubProblems } = await watchedPage(visitor, base);

    // Empty state: nothing picked yet.
    const empty = await pub.goto(`${base}/status`);
    assert.equal(empty.status(), 200);
    assert.equal((await pub.textContent('#status-banner')).trim(), 'All systems operational');
    await pub.locator('#status-empty').waitFor();
    await shot(pub, 'status-empty');

    // Two websites (one up, one refusing connections) and a job checking in every hour.
    await form(`${base}/website_monitors/create`, { name: 'Shop', url: `${site.url}/` }, { Authorization: AUTH, Origin: base });
    await form(`${base}/website_monitors/create`, { name: 'Legacy API', url: `http://127.0.0.1:${refused}/` },
      { Authorization: AUTH, Origin: base });
    const shopId = sql(server, "SELECT id FROM website_monitors WHERE name = 'Shop'");
    const legacyId = sql(server, "SELECT id FROM website_monitors WHERE name = 'Legacy API'");
    sql(server, 'UPDATE website_monitors SET interval = 0');  // checked on every run, not every minute
    sql(server, `INSERT INTO cron_logs (created_at, updated_at, job_name, state, timestamp, ip, user_agent) VALUES
                 ('2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00', 'hourly-report', 'complete', strftime('%s','now') - 7200, '', ''),
                 ('2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00', 'hourly-report', 'complete', strftime('%s','now') - 3600, '', ''),
                 ('2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00', 'hourly-report', 'complete', strftime('%s','now'), '', '');`);
    await until('both websites checked', () =>
      sql(server, 'SELECT count(DISTINCT website_monitor_id) FROM website_monitor_logs') === '2');

    // A channel; the refused website's alert goes out through it.
    await form(`${base}/notification_channels/create`, { name: 'ops', type: 'slack_webhook', slackwebhook: `${slack.url}/hook` },
      { Authorization: AUTH, Origin: base });

    // The administrator picks the three items on the setup page.
    const admin = await signedInContext(browser, base);
    const { page, problems } = await watchedPage(admin, base);
    await page.goto(`${base}/status_page`);
    await page.fill('#status-page-form input[name=title]', 'Acme status');
    for (const key of [`website:${shopId}`, `website:${legacyId}`, 'cron:hourly-report']) {
      await page.check(`#status-page-form tr[data-key="${key}"] input[name=item]`);
    }
    await Promise.all([page.waitForURL(`${base}/status_page`), page.click('#save-status-page')]);
    assert.equal(await page.locator('img[alt="status badge"]').count(), 3);
    const ids = await page.locator('code.badge-url').evaluateAll((cs) => cs.map((c) => c.textContent.match(/badge\/(\d+)\.svg/)[1]));
    assert.equal(ids.length, 3);

    await until('three items, the refused one down', async () => {
      await pub.goto(`${base}/status`);
      const states = await pub.locator('.status-item').evaluateAll((es) => es.map((e) => e.dataset.state));
      return states.length === 3 && states.join() === 'up,down,up';
    });
    assert.equal((await pub.textContent('#status-title')).trim(), 'Acme status');
    assert.equal((await pub.textContent('#status-banner')).trim(), 'Partial outage');
    assert.match(await pub.textContent('.status-item[data-kind=cron]'), /hourly-report/);
    assert.equal(await pub.locator('.status-item').first().locator('.bars span').count(), 90);
    assert.equal(await pub.locator('.status-item').first().locator('.uptime').count(), 4);
    assert.match(await pub.textContent('.status-item[data-state=up] .uptime[data-period="24h"]'), /100%/);
    // Addresses stay hidden unless chosen.
    const html = await (await fetch(`${base}/status`)).text();
    assert.ok(!html.includes('127.0.0.1'), 'a monitored address leaked');
    await pub.locator('.response-chart canvas').first().waitFor();
    await shot(pub, 'status-items');

    // An incident, then its resolution.
    await page.fill('#incident-form input[name=title]', 'Checkout errors');
    await page.fill('#incident-form textarea[name=body]', 'Some payments fail; we are looking into it.');
    await Promise.all([page.waitForURL(`${base}/status_page`), page.click('#incident-form button[type=submit]')]);
    await until('the open incident on the page', async () => {
      await pub.goto(`${base}/status`);
      return (await pub.locator('.incident-open').count()) === 1;
    });
    assert.match(await pub.textContent('.incident-open'), /Checkout errors[\s\S]*investigating[\s\S]*Some payments fail/);
    await shot(pub, 'status-incident');
    const update = page.locator('.incident form.incident-update').first();
    await update.locator('select[name=state]').selectOption('resolved');
    await update.locator('input[name=body]').fill('Fixed by a rollback.');
    await Promise.all([page.waitForURL(`${base}/status_page`), update.locator('button').click()]);
    await until('the incident in the history', async () => {
      await pub.goto(`${base}/status`);
      return (await pub.locator('.incident-past').count()) === 1 && (await pub.locator('.incident-open').count()) === 0;
    });
    const past = await pub.textContent('.incident-past');
    assert.match(past, /resolved[\s\S]*Fixed by a rollback[\s\S]*investigating[\s\S]*Some payments fail/);

    // A maintenance window over the shop; then the shop answers 500.
    await until('the refused website alert delivered', () => slack.bodies.some((b) => b.includes(`${refused}`)));
    await page.fill('#maintenance-form input[name=title]', 'Database upgrade');
    await page.fill('#maintenance-form input[name=minutes]', '120');
    await page.check(`#maintenance-form input[name=cover][value="website:${shopId}"]`);
    await Promise.all([page.waitForURL(`${base}/status_page`), page.click('#maintenance-form button[type=submit]')]);
    assert.equal(await page.locator('.window[data-state=active]').count(), 1);
    site.status = 500;
    await until('the shop alert held', () =>
      sql(server, `SELECT count(*) FROM alerts WHERE tag = 'website-monitor-status-${shopId}' AND held = 1`) === '1');
    await until('the shop in maintenance', async () => {
      await pub.goto(`${base}/status`);
      return (await pub.locator('.status-item[data-state=maintenance]').count()) === 1;
    });
    assert.match(await pub.textContent('#status-maintenance'), /Database upgrade[\s\S]*in progress[\s\S]*Affects: Shop/);
    await shot(pub, 'status-maintenance');
    // Several delivery runs pass: nothing about the shop reaches the channel.
    await new Promise((r) => setTimeout(r, 1500));
    assert.ok(!slack.bodies.some((b) => b.includes(site.url)), 'the held alert was sent');
    await page.goto(`${base}/alerts/history`);
    assert.match(await page.textContent(`#alert-history tr:has-text("website-monitor-status-${shopId}")`), /held: during maintenance/);

    // Ended early: the held alert goes out, marked in the history.
    await page.goto(`${base}/status_page`);
    await Promise.all([page.waitForURL(`${base}/status_page`), page.click('.window[data-state=active] .end-window')]);
    await until('the held alert delivered', () => slack.bodies.some((b) => b.includes(site.url) && b.includes('500')));
    await page.goto(`${base}/alerts/history`);
    const row = await page.textContent(`#alert-history tr:has-text("website-monitor-status-${shopId}")`);
    assert.match(row, /sent/);
    assert.match(row, /during maintenance/);
    await until('the shop down on the page', async () => {
      await pub.goto(`${base}/status`);
      return (await pub.locator('.status-item[data-state=down]').count()) === 2;
    });
    assert.equal((await pub.textContent('#status-banner')).trim(), 'Major outage');

    // Badges: SVG, for picked items only, bounded input.
    for (const id of ids) {
      const r = await fetch(`${base}/badge/${id}.svg`);
      assert.equal(r.status, 200);
      assert.equal(r.headers.get('content-type'), 'image/svg+xml');
      assert.match(await r.text(), /^<svg [\s\S]*status: (up|down|maintenance)/);
      const u = await fetch(`${base}/badge/${id}/uptime.svg?period=30d`);
      assert.equal(u.status, 200);
      assert.match(await u.text(), /uptime 30d: \d+(\.\d\d)?%/);
    }
    for (const [path, status] of [[`/badge/${ids[0]}/uptime.svg?period=1y`, 400], ['/badge/999999.svg', 404],
      ['/badge/abc.svg', 404], [`/badge/${ids[0]}`, 404], ['/badge/99999999999999999999999.svg', 404]]) {
      assert.equal((await fetch(`${base}${path}`)).status, status, path);
    }
    await page.goto(`${base}/status_page`);
    const widths = await page.locator('img[alt="status badge"]').evaluateAll((imgs) => imgs.map((i) => i.naturalWidth));
    assert.ok(widths.length === 3 && widths.every((w) => w > 40), `badges did not render: ${widths}`);
    await shot(page, 'status-admin');

    // Another site's form cannot change the page.
    const forged = await form(`${base}/status_page`, { title: 'pwned' }, { Authorization: AUTH, Origin: 'https://evil.example' });
    assert.equal(forged.status, 403);
    assert.equal(sql(server, 'SELECT title FROM status_pages'), 'Acme status');

    assert.deepEqual(problems.filter((p) => !/favicon\.svg net::ERR_ABORTED$/.test(p)), []);
    assert.deepEqual(pubProblems.filter((p) => !/favicon\.svg net::ERR_ABORTED$/.test(p)), []);
  } finally {
    await browser.close();
    await server.stop();
    await site.close();
    await slack.close();
  }
});
