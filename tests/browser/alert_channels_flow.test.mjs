// A user creates a channel of each newer kind on the channel page (the form shows only the
// chosen kind's fields), presses "Send Test Notification" for each and reads the receiver's
// answer in the notice, while local servers stand in for the receivers: one HTTP server for
// the webhook kinds and PagerDuty, a small SMTP server for e-mail. Then everything is muted
// for an hour from the header.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { createServer as createTcpServer } from 'node:net';
import { launchBrowser, startServer, watchedPage, setUp, signedInContext, until } from './harness.mjs';

async function recordingServer() {
  const requests = [];
  const srv = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      requests.push({ path: req.url, body, auth: req.headers.authorization || '' });
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{"ok":true}');
    });
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${srv.address().port}`, requests, close: () => new Promise((r) => srv.close(r)) };
}

// Plain SMTP that records each message's envelope and text.
async function smtpRecorder() {
  const messages = [];
  const srv = createTcpServer((sock) => {
    let buf = '';
    let data = null;
    let msg = { from: '', to: [] };
    sock.write('220 recorder ESMTP\r\n');
    sock.on('data', (chunk) => {
      buf += chunk.toString('utf8');
      let at;
      while ((at = buf.indexOf('\r\n')) >= 0) {
        const line = buf.slice(0, at);
        buf = buf.slice(at + 2);
        if (data !== null) {
          if (line === '.') {
            messages.push({ ...msg, data });
            data = null;
            msg = { from: '', to: [] };
            sock.write('250 queued\r\n');
          } else {
            data += (line.startsWith('..') ? line.slice(1) : line) + '\r\n';
          }
          continue;
        }
        const verb = line.split(' ')[0].toUpperCase();
        if (verb === 'EHLO' || verb === 'HELO') sock.write('250-recorder\r\n250 8BITMIME\r\n');
        else if (verb === 'MAIL') { msg.from = line.slice(line.indexOf(':') + 1); sock.write('250 ok\r\n'); }
        else if (verb === 'RCPT') { msg.to.push(line.slice(line.indexOf(':') + 1)); sock.write('250 ok\r\n'); }
        else if (verb === 'DATA') { data = ''; sock.write('354 go on\r\n'); }
        else if (verb === 'QUIT') { sock.end('221 bye\r\n'); }
        else sock.write('502 not here\r\n');
      }
    });
    sock.on('error', () => {});
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return { url: `smtp://127.0.0.1:${srv.address().port}`, messages, close: () => new Promise((r) => srv.close(r)) };
}

test('a channel of each new kind made on the page and tested; mute all from the header', async () => {
  const receiver = await recordingServer();
  const smtp = await smtpRecorder();
  const server = await startServer({ QM_PAGERDUTY_API_URL: `${receiver.url}/pd` });
  const browser = await launchBrowser();
  try {
    const base = server.base;
    await setUp(server);
    const context = await signedInContext(browser, base);
    const { page, problems } = await watchedPage(context, base);

    const kinds = [
      { name: 'hook', type: 'webhook', fields: { webhookurl: `${receiver.url}/hook` }, path: '/hook' },
      { name: 'discord', type: 'discord', fields: { webhookurl: `${receiver.url}/api/webhooks/1/abc` }, path: '/api/webhooks/1/abc' },
      { name: 'phone', type: 'ntfy', fields: { webhookurl: `${receiver.url}/ntfy/ops-alerts`, ntfytoken: 'tk_secret' }, path: '/ntfy' },
      { name: 'teams', type: 'teams', fields: { webhookurl: `${receiver.url}/teams/xyz` }, path: '/teams/xyz' },
      { name: 'pager', type: 'pagerduty', fields: { pagerdutyroutingkey: 'R0UTING' }, path: '/pd/v2/enqueue' },
      {
        name: 'mail', type: 'email', path: null,
        fields: { smtpserver: smtp.url, smtpuser: '', mailfrom: 'alerts@example.com', mailto: 'ops@example.com, oncall@example.org' },
        selects: { smtpsecurity: 'none' },
      },
    ];
    let posted = 0;
    for (const k of kinds) {
      await page.goto(`${base}/alerts`);
      await page.click('#create-channel');
      await page.waitForURL(/\/notification_channels\/new$/);
      await page.fill('input[name="name"]', k.name);
      await page.selectOption('select[name="type"]', k.type);
      // Only this kind's fields are shown.
      assert.equal(await page.locator('input[name="slackwebhook"]').isVisible(), false, k.type);
      assert.equal(await page.locator('input[name="smtpserver"]').isVisible(), k.type === 'email', k.type);
      assert.equal(await page.locator('input[name="webhookurl"]').isVisible(), ['webhook', 'discord', 'ntfy', 'teams'].includes(k.type), k.type);
      for (const [key, value] of Object.entries(k.fields)) await page.fill(`[name="${key}"]`, value);
      for (const [key, value] of Object.entries(k.selects || {})) await page.selectOption(`select[name="${key}"]`, value);
      await page.click('form.notification-channel button[type="submit"]');
      await page.waitForURL(/\/alerts$/);

      const row = page.locator('#notification-channels tr', { has: page.locator(`a:text-is("${k.name}")`) });
      await row.locator('button:has-text("Send Test Notification")').click();
      await page.waitForURL(/\/alerts$/);
      const notice = await page.locator('[role="status"]').textContent();
      if (k.type === 'email') {
        assert.match(notice, /Test notification through mail: the receiver answered status 250: accepted by the mail server/);
      } else {
        assert.match(notice, new RegExp(`Test notification through ${k.name}: the receiver answered status 200`));
        posted += 1;
        assert.equal(receiver.requests.length, posted);
        assert.equal(receiver.requests[posted - 1].path, k.path);
      }
    }
    const bodies = receiver.requests.map((r) => JSON.parse(r.body));
    assert.equal(bodies[0].kind, 'test');
    assert.equal(bodies[0].text, 'This is a test alert.');
    assert.equal(bodies[1].content, 'This is a test alert.');
    assert.deepEqual(bodies[2], { topic: 'ops-alerts', title: 'This is a test alert.', message: 'This is a test alert.', priority: 3, tags: ['warning'] });
    assert.equal(receiver.requests[2].auth, 'Bearer tk_secret');
    assert.equal(bodies[3].attachments[0].content.body[1].text, 'This is a test alert.');
    assert.equal(bodies[4].routing_key, 'R0UTING');
    assert.equal(bodies[4].event_action, 'trigger');
    await until('the mail', async () => smtp.messages.length === 1);
    assert.deepEqual(smtp.messages[0].to, ['<ops@example.com>', '<oncall@example.org>']);
    assert.match(smtp.messages[0].data, /^From: alerts@example\.com\r\nTo: ops@example\.com, oncall@example\.org\r\nSubject: This is a test alert\.\r\n/);
    assert.match(smtp.messages[0].data, /\r\n\r\nThis is a test alert\.\r\n$/);

    // The secrets never come back into a page.
    await page.goto(`${base}/notification_channel/3`);
    assert.equal(await page.inputValue('input[name="webhookurl"]'), '');
    assert.equal((await page.content()).includes('tk_secret'), false);

    // Mute everything for an hour from the header.
    await page.click('#mute-all');
    await page.waitForURL(/\/alerts(#mutes)?$/);
    assert.match(await page.locator('[role="status"]').textContent(), /everything muted until .*: its alerts are kept and not sent\./);
    assert.match(await page.locator('#active-mutes').textContent(), /Everything\s+muted until/);
    await page.locator('#active-mutes button:has-text("End")').click();
    await page.waitForURL(/\/alerts(#mutes)?$/);
    assert.equal(await page.locator('#mutes-empty').count(), 1);

    assert.deepEqual(problems, []);
  } finally {
    await browser.close();
    await server.stop();
    await receiver.close();
    await smtp.close();
  }
});
