// Shared pieces of the browser tests: a real server in a temporary directory and a headless
// Chromium that records console errors and any request that leaves the server.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

export async function startServer(env = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'qm-browser-'));
  const port = await freePort();
  const binary = process.env.QM_BINARY;
  if (!binary) throw new Error('QM_BINARY is not set');
  const proc = spawn(binary, [], {
    cwd: dir,
    env: { ...process.env, PORT: String(port), ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  proc.stdout.on('data', (d) => { log += d; });
  proc.stderr.on('data', (d) => { log += d; });
  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 30000;
  for (;;) {
    try {
      const r = await fetch(`${base}/static/robots.txt`);
      if (r.ok) break;
    } catch { /* not up yet */ }
    if (Date.now() > deadline) throw new Error(`server did not start:\n${log}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    base, dir, port, proc,
    log: () => log,
    async stop() {
      proc.kill('SIGTERM');
      await new Promise((r) => proc.once('exit', r));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.QM_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-quic',
      '--no-first-run', '--disable-component-update', '--disable-sync'],
  });
}

// A page whose console errors, failed loads and requests to other hosts are collected.
export async function watchedPage(context, base) {
  const page = await context.newPage();
  const problems = [];
  const origin = new URL(base).origin;
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('request', (req) => {
    const u = req.url();
    if (!u.startsWith(origin) && !u.startsWith('data:')) problems.push(`outside request: ${u}`);
  });
  // A load cut short because the page moved on (net::ERR_ABORTED, e.g. the favicon of a page
  // left at once) is the browser's doing, not a failure of the server.
  page.on('requestfailed', (req) => {
    const why = req.failure()?.errorText;
    if (why !== 'net::ERR_ABORTED') problems.push(`failed: ${req.url()} ${why}`);
  });
  return { page, problems };
}

// The administrator every flow sets up, and the Basic credentials that go with it.
export const EMAIL = 'admin@example.com';
export const PASSWORD = 'correct horse battery';
export const AUTH = 'Basic ' + Buffer.from(`${EMAIL}:${PASSWORD}`).toString('base64');

// A form post as a browser makes it, without following the redirect.
export async function form(url, fields, headers = {}) {
  return fetch(url, {
    method: 'POST',
    redirect: 'manual',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', ...headers },
    body: new URLSearchParams(fields).toString(),
  });
}

// Polls `fn` until it gives a truthy value (returned) or `ms` pass.
export async function until(what, fn, ms = 40000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The setup code the server printed on its terminal ("Setup code: …"), as the person who
// started it reads it there.
export async function setupCode(server) {
  return until('the setup code', () => {
    const all = [...server.log().matchAll(/Setup code: (\S+)/g)];
    return all.length ? all[all.length - 1][1] : null;
  }, 15000);
}

// First-run setup and the first password, as a script does it (form posts with the code).
export async function setUp(server, host = 'logs.example.com') {
  const code = await setupCode(server);
  const saved = await form(`${server.base}/setup`, { setup_code: code, host, email: EMAIL });
  if (saved.status !== 200) throw new Error(`setup answered ${saved.status}`);
  const pw = await form(`${server.base}/password_reset`, { setup_code: code, password: PASSWORD, password_confirm: PASSWORD });
  if (pw.status !== 302) throw new Error(`first password answered ${pw.status}`);
}

// Signs `page` in on the sign-in page as a person would.
export async function signIn(page, base, email = EMAIL, password = PASSWORD) {
  await page.goto(`${base}/signin`);
  await page.fill('#email', email);
  await page.fill('#password', password);
  await Promise.all([page.waitForURL((u) => !u.pathname.startsWith('/signin')), page.click('button[type=submit]')]);
}

// A browser context whose cookie jar holds a signed-in session.
export async function signedInContext(browser, base, options = {}) {
  const context = await browser.newContext(options);
  const page = await context.newPage();
  await signIn(page, base);
  await page.close();
  return context;
}
