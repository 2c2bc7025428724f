// A user declares a cron job's schedule in a time zone on its page, sees the next run in that
// zone and in UTC, reads the runs (started, failed with an exit status, durations charted),
// opens a run's output, searches the outputs, pauses the job and renames it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startServer, watchedPage, AUTH, form, until, setUp, signedInContext } from './harness.mjs';

test('cron job page: schedule in a zone, runs with durations and output, search, pause, rename', async () => {
  const server = await startServer({ QM_TEST_MONITOR_JOBS_EVERY_MS: '300' });
  const browser = await launchBrowser();
  try {
    const base = server.base;
    await setUp(server);
    await form(`${base}/api_keys/create`, {}, { Authorization: AUTH, Origin: base });
    const context = await signedInContext(browser, base);
    const { page, problems } = await watchedPage(context, base);
    await page.goto(`${base}/crons`);
    const key = (await page.locator('#api-key').textContent()).trim();

    // Two runs: one that completes after a second, one that fails with its output.
    const url = `${base}/p/${key}/db-dump`;
    const send = async (q, body) =>
      (await fetch(`${url}?${q}`, body ? { method: 'POST', body } : {})).text();
    assert.equal(await send('state=run'), '{"error": ""}\n');
    await new Promise((r) => setTimeout(r, 1100));
    assert.equal(await send('state=complete', 'dumped 12 tables\n'), '{"error": ""}\n');
    assert.equal(await send('state=run'), '{"error": ""}\n');
    await new Promise((r) => setTimeout(r, 1100));
    assert.equal(await send('exit_status=2', 'dumping users\npg_dump: error: connection refused\n'), '{"error": ""}\n');

    await page.reload();
    await page.click('tr.cron-job-row a:has-text("db-dump")');
    await page.waitForURL(/\/cron\/db-dump$/);
    await page.locator('#job-last-failed').waitFor();
    assert.equal(await page.locator('tr.cron-checkin-row').count(), 4);
    assert.equal(await page.locator('.state-failed').count(), 1);
    assert.equal((await page.locator('.exit-status').first().textContent()).trim(), '2');
    const durations = await page.locator('.run-duration').allTextContents();
    assert.deepEqual(durations.map((d) => d.trim()).filter(Boolean).length, 2);
    for (const d of durations.map((x) => x.trim()).filter(Boolean)) assert.match(d, /^[12]s$/);
    // The chart is drawn by the page script.
    await page.locator('#duration-chart canvas').waitFor();

    // Declare a schedule in Tokyo (no daylight saving: 09:00 there is 00:00 UTC).
    await page.fill('#job-settings input[name="schedule"]', '0 9 * * *');
    await page.fill('#job-settings input[name="tz"]', 'Asia/Tokyo');
    await page.fill('#job-settings input[name="grace"]', '10m');
    await page.click('#job-settings button[type="submit"]');
    await page.waitForURL(/\/cron\/db-dump$/);
    assert.equal((await page.locator('#schedule').textContent()).trim(), '0 9 * * * (Asia/Tokyo)');
    assert.equal((await page.locator('#grace').textContent()).trim(), '10m0s');
    assert.match((await page.locator('#next-run-zone').textContent()).trim(), /^\d{4}-\d\d-\d\d 09:00:00 Asia\/Tokyo$/);
    assert.match((await page.locator('#next-run-utc').textContent()).trim(), /^\d{4}-\d\d-\d\d 00:00:00 UTC$/);
    // A wrong zone is refused with the form kept.
    await page.fill('#job-settings input[name="tz"]', 'Asia/Atlantis');
    await page.click('#job-settings button[type="submit"]');
    await page.locator('.form-error:has-text("tz: unknown time zone")').waitFor();
    assert.equal(await page.inputValue('#job-settings input[name="tz"]'), 'Asia/Atlantis');

    // The failed run's output, whole, from the row's link.
    await page.goto(`${base}/cron/db-dump`);
    await page.click('a.run-output:has-text("pg_dump: error")');
    await page.waitForURL(/\/cron\/db-dump\/runs\/\d+$/);
    assert.equal(await page.locator('#run-output').textContent(), 'dumping users\npg_dump: error: connection refused\n');
    assert.equal((await page.locator('#run-exit-status').textContent()).trim(), '2');
    await page.click('#back-to-job');
    await page.waitForURL(/\/cron\/db-dump$/);

    // Search the outputs.
    await page.fill('#output-search input[name="q"]', 'TABLES');
    await page.press('#output-search input[name="q"]', 'Enter');
    await page.waitForURL(/\?q=TABLES$/);
    assert.equal(await page.locator('tr.cron-checkin-row').count(), 1);
    assert.match(await page.locator('#search-matches').textContent(), /1 check-ins/);

    // Pause, then rename: the page follows the new name and keeps the history.
    await page.click('#job-pause button[type="submit"]');
    await page.locator('#job-paused').waitFor();
    await page.fill('#job-rename input[name="name"]', 'db-dump-nightly');
    await page.click('#job-rename button[type="submit"]');
    await page.waitForURL(/\/cron\/db-dump-nightly$/);
    assert.equal(await page.locator('tr.cron-checkin-row').count(), 4);
    await page.locator('#job-paused').waitFor();
    await page.goto(`${base}/crons`);
    await until('paused badge in the list', async () => (await page.locator('tr.cron-job-row .job-paused').count()) === 1);
    assert.match(await page.locator('tr.cron-job-row .job-schedule').textContent(), /0 9 \* \* \* Asia\/Tokyo/);

    // The refused form answers 400 on purpose (the browser logs that load); nothing else.
    const refused = /status of 400 \(Bad Request\)$/;
    assert.equal(problems.filter((p) => refused.test(p)).length, 1);
    assert.deepEqual(problems.filter((p) => !/favicon\.svg net::ERR_ABORTED$/.test(p) && !refused.test(p)), []);
  } finally {
    await browser.close();
    await server.stop();
  }
});
