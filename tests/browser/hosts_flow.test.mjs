// The real agent reports this machine; the administrator sees it in the hosts list with its
// OS icon, sets the silence limit by typing (and sees a parse error in the error box), and
// searches its processes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, startServer, watchedPage, AUTH, EMAIL, PASSWORD, form, until, setUp, signedInContext } from './harness.mjs';

test('hosts list, silence limit typed on the host page, process search', async () => {
  const server = await startServer();
  const browser = await launchBrowser();
  let agent;
  try {
    const base = server.base;
    await setUp(server);

    const state = join(server.dir, 'agent-state');
    agent = spawn(process.env.QM_AGENT, ['--server', base, '--interval', '1s', '--state-file', state],
      { stdio: ['ignore', 'ignore', 'pipe'] });
    let agentLog = '';
    agent.stderr.on('data', (d) => { agentLog += d; });
    await until('the state file', () => existsSync(state));
    const hostId = readFileSync(state, 'utf8').match(/^host_id=(.+)$/m)[1];
    await until('the host and its processes', async () => {
      const r = await fetch(`${base}/host/${hostId}/procs`, { headers: { Authorization: AUTH } });
      return r.ok && !(await r.text()).includes('>0 processes<');
    }).catch((e) => { throw new Error(`${e.message}\n${agentLog}`); });

    const context = await signedInContext(browser, base);
    const { page, problems } = await watchedPage(context, base);

    // The list: one row, green dot, the Linux icon actually loaded.
    await page.goto(`${base}/hosts`);
    assert.equal(await page.title(), 'Hosts | Quillmere');
    const rows = page.locator('#hosts tbody tr');
    assert.equal(await rows.count(), 1);
    const icon = rows.first().locator('img.os-icon');
    assert.match(await icon.getAttribute('src'), /\/static\/icons\/os\/linux\.svg$/);
    await page.waitForFunction(() => document.querySelector('img.os-icon').naturalWidth > 0);
    assert.equal(await rows.first().locator('[data-status="ok"]').count(), 1);

    // The host page: typing a limit saves it (the page reloads showing its text form).
    await rows.first().locator('a').click();
    await page.waitForURL(`${base}/host/${hostId}`);
    assert.equal(await page.inputValue('#max_check_in'), '30m0s');
    await page.fill('#max_check_in', '1h30m');
    await page.waitForFunction(() => document.querySelector('#max_check_in')?.value === '1h30m0s');
    // A limit that does not parse shows the parser's text in the error box; nothing changes.
    await page.fill('#max_check_in', 'soon');
    await page.locator('#errors:has-text("time: invalid duration")').waitFor();
    assert.equal((await page.textContent('#errors')).trim(), 'time: invalid duration "soon"');
    const show = await (await fetch(`${base}/host/${hostId}`, { headers: { Authorization: AUTH } })).text();
    assert.match(show, /value="1h30m0s"/);

    // The processes page: searching for the agent's own state file path finds the agent.
    await page.click('#show-processes');
    await page.waitForURL(`${base}/host/${hostId}/procs`);
    await page.fill('#q', 'agent-state');
    await page.click('#search-button');
    await page.waitForURL(/\?q=agent-state/);
    assert.equal((await page.textContent('#proc-count')).trim(), '1 processes');
    assert.match(await page.textContent('#procs tbody'), /quillmere-agent --server/);
    await page.fill('#q', 'no-such-command-line-anywhere');
    await page.click('#search-button');
    await page.waitForURL(/\?q=no-such/);
    assert.equal((await page.textContent('#proc-count')).trim(), '0 processes');

    assert.deepEqual(problems, []);
  } finally {
    if (agent) agent.kill('SIGTERM');
    await browser.close();
    await server.stop();
  }
});
