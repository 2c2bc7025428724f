// A new user takes a fresh server through setup in a real browser and saves a setting.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startServer, watchedPage } from './harness.mjs';

test('fresh server: setup, first password, home and settings', async () => {
  const server = await startServer();
  const browser = await launchBrowser();
  try {
    const context = await browser.newContext();
    const { page, problems } = await watchedPage(context, server.base);

    await page.goto(`${server.base}/`);
    assert.equal(new URL(page.url()).pathname, '/setup');
    assert.equal(await page.title(), 'Setup | Quillmere');
    await page.fill('#host', 'logs.example.com');
    await page.fill('#email', 'admin@example.com');
    // The finished page asks the server to switch to TLS; with PORT set that changes nothing.
    const restart = page.waitForResponse((r) => r.url().endsWith('/restart'));
    await page.click('button[type=submit]');
    await page.getByText("You're Almost Done").waitFor();
    assert.equal((await restart).status(), 200);

    await page.goto(`${server.base}/password_reset`);
    await page.fill('#password', 'correct horse battery');
    await page.fill('#password_confirm', 'correct horse battery');
    const [reply] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/password_reset') && r.request().method() === 'POST'),
      page.click('button[type=submit]'),
    ]);
    assert.equal(reply.status(), 302);
    // Without credentials the browser is refused the home page it is sent to.
    assert.deepEqual(problems.filter((p) => !p.includes('ERR_INVALID_AUTH_CREDENTIALS') && !p.includes('status of 401')), []);

    // The browser now logs in with HTTP Basic credentials.
    const authed = await browser.newContext({
      httpCredentials: { username: 'admin@example.com', password: 'correct horse battery' },
    });
    const w = await watchedPage(authed, server.base);
    await w.page.goto(`${server.base}/`);
    assert.equal(await w.page.title(), 'Home | Quillmere');
    await w.page.getByText('Start sending logs').waitFor();
    const css = await w.page.evaluate(() => getComputedStyle(document.querySelector('header')).position);
    assert.equal(css, 'fixed', 'the compiled style sheet is applied');

    await w.page.click('a[title=Settings]');
    await w.page.waitForURL(`${server.base}/settings`);
    assert.equal(await w.page.title(), 'Settings | Quillmere');
    await w.page.fill('input[name="global.admin_email"]', 'ops@example.com');
    await Promise.all([w.page.waitForLoadState('load'), w.page.click('button[type=submit]')]);
    assert.equal(await w.page.inputValue('input[name="global.admin_email"]'), 'ops@example.com');
    assert.equal(await w.page.locator('text=There is a problem saving the settings.').count(), 0);
    assert.deepEqual(w.problems, []);
  } finally {
    await browser.close();
    await server.stop();
  }
});
