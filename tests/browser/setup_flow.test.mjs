// A new user takes a fresh server through setup in a real browser (with the setup code the
// server printed), signs in and out, changes the login name and the password.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, setupCode, signIn, startServer, watchedPage } from './harness.mjs';

// A refused form is answered 401/403 on purpose; the browser logs those loads.
const unexpected = (problems) => problems.filter((p) => !/status of 40[13]/.test(p));

test('first run with the setup code, sign-in, sign-out, login name and password change', async () => {
  const server = await startServer();
  const browser = await launchBrowser();
  try {
    const context = await browser.newContext();
    const { page, problems } = await watchedPage(context, server.base);

    await page.goto(`${server.base}/`);
    assert.equal(new URL(page.url()).pathname, '/setup');
    assert.equal(await page.title(), 'Setup | Quillmere');
    // Someone who did not start the server does not know the code.
    await page.fill('#setup_code', 'AAAA-BBBB-CCCC');
    await page.fill('#host', 'logs.example.com');
    await page.fill('#email', 'admin@example.com');
    await Promise.all([page.waitForLoadState('load'), page.click('button[type=submit]')]);
    await page.getByText('wrong setup code').waitFor();
    assert.match(server.log(), /Failed auth from 127\.0\.0\.1|wrong setup code from/);

    // The person at the terminal reads it there.
    await page.fill('#setup_code', (await setupCode(server)).toLowerCase());
    await page.fill('#host', 'logs.example.com');
    await page.fill('#email', 'admin@example.com');
    // The finished page asks the server to switch to TLS; with PORT set that changes nothing.
    const restart = page.waitForResponse((r) => r.url().endsWith('/restart'));
    await page.click('button[type=submit]');
    await page.getByText("You're Almost Done").waitFor();
    assert.equal((await restart).status(), 200);
    // Served on plain HTTP with PORT: the link goes where this browser already is.
    const link = await page.getAttribute('text=Set Admin Password', 'href');
    assert.equal(link, `${server.base}/password_reset`);

    await page.click('text=Set Admin Password');
    await page.waitForURL(`${server.base}/password_reset`);
    assert.equal(await page.locator('#setup_code').count(), 0, 'this browser gave the code already');
    await page.fill('#password', 'correct horse battery');
    await page.fill('#password_confirm', 'correct horse battery');
    await Promise.all([page.waitForURL(`${server.base}/`), page.click('button[type=submit]')]);
    // Setting the password signed this browser in.
    assert.equal(await page.title(), 'Home | Quillmere');
    await page.getByText('Start sending logs').waitFor();
    assert.match(await page.textContent('main'), new RegExp(`${server.base}/api/v1/log/`));
    const css = await page.evaluate(() => getComputedStyle(document.querySelector('header')).position);
    assert.equal(css, 'fixed', 'the compiled style sheet is applied');

    // Sign out, then a page sends the browser to the sign-in page (no Basic dialog).
    await Promise.all([page.waitForURL(/\/signin$/), page.click('#sign-out')]);
    const settingsAnswer = await page.goto(`${server.base}/settings`);
    assert.equal(new URL(page.url()).pathname, '/signin');
    assert.equal(new URL(page.url()).searchParams.get('next'), '/settings');
    assert.equal(await settingsAnswer.headerValue('www-authenticate'), null);
    assert.equal(await page.title(), 'Sign in | Quillmere');
    await page.fill('#email', 'admin@example.com');
    await page.fill('#password', 'not it');
    await Promise.all([page.waitForLoadState('load'), page.click('button[type=submit]')]);
    await page.getByText('Wrong email or password.').waitFor();
    await page.fill('#password', 'correct horse battery');
    await Promise.all([page.waitForURL(`${server.base}/settings`), page.click('button[type=submit]')]);
    const cookie = (await context.cookies()).find((c) => c.name === 'session');
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.sameSite, 'Lax');

    // The e-mail address is the login name.
    await page.fill('input[name="global.admin_email"]', 'ops@example.com');
    await Promise.all([page.waitForLoadState('load'), page.click('form[action="/settings"] button[type=submit]')]);
    assert.equal(await page.inputValue('input[name="global.admin_email"]'), 'ops@example.com');
    assert.equal(await page.locator('text=There is a problem saving the settings.').count(), 0);

    // A second browser signs in with the new name.
    const other = await browser.newContext();
    const second = await watchedPage(other, server.base);
    await signIn(second.page, server.base, 'ops@example.com', 'correct horse battery');
    assert.equal(await second.page.title(), 'Home | Quillmere');

    // Change the password: a wrong current one changes nothing.
    await page.fill('#current_password', 'wrong');
    await page.fill('#new_password', 'new secret words');
    await page.fill('#new_password_confirm', 'new secret words');
    await Promise.all([page.waitForLoadState('load'), page.click('#change-password')]);
    await page.getByText('the current password is wrong').waitFor();
    await page.fill('#current_password', 'correct horse battery');
    await page.fill('#new_password', 'new secret words');
    await page.fill('#new_password_confirm', 'new secret words');
    await Promise.all([page.waitForLoadState('load'), page.click('#change-password')]);
    await page.getByText('Password changed.').waitFor();
    // This browser stays signed in; the other one is signed out.
    await page.goto(`${server.base}/settings`);
    assert.equal(await page.title(), 'Settings | Quillmere');
    await second.page.goto(`${server.base}/settings`);
    assert.equal(new URL(second.page.url()).pathname, '/signin');
    await signIn(second.page, server.base, 'ops@example.com', 'new secret words');
    assert.equal(new URL(second.page.url()).pathname, '/');

    assert.deepEqual(unexpected(problems), []);
    assert.deepEqual(unexpected(second.problems), []);
  } finally {
    await browser.close();
    await server.stop();
  }
});
