// Shared pieces of the shipper tests: a set-up server with one source, and readers of what the
// source stored (row count, an SQL answer, a word search) through the administrator's pages.
import { startServer, setUp, AUTH, form, until } from '../browser/harness.mjs';

export { until };

export async function serverWithSource(name = 'app', env = {}) {
  const server = await startServer(env);
  const base = server.base;
  await setUp(server);
  const token = await createSource(base, name);
  return { server, base, token };
}

export async function createSource(base, name) {
  const page = await (await fetch(`${base}/sources/new`, { headers: { Authorization: AUTH } })).text();
  const token = page.match(/name="token" value="([A-Za-z]+)"/)[1];
  const created = await form(`${base}/sources/create`, { name, token, retention_days: '15' },
    { Authorization: AUTH });
  if (created.status !== 302) throw new Error(`source create answered ${created.status}`);
  return token;
}

// The CSV answer of `sql` on the source's store, as rows of cells (header row dropped).
export async function sqlRows(base, token, sql) {
  const u = `${base}/search/csv?source=${encodeURIComponent(token)}&sql=${encodeURIComponent(sql)}`;
  const r = await fetch(u, { headers: { Authorization: AUTH } });
  const text = await r.text();
  if (r.status !== 200) throw new Error(`csv answered ${r.status}: ${text}`);
  return text.trim().split('\n').slice(1).map((line) => line.split(','));
}

export async function rowCount(base, token) {
  return Number((await sqlRows(base, token, 'select count(*) from logs'))[0][0]);
}

// True when a word search over the last day finds `word` (highlighted) in the source.
export async function wordFound(base, token, word) {
  const u = `${base}/search/_results?query_type=fts&source_token=${encodeURIComponent(token)}` +
    `&q=${encodeURIComponent(word)}`;
  const html = await (await fetch(u, { headers: { Authorization: AUTH } })).text();
  return html.includes(`<mark>${word}</mark>`);
}
