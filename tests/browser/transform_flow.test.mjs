// A user tries a transform script on the scratch page, saves it, and previews a script on a
// source's page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startServer, watchedPage, AUTH, EMAIL, PASSWORD, form, setUp, signedInContext, until } from './harness.mjs';

// The script editor is CodeMirror when it loaded, the plain textarea otherwise.
async function setScript(page, text) {
  await page.evaluate((t) => {
    const cm = document.querySelector('.CodeMirror');
    if (cm && cm.CodeMirror) {
      cm.CodeMirror.setValue(t);
      cm.CodeMirror.save();
    } else {
      document.getElementById('js').value = t;
    }
  }, text);
}

test('scratch page previews and saves a script; the source page previews', async () => {
  const server = await startServer();
  const browser = await launchBrowser();
  try {
    const base = server.base;
    await setUp(server);
    const newPage = await (await fetch(`${base}/sources/new`, { headers: { Authorization: AUTH } })).text();
    const token = newPage.match(/name="token" value="([A-Za-z]+)"/)[1];
    const created = await form(`${base}/sources/create`, { name: 'web', token, retention_days: '15' }, { Authorization: AUTH });
    const sourceId = created.headers.get('location').match(/\/source\/(\d+)\/edit/)[1];

    const context = await signedInContext(browser, base);
    const { page, problems } = await watchedPage(context, base);

    await page.goto(`${base}/scratch`);
    await page.fill('#name', 'shout');
    await page.fill('#input', 'hello <b>world</b>');
    await setScript(page, "output = input.toUpperCase(); console.log('ran');");
    await page.click('#preview');
    await page.locator('#transform-result').waitFor();
    assert.equal(await page.textContent('#transform-result'), 'HELLO <B>WORLD</B>');
    assert.equal(await page.textContent('#transform-console'), 'ran\n');
    assert.equal(await page.locator('#transform-output b').count(), 0);  // text, not markup

    await page.click('#save');
    await page.locator('#transform-output:has-text("Successfully Saved.")').waitFor();

    // A script error shows beside the unchanged input.
    await setScript(page, 'output = (');
    await page.click('#preview');
    await page.locator('#transform-error').waitFor();
    assert.match(await page.textContent('#transform-error'), /SyntaxError/);
    assert.equal(await page.textContent('#transform-result'), 'hello <b>world</b>');

    // The saved transformer runs in the dry run of the source.
    const dry = await fetch(`${base}/api/v1/batch_log/${token}/transform/shout`, { method: 'POST', body: 'a\nb\n' });
    assert.equal(dry.status, 200);

    // The source page's preview button.
    await page.goto(`${base}/source/${sourceId}/edit`);
    await setScript(page, "output = JSON.parse(input).msg + '!'");
    await page.fill('#input', '{"msg":"from the source page"}');
    await page.click('button:has-text("Preview Transform")');
    await page.locator('#transform-result').waitFor();
    assert.equal(await page.textContent('#transform-result'), 'from the source page!');

    // Saved, the script runs on the lines the source receives; the page counts what it did.
    await page.click('button:has-text("Save Changes")');
    await page.locator('text=Successfully saved changes.').waitFor();
    const sent = await fetch(`${base}/api/v1/ingest_logs/${token}`, { method: 'POST', body: '{"msg":"one"}\nnot json\n' });
    assert.equal(sent.status, 200);
    await until('the transform counts on the source page', async () => {
      await page.goto(`${base}/source/${sourceId}/edit`);
      return /Lines transformed\s*2/.test(await page.textContent('#transform-stats'));
    });
    const stats = await page.textContent('#transform-stats');
    assert.match(stats, /Script errors \(line stored unchanged\)\s*1/);
    assert.match(stats, /SyntaxError/);

    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await browser.close();
    await server.stop();
  }
});
