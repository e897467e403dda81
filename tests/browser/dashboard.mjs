// Drives Debian's chromium, headless, against the dashboard page of a running
// daemon and checks what an operator would see.
//
//   node tests/browser/dashboard.mjs <page url> <expectations.json>
//
// The expectations file (written by dashboard_browser_test.cpp) names the
// values the test seeded and the ones it pushes through FakeBinance, and the
// file to create once the page shows the first prices: the test then switches
// its pushes to the second set, so the page is seen moving.
//
// Environment: ORVANE_TEST_API_TOKEN, the daemon's real token: no byte the
// server sends may hold it.
//
// Output: one line per check, "ok <name>" or "FAIL <name>: <why>", then
// "dashboard: all checks passed" and exit 0, or exit 1. Exit 2: the browser
// could not be started.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { chromium } = await import(path.join(here, 'node_modules', 'playwright-core', 'index.mjs'));

const [url, expectPath] = process.argv.slice(2);
if (!url || !expectPath) {
  console.error('usage: node dashboard.mjs <url> <expectations.json>');
  process.exit(2);
}
const X = JSON.parse(fs.readFileSync(expectPath, 'utf8'));
const realToken = process.env.ORVANE_TEST_API_TOKEN || '';
const server = new URL(url);

const failures = [];
function ok(name) { console.log('ok ' + name); }
function fail(name, why) { failures.push(name); console.log('FAIL ' + name + ': ' + why); }

// The whole run is bounded: a stuck page must not hold the test.
const overall = setTimeout(() => {
  console.log('FAIL overall: no end after 150 s');
  process.exit(1);
}, 150e3);

const userDir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-chromium-'));
let context;
try {
  context = await chromium.launchPersistentContext(userDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1400, height: 1600 },
    // Without the background-networking flags Chromium reaches out on its own
    // (and a closed network refuses it).
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
} catch (e) {
  console.log('FAIL launch: ' + (e && e.message ? e.message : e));
  fs.rmSync(userDir, { recursive: true, force: true });
  process.exit(2);
}

const offServer = [];
const pageErrors = [];
const leaks = [];
const posts = [];
const sameServer = (u) => {
  try {
    const p = new URL(u);
    if (p.protocol === 'data:') return true;
    return p.host === server.host && ['http:', 'ws:'].includes(p.protocol);
  } catch (_) { return false; }
};
// Nothing may leave for another host: every request is recorded, and one
// that would go elsewhere is refused as well as counted.
await context.route('**/*', (route) => {
  const u = route.request().url();
  if (!sameServer(u)) { offServer.push(u); return route.abort(); }
  return route.continue();
});
const leakCheck = (where, body) => {
  if (realToken && typeof body === 'string' && body.includes(realToken)) leaks.push(where);
};

const page = await context.newPage();
page.on('request', (r) => {
  if (!sameServer(r.url())) offServer.push(r.url());
  if (r.method() === 'POST') posts.push(r.url());
});
page.on('websocket', (ws) => {
  if (!sameServer(ws.url())) offServer.push(ws.url());
  ws.on('framereceived', (f) => leakCheck('ws ' + ws.url(), typeof f.payload === 'string' ? f.payload : f.payload.toString()));
});
page.on('response', async (r) => {
  try { leakCheck(r.url(), await r.text()); } catch (_) { /* body gone (navigation) */ }
});
page.on('pageerror', (e) => pageErrors.push(String(e && e.message ? e.message : e)));
// The confirm dialog guards every accept and reject: refused when asked to.
let dialogAnswer = 'accept';
page.on('dialog', (d) => (dialogAnswer === 'dismiss' ? d.dismiss() : d.accept()));

const text = (sel) => page.locator(sel).first().textContent({ timeout: 2000 }).catch(() => null);

// Polls `probe` until it returns true; else fails `name` with the last value seen.
async function waitFor(name, probe, describe, limitMs = 20000) {
  const end = Date.now() + limitMs;
  let last;
  while (Date.now() < end) {
    try { last = await probe(); } catch (e) { last = e && e.message ? e.message : e; }
    if (last === true) { ok(name); return true; }
    await page.waitForTimeout(150);
  }
  fail(name, describe ? describe() : 'last seen ' + JSON.stringify(last));
  return false;
}

try {
  await page.goto(url, { waitUntil: 'load', timeout: 20000 });
  ok('page loads');

  await waitFor('stream live', async () => (await page.getAttribute('#stream-dot', 'data-state')) === 'live',
    null, 20000);

  // ---- pushed prices move the page ----
  let seen;
  await waitFor('first price shown', async () => (seen = await text('#price')) === X.first_price,
    () => 'price ' + JSON.stringify(seen) + ', wanted ' + X.first_price);
  fs.writeFileSync(X.ready_file, 'ready\n');

  await waitFor('price moves with the book ticker', async () => (seen = await text('#price')) === X.price,
    () => 'price ' + JSON.stringify(seen) + ', wanted ' + X.price);
  await waitFor('bid and ask', async () => (await text('#bid')) === X.bid && (await text('#ask')) === X.ask,
    async () => 'bid/ask not ' + X.bid + '/' + X.ask);
  await waitFor('order book shows the pushed depth', async () => {
    seen = await page.$$eval('#book-bids tr', (rows) => rows.map((r) => [...r.cells].slice(0, 2).map((c) => c.textContent)));
    return seen.some(([p, q]) => p === X.book_bid_price && q === X.book_bid_qty);
  }, () => 'bids ' + JSON.stringify(seen));
  // The forming candle comes from the pushed kline (through the stream's
  // state, every 10 s) and its close follows the ticks.
  await waitFor('forming candle follows the kline and the ticks', async () => {
    seen = await text('#forming');
    return typeof seen === 'string' && seen.includes('H ' + X.forming_high) && seen.includes('C ' + X.price);
  }, () => 'forming ' + JSON.stringify(seen) + ', wanted H ' + X.forming_high + ' and C ' + X.price, 30000);
  await waitFor('chart source shown', async () => (seen = await text('#chart-source')) === X.chart_source,
    () => 'source ' + JSON.stringify(seen));

  // ---- seeded panels ----
  await waitFor('score gauge', async () => {
    seen = [await text('#score-value'), await page.getAttribute('#gauge-arc', 'class'), await text('#score-action')];
    return seen[0] === X.score_text && seen[1].includes('s-' + X.score_colour) && seen[2] === X.action;
  }, () => JSON.stringify(seen));
  await waitFor('RSI and Fear & Greed', async () => {
    seen = [await text('#score-rsi'), await text('#score-fg'), await page.getAttribute('#score-fg', 'class')];
    return seen[0] === X.rsi_text && seen[1] === X.fg_text && seen[2].includes('c-' + X.fg_colour);
  }, () => JSON.stringify(seen));
  await waitFor('position card', async () => {
    seen = await text('#position');
    return X.position_texts.every((t) => seen.includes(t));
  }, () => 'position ' + JSON.stringify(seen) + ', wanted ' + JSON.stringify(X.position_texts));
  await waitFor('LLM cost panel', async () => {
    seen = await text('#llm-cost');
    return X.cost_texts.every((t) => seen.includes(t));
  }, () => 'cost ' + JSON.stringify(seen) + ', wanted ' + JSON.stringify(X.cost_texts));
  await waitFor('feed health lists the market', async () => {
    seen = await text('#feeds');
    return seen.includes(X.market_key) && seen.includes('live');
  }, () => 'feeds ' + JSON.stringify(seen));

  // ---- outside texts stay text ----
  await waitFor('trade reason shown as text', async () => {
    seen = await page.$$eval('#trades td.reason', (cells) => cells.map((c) => c.textContent));
    return seen.includes(X.xss_reason);
  }, () => 'reasons ' + JSON.stringify(seen));
  await waitFor('pending signal shown, rationale as text', async () => {
    seen = await page.$$eval('#pending tr', (rows) => rows.map((r) => [r.dataset.signalId, r.cells[8] ? r.cells[8].textContent : '']));
    return seen.some(([id, why]) => id === X.signal_id && why === X.signal_rationale);
  }, () => 'pending ' + JSON.stringify(seen));
  const injected = await page.evaluate(() => ({
    flag: window.__orvane_xss === undefined ? null : window.__orvane_xss,
    images: document.querySelectorAll('#trades img, #pending img').length,
    bold: document.querySelectorAll('#pending b, #trades b').length,
  }));
  if (injected.flag === null && injected.images === 0 && injected.bold === 0) ok('injected markup runs nothing');
  else fail('injected markup runs nothing', JSON.stringify(injected));

  // ---- accept and reject ----
  const row = page.locator('#pending tr[data-signal-id="' + X.signal_id.replace(/"/g, '\\"') + '"]');
  // A dismissed confirm sends nothing.
  dialogAnswer = 'dismiss';
  const postsBefore = posts.length;
  await row.locator('button.reject').click();
  await page.waitForTimeout(500);
  if (posts.length === postsBefore) ok('dismissed confirm sends nothing');
  else fail('dismissed confirm sends nothing', 'posted ' + JSON.stringify(posts.slice(postsBefore)));

  dialogAnswer = 'accept';
  // No token yet: the server's 401 text.
  await row.locator('button.accept').click();
  await waitFor('accept without a token shows the 401 text', async () => {
    seen = await text('#signal-result');
    return seen.includes('401') && seen.includes(X.text_401);
  }, () => 'result ' + JSON.stringify(seen));

  await page.fill('#token-input', X.wrong_token);
  await page.click('#token-save');
  if ((await page.inputValue('#token-input')) === '') ok('token field emptied once kept');
  else fail('token field emptied once kept', 'the field still holds it');
  await row.locator('button.accept').click();
  await waitFor('accept with a wrong token shows the 403 text', async () => {
    seen = await text('#signal-result');
    return seen.includes('403') && seen.includes(X.text_403);
  }, () => 'result ' + JSON.stringify(seen));
  const stored = await page.evaluate(() => ({ s: sessionStorage.getItem('orvane.api_token'), l: localStorage.length }));
  if (stored.s === X.wrong_token && stored.l === 0) ok('token kept in session storage only');
  else fail('token kept in session storage only', JSON.stringify(stored));

  // Late handlers (an image error fires after load) get their chance.
  await page.waitForTimeout(500);
  const flagLate = await page.evaluate(() => window.__orvane_xss);
  if (flagLate === undefined) ok('no injected handler ran');
  else fail('no injected handler ran', 'flag ' + JSON.stringify(flagLate));

  if (offServer.length === 0) ok('no request off the server');
  else fail('no request off the server', JSON.stringify([...new Set(offServer)]));
  if (leaks.length === 0) ok('no served byte holds the token');
  else fail('no served byte holds the token', JSON.stringify(leaks));
  if (pageErrors.length === 0) ok('no script error');
  else fail('no script error', JSON.stringify(pageErrors));

  if (X.screenshot) await page.screenshot({ path: X.screenshot, fullPage: true }).catch(() => {});
} catch (e) {
  fail('run', e && e.stack ? e.stack : String(e));
} finally {
  await context.close().catch(() => {});
  fs.rmSync(userDir, { recursive: true, force: true });
  clearTimeout(overall);
}

if (failures.length) {
  console.log('dashboard: ' + failures.length + ' check(s) failed: ' + failures.join(', '));
  process.exit(1);
}
console.log('dashboard: all checks passed');
process.exit(0);
