// The operator's live dashboard: REST snapshots at start and on a slow
// timer, then the /ws/stream push (ticks, score, state, order book).
//
// Rules kept here:
// - Every text that comes from the server goes into the page as text
//   (textContent / text nodes), never as markup: trade reasons, signal
//   rationales and error messages are outside input.
// - Nothing is requested from any other host; the stream is this origin's.
// - The API token is typed in by the operator and lives in this tab's
//   sessionStorage only; the server never sends it.
'use strict';

(() => {
  const TIMEFRAMES = ['1m', '5m', '15m', '1h', '4h', '1d'];
  const LIVE_TIMEFRAMES = ['1m', '5m', '15m', '1h', '4h'];
  const REST_TIMEFRAMES = ['1h', '4h', '1d'];
  const TF_MS = { '1m': 60e3, '5m': 300e3, '15m': 900e3, '1h': 3600e3, '4h': 14400e3, '1d': 86400e3 };
  const TOKEN_KEY = 'orvane.api_token';
  const SYMBOL_KEY = 'orvane.symbol';
  const TF_KEY = 'orvane.tf';
  const MAX_CANDLES = 120;
  const BOOK_LEVELS = 12;
  // With score every 30 s and state every 10 s, this long without any
  // message means the stream is stuck even though the socket is open.
  const STALE_AFTER_MS = 25e3;

  const S = {
    symbol: null,
    tf: '1h',
    source: null,
    closed: [],      // normalised candles, oldest first
    forming: null,   // the candle being formed, or null
    tick: null,
    lastPrice: null,
    position: null,
    ws: null,
    wsRetry: 0,
    wsTimer: null,
    lastMessageAt: 0,
    streamState: 'down',
    klinesSeq: 0,
    drawPending: false,
  };

  // ------------------------------------------------------------ DOM, text only

  const $ = (id) => document.getElementById(id);

  function text(v) {
    if (v === null || v === undefined || v === '') return '—';
    if (typeof v === 'object') return JSON.stringify(v);
    return String(v);
  }

  // h('td', {cls: 'x', title: ...}, 'a', node, ...): strings become text nodes.
  function h(tag, opts, ...children) {
    const e = document.createElement(tag);
    if (opts) {
      if (opts.cls) e.className = opts.cls;
      if (opts.title !== undefined && opts.title !== null) e.title = String(opts.title);
      if (opts.colspan) e.colSpan = opts.colspan;
    }
    for (const c of children) {
      if (c === null || c === undefined) continue;
      e.append(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return e;
  }

  function setText(id, v, cls) {
    const e = typeof id === 'string' ? $(id) : id;
    e.textContent = text(v);
    if (cls !== undefined) e.className = cls || '';
  }

  // pairs: [label, value, colour class?]
  function fillKv(dl, pairs) {
    const nodes = [];
    for (const [k, v, cls] of pairs) {
      nodes.push(h('dt', null, k), h('dd', { cls: cls || '' }, text(v)));
    }
    dl.replaceChildren(...nodes);
  }

  function showMessage(id, msg, ok) {
    const e = $(id);
    if (!msg) { e.hidden = true; e.textContent = ''; return; }
    e.textContent = msg;
    e.className = ok ? 'message ok' : 'message';
    e.hidden = false;
  }

  // ------------------------------------------------------------ numbers

  function num(v) {
    if (v === null || v === undefined || v === '') return NaN;
    const n = typeof v === 'number' ? v : Number(v);
    return Number.isFinite(n) ? n : NaN;
  }

  function fixed(v, d) {
    const n = num(v);
    return Number.isFinite(n) ? n.toFixed(d) : '—';
  }

  function priceDecimals(p) {
    const a = Math.abs(p);
    if (a >= 1000) return 2;
    if (a >= 1) return 4;
    return 5;
  }

  function fmtPrice(v) {
    const n = num(v);
    return Number.isFinite(n) ? n.toFixed(priceDecimals(n)) : '—';
  }

  function fmtSigned(v, d, suffix) {
    const n = num(v);
    if (!Number.isFinite(n)) return '—';
    return (n > 0 ? '+' : '') + n.toFixed(d) + (suffix || '');
  }

  function gainClass(v) {
    const n = num(v);
    if (!Number.isFinite(n) || n === 0) return '';
    return n > 0 ? 'c-green' : 'c-red';
  }

  function fmtUnixTime(sec) {
    const n = num(sec);
    if (!Number.isFinite(n) || n <= 0) return '—';
    const d = new Date(n * 1000);
    return d.toLocaleString('fr-FR', { hour12: false });
  }

  // Local ISO texts from the store: "2026-05-01T14:03:22.123" -> "2026-05-01 14:03".
  function shortIso(t) {
    if (typeof t !== 'string' || !t) return '—';
    return t.replace('T', ' ').slice(0, 16);
  }

  // ------------------------------------------------------------ colour scales

  function scoreColour(s) {
    const n = num(s);
    if (!Number.isFinite(n)) return 'neutral';
    if (n >= 4) return 'green';
    if (n >= 2) return 'cyan';
    if (n >= -2) return 'amber';
    if (n >= -4) return 'orange';
    return 'red';
  }

  function rsiColour(r) {
    const n = num(r);
    if (!Number.isFinite(n)) return 'neutral';
    if (n < 30) return 'green';
    if (n < 40) return 'cyan';
    if (n < 60) return 'neutral';
    if (n < 70) return 'amber';
    return 'red';
  }

  function fearGreed(v) {
    const n = num(v);
    if (!Number.isFinite(n)) return ['neutral', ''];
    if (n < 25) return ['red', 'Extreme Fear'];
    if (n < 45) return ['amber', 'Fear'];
    if (n < 55) return ['neutral', 'Neutral'];
    if (n < 75) return ['orange', 'Greed'];
    return ['red', 'Extreme Greed'];
  }

  function actionColour(a) {
    const t = String(a || '').toUpperCase();
    if (t.startsWith('BUY')) return 'green';
    if (t.startsWith('SELL')) return 'red';
    if (t.startsWith('HOLD')) return 'amber';
    return 'neutral';
  }

  // ------------------------------------------------------------ HTTP

  async function api(path, init) {
    try {
      const r = await fetch(path, Object.assign({ cache: 'no-store', credentials: 'same-origin' }, init || {}));
      let body = null;
      const raw = await r.text();
      try { body = raw ? JSON.parse(raw) : null; } catch (_) { body = raw; }
      return { status: r.status, ok: r.ok, body };
    } catch (e) {
      return { status: 0, ok: false, body: null, failure: String(e && e.message ? e.message : e) };
    }
  }

  function errorText(res) {
    const b = res.body;
    if (b && typeof b === 'object') {
      const v = b.error !== undefined ? b.error : b.detail;
      if (v !== undefined && v !== null) return typeof v === 'string' ? v : JSON.stringify(v);
    }
    if (typeof b === 'string' && b) return b.slice(0, 300);
    return res.failure || 'réponse vide';
  }

  const qs = (params) => {
    const u = new URLSearchParams();
    for (const [k, v] of Object.entries(params)) if (v !== null && v !== undefined) u.set(k, String(v));
    const s = u.toString();
    return s ? '?' + s : '';
  };

  // ------------------------------------------------------------ ticker

  function applyTick(t) {
    if (!t || typeof t !== 'object') return;
    const price = num(t.price), bid = num(t.bid), ask = num(t.ask);
    if (!Number.isFinite(price)) return;
    S.tick = { price, bid, ask, ts: num(t.ts) };
    S.lastPrice = price;
    setText('price', fmtPrice(price));
    setText('bid', fmtPrice(bid));
    setText('ask', fmtPrice(ask));
    if (Number.isFinite(bid) && Number.isFinite(ask)) {
      const spread = ask - bid;
      const mid = (ask + bid) / 2;
      const pct = mid > 0 ? (spread / mid) * 100 : NaN;
      setText('spread', spread.toFixed(priceDecimals(price)) + (Number.isFinite(pct) ? ' (' + pct.toFixed(3) + ' %)' : ''));
    } else {
      setText('spread', '—');
    }
    updateTickAge();
    const tsMs = Number.isFinite(S.tick.ts) ? S.tick.ts * 1000 : Date.now();
    tickCandle(price, tsMs);
    renderPositionPnl();
  }

  function updateTickAge() {
    if (!S.tick || !Number.isFinite(S.tick.ts)) { setText('tick-age', '—'); return; }
    const age = Math.max(0, Date.now() / 1000 - S.tick.ts);
    setText('tick-age', age < 100 ? age.toFixed(1) + ' s' : Math.round(age) + ' s', age > 30 ? 'c-orange' : '');
  }

  function applyMarket(m) {
    if (!m || typeof m !== 'object' || m.error) return;
    const ch = m.variation_24h_pct;
    setText('change-24h', fmtSigned(ch, 2, ' %'), gainClass(ch));
    if (!S.tick && Number.isFinite(num(m.prix))) setText('price', fmtPrice(m.prix));
  }

  // ------------------------------------------------------------ candles

  // The chart's time unit: REST sources serve other timeframes as hours.
  function effectiveTf() {
    if (S.source && S.source !== 'ws' && !REST_TIMEFRAMES.includes(S.tf)) return '1h';
    return S.tf;
  }

  function normaliseCandle(k, tfMs) {
    if (!k || typeof k !== 'object') return null;
    let t;
    if (k.open_time !== undefined) t = num(k.open_time);
    else if (typeof k.time === 'string') t = Date.parse(k.time.replace(' ', 'T'));
    else t = num(k.time);
    const c = { t, o: num(k.open), h: num(k.high), l: num(k.low), c: num(k.close), v: num(k.volume) };
    if (![c.t, c.o, c.h, c.l, c.c].every(Number.isFinite)) return null;
    const ct = num(k.close_time);
    c.end = Number.isFinite(ct) && ct > c.t ? ct : c.t + tfMs - 1;
    return c;
  }

  async function loadKlines() {
    const seq = ++S.klinesSeq;
    const tf = S.tf;
    const res = await api('/api/klines/' + encodeURIComponent(tf) + qs({ limit: MAX_CANDLES, symbol: S.symbol }));
    if (seq !== S.klinesSeq) return;  // a newer request (timeframe or symbol change) won
    showMessage('chart-message', '');
    $('chart-hint').hidden = true;
    if (!res.ok) {
      S.source = null;
      S.closed = [];
      S.forming = null;
      setText('chart-source', '—');
      showMessage('chart-message', 'HTTP ' + res.status + ' — ' + errorText(res));
      const hint = res.body && typeof res.body === 'object' ? res.body.hint : null;
      if (hint) { $('chart-hint').textContent = String(hint); $('chart-hint').hidden = false; }
      scheduleDraw();
      return;
    }
    const body = res.body || {};
    S.source = typeof body.source === 'string' ? body.source : null;
    setText('chart-source', S.source);
    const tfMs = TF_MS[effectiveTf()] || TF_MS['1h'];
    const list = Array.isArray(body.klines) ? body.klines : [];
    const candles = list.map((k) => normaliseCandle(k, tfMs)).filter(Boolean);
    candles.sort((a, b) => a.t - b.t);
    // A REST list ends with the hour still running: that one is forming.
    let forming = null;
    if (candles.length && candles[candles.length - 1].end >= Date.now()) forming = candles.pop();
    const keep = S.forming && (!forming || S.forming.t >= forming.t) && S.forming.tf === effectiveTf() ? S.forming : null;
    S.closed = candles.slice(-MAX_CANDLES);
    S.forming = keep || (forming ? Object.assign(forming, { tf: effectiveTf() }) : null);
    trimClosedUnderForming();
    renderForming();
    scheduleDraw();
  }

  function trimClosedUnderForming() {
    if (!S.forming) return;
    while (S.closed.length && S.closed[S.closed.length - 1].t >= S.forming.t) S.closed.pop();
  }

  // The stream's state carries the live feed's forming candle of each timeframe.
  function applyLiveKline(currentKlines) {
    if (!currentKlines || typeof currentKlines !== 'object') return;
    const tf = effectiveTf();
    if (!LIVE_TIMEFRAMES.includes(tf)) return;
    const k = normaliseCandle(currentKlines[tf], TF_MS[tf]);
    if (!k) return;
    k.tf = tf;
    if (S.forming && k.t > S.forming.t && S.source === 'ws') {
      // A candle closed since the list was read: read it again for the exact close.
      S.forming = k;
      loadKlines();
      return;
    }
    if (S.forming && k.t < S.forming.t) return;  // older than what ticks already built
    if (S.forming && k.t > S.forming.t) {
      S.closed.push(S.forming);
      if (S.closed.length > MAX_CANDLES) S.closed.shift();
    }
    S.forming = k;
    trimClosedUnderForming();
    renderForming();
    scheduleDraw();
  }

  function tickCandle(price, tsMs) {
    const tf = effectiveTf();
    const tfMs = TF_MS[tf];
    if (!tfMs || !S.source) return;
    let f = S.forming;
    if (f && tsMs < f.t) return;
    if (f && tsMs > f.end) {
      S.closed.push(f);
      if (S.closed.length > MAX_CANDLES) S.closed.shift();
      f = null;
    }
    if (!f) {
      const last = S.closed[S.closed.length - 1];
      if (last && tsMs <= last.end) return;
      const t = Math.floor(tsMs / tfMs) * tfMs;
      const open = last ? last.c : price;
      f = { t, end: t + tfMs - 1, o: open, h: Math.max(open, price), l: Math.min(open, price), c: price, v: 0, tf };
    }
    f.c = price;
    f.h = Math.max(f.h, price);
    f.l = Math.min(f.l, price);
    S.forming = f;
    renderForming();
    scheduleDraw();
  }

  function renderForming() {
    const f = S.forming;
    const e = $('forming');
    if (!f) { e.textContent = 'Bougie en cours : —'; return; }
    const d = new Date(f.t);
    const hh = String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
    e.textContent = 'Bougie en cours (' + hh + ') : O ' + fmtPrice(f.o) + '  H ' + fmtPrice(f.h) +
      '  L ' + fmtPrice(f.l) + '  C ' + fmtPrice(f.c);
  }

  function scheduleDraw() {
    if (S.drawPending) return;
    S.drawPending = true;
    requestAnimationFrame(() => { S.drawPending = false; drawChart(); });
  }

  function drawChart() {
    const canvas = $('chart');
    const dpr = window.devicePixelRatio || 1;
    const cssW = canvas.clientWidth || 900, cssH = canvas.clientHeight || 340;
    if (canvas.width !== Math.round(cssW * dpr) || canvas.height !== Math.round(cssH * dpr)) {
      canvas.width = Math.round(cssW * dpr);
      canvas.height = Math.round(cssH * dpr);
    }
    const g = canvas.getContext('2d');
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.clearRect(0, 0, cssW, cssH);
    const css = getComputedStyle(document.documentElement);
    const col = (name) => css.getPropertyValue(name).trim() || '#888';
    const candles = S.closed.slice();
    if (S.forming) candles.push(S.forming);
    const padR = 70, padB = 22, padT = 8, padL = 6;
    const w = cssW - padL - padR, hgt = cssH - padT - padB;
    if (!candles.length || w <= 10 || hgt <= 10) {
      g.fillStyle = col('--muted');
      g.font = '13px sans-serif';
      g.fillText('Aucune bougie', padL + 10, padT + 20);
      return;
    }
    const maxN = Math.max(10, Math.floor(w / 7));
    const shown = candles.slice(-maxN);
    let lo = Infinity, hi = -Infinity;
    for (const c of shown) { lo = Math.min(lo, c.l); hi = Math.max(hi, c.h); }
    if (S.lastPrice !== null) { lo = Math.min(lo, S.lastPrice); hi = Math.max(hi, S.lastPrice); }
    if (hi <= lo) { hi = lo * 1.001 + 1e-9; lo = lo * 0.999; }
    const padV = (hi - lo) * 0.05;
    lo -= padV; hi += padV;
    const y = (p) => padT + (hi - p) / (hi - lo) * hgt;
    const slot = w / shown.length;
    const body = Math.max(1, Math.min(12, slot * 0.7));

    // Grid and price scale.
    g.strokeStyle = col('--line');
    g.fillStyle = col('--muted');
    g.font = '11px sans-serif';
    g.lineWidth = 1;
    for (let i = 0; i <= 4; i++) {
      const p = lo + (hi - lo) * i / 4;
      const yy = Math.round(y(p)) + 0.5;
      g.beginPath(); g.moveTo(padL, yy); g.lineTo(padL + w, yy); g.stroke();
      g.fillText(p.toFixed(priceDecimals(p)), padL + w + 4, yy + 4);
    }
    // Time labels: about five.
    const every = Math.max(1, Math.ceil(shown.length / 5));
    for (let i = 0; i < shown.length; i += every) {
      const d = new Date(shown[i].t);
      const label = effectiveTf() === '1d' || effectiveTf() === '4h'
        ? (d.getDate() + '/' + (d.getMonth() + 1) + ' ' + String(d.getHours()).padStart(2, '0') + 'h')
        : (String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0'));
      g.fillText(label, padL + i * slot, cssH - 6);
    }
    // Candles.
    shown.forEach((c, i) => {
      const x = padL + i * slot + slot / 2;
      const up = c.c >= c.o;
      const colour = up ? col('--green') : col('--red');
      const isForming = c === S.forming;
      g.globalAlpha = isForming ? 0.6 : 1;
      g.strokeStyle = colour;
      g.fillStyle = colour;
      g.beginPath(); g.moveTo(Math.round(x) + 0.5, y(c.h)); g.lineTo(Math.round(x) + 0.5, y(c.l)); g.stroke();
      const top = y(Math.max(c.o, c.c)), bot = y(Math.min(c.o, c.c));
      const bh = Math.max(1, bot - top);
      if (isForming) g.strokeRect(x - body / 2, top, body, bh);
      else g.fillRect(x - body / 2, top, body, bh);
      g.globalAlpha = 1;
    });
    // Last price line.
    if (S.lastPrice !== null) {
      const yy = Math.round(y(S.lastPrice)) + 0.5;
      g.setLineDash([4, 3]);
      g.strokeStyle = col('--cyan');
      g.beginPath(); g.moveTo(padL, yy); g.lineTo(padL + w, yy); g.stroke();
      g.setLineDash([]);
      g.fillStyle = col('--cyan');
      g.fillRect(padL + w + 1, yy - 8, padR - 2, 16);
      g.fillStyle = '#000';
      g.fillText(fmtPrice(S.lastPrice), padL + w + 4, yy + 4);
    }
  }

  function buildTfButtons() {
    const box = $('tf-buttons');
    box.replaceChildren(...TIMEFRAMES.map((tf) => {
      const b = h('button', null, tf);
      b.type = 'button';
      b.dataset.tf = tf;
      b.addEventListener('click', () => selectTf(tf));
      return b;
    }));
    markTf();
  }

  function markTf() {
    for (const b of $('tf-buttons').children) b.classList.toggle('active', b.dataset.tf === S.tf);
  }

  function selectTf(tf) {
    if (!TIMEFRAMES.includes(tf)) return;
    S.tf = tf;
    try { sessionStorage.setItem(TF_KEY, tf); } catch (_) { /* storage off */ }
    S.forming = null;
    S.closed = [];
    markTf();
    renderForming();
    scheduleDraw();
    loadKlines();
  }

  // ------------------------------------------------------------ order book

  function level(x) {
    if (Array.isArray(x)) return [num(x[0]), num(x[1])];
    if (x && typeof x === 'object') return [num(x.price), num(x.qty !== undefined ? x.qty : x.quantity)];
    return [NaN, NaN];
  }

  function applyOrderbook(ob) {
    if (!ob || typeof ob !== 'object') return;
    if (ob.symbol && S.symbol && String(ob.symbol).replace(/-/g, '').toUpperCase() !== S.symbol.replace(/-/g, '').toUpperCase()) return;
    if (ob.error) {
      $('book-asks').replaceChildren();
      $('book-bids').replaceChildren();
      setText('book-mid', ob.error);
      return;
    }
    const asks = (Array.isArray(ob.asks) ? ob.asks : []).map(level).filter((l) => Number.isFinite(l[0])).slice(0, BOOK_LEVELS);
    const bids = (Array.isArray(ob.bids) ? ob.bids : []).map(level).filter((l) => Number.isFinite(l[0])).slice(0, BOOK_LEVELS);
    const maxQ = Math.max(1e-12, ...asks.map((l) => l[1] || 0), ...bids.map((l) => l[1] || 0));
    const row = (l) => {
      const fill = h('span', { cls: 'barfill' });
      fill.style.width = Math.max(1, Math.round((l[1] || 0) / maxQ * 100)) + '%';
      return h('tr', null, h('td', null, fmtPrice(l[0])), h('td', null, fixed(l[1], 2)), h('td', { cls: 'bar' }, fill));
    };
    $('book-asks').replaceChildren(...asks.slice().reverse().map(row));
    $('book-bids').replaceChildren(...bids.map(row));
    if (asks.length && bids.length) {
      const spread = asks[0][0] - bids[0][0];
      setText('book-mid', 'spread ' + spread.toFixed(priceDecimals(asks[0][0])));
    } else {
      setText('book-mid', 'carnet vide');
    }
    const ts = num(ob.ts);
    setText('book-ts', Number.isFinite(ts) ? new Date(ts * 1000).toLocaleTimeString('fr-FR', { hour12: false }) : '');
  }

  async function loadOrderbook() {
    const res = await api('/api/orderbook' + qs({ symbol: S.symbol }));
    if (res.body && typeof res.body === 'object') applyOrderbook(res.body);
    else setText('book-mid', 'HTTP ' + res.status + ' — ' + errorText(res));
  }

  // ------------------------------------------------------------ score

  function applyScore(d) {
    if (!d || typeof d !== 'object') return;
    const s = num(d.final_score);
    const colour = scoreColour(s);
    setText('score-value', Number.isFinite(s) ? fmtSigned(s, 2) : '—', 'big center c-' + colour);
    const clamped = Number.isFinite(s) ? Math.max(-10, Math.min(10, s)) : 0;
    const a = Math.PI * (1 - (clamped + 10) / 20);
    const needle = $('gauge-needle');
    needle.setAttribute('x2', (110 + 80 * Math.cos(a)).toFixed(1));
    needle.setAttribute('y2', (110 - 80 * Math.sin(a)).toFixed(1));
    $('gauge-arc').setAttribute('class', 'gauge-arc s-' + colour);
    $('gauge').dataset.score = Number.isFinite(s) ? String(s) : '';
    setText('score-action', d.action, 'c-' + actionColour(d.action));
    const rsi = num(d.rsi);
    setText('score-rsi', Number.isFinite(rsi) ? rsi.toFixed(1) : text(d.rsi), 'c-' + rsiColour(rsi));
    let fg = d.fear_greed;
    if (fg && typeof fg === 'object') fg = fg.value;
    const [fgColour, fgLabel] = fearGreed(fg);
    const fgn = num(fg);
    setText('score-fg', Number.isFinite(fgn) ? Math.round(fgn) + ' ' + fgLabel : text(fg), 'c-' + fgColour);
    setText('score-ts', typeof d.ts === 'number' ? fmtUnixTime(d.ts) : shortIso(d.ts));
  }

  // ------------------------------------------------------------ cards

  function applyPortfolio(p) {
    const dl = $('portfolio');
    if (!p || typeof p !== 'object') { fillKv(dl, [['Portefeuille', 'indisponible']]); return; }
    if (p.error) { fillKv(dl, [['Erreur', p.error, 'c-red']]); return; }
    const quote = p.quote_asset || 'EUR';
    const base = p.base_asset || 'XLM';
    const total = p.total_quote !== undefined ? p.total_quote : p.total_eur;
    const free = p.quote_disponible !== undefined ? p.quote_disponible : p.eur_disponible;
    const qty = p.base_quantity !== undefined ? p.base_quantity : p.xlm_quantite;
    const value = p.base_value_quote !== undefined ? p.base_value_quote : p.xlm_valeur_eur;
    const pnl = p.pnl_quote !== undefined ? p.pnl_quote : p.pnl_eur;
    const rows = [
      ['Total', fixed(total, 2) + ' ' + quote],
      [quote + ' disponible', fixed(free, 2)],
      [base, fixed(qty, 4)],
      ['Valeur ' + base, fixed(value, 2) + ' ' + quote],
      ['P&L', fmtSigned(pnl, 2, ' ' + quote), gainClass(pnl)],
      ['P&L %', fmtSigned(p.pnl_pct, 2, ' %'), gainClass(p.pnl_pct)],
    ];
    if (p.paper) rows.push(['Mode', 'paper']);
    else if (p.exchange) rows.push(['Exchange', p.exchange]);
    fillKv(dl, rows);
  }

  function applyPosition(pos) {
    S.position = pos && typeof pos === 'object' ? pos : null;
    renderPosition();
  }

  function positionPnl() {
    const p = S.position;
    const avg = p ? num(p.avg_price) : NaN;
    if (!p || !p.active || !Number.isFinite(avg) || avg <= 0 || S.lastPrice === null) return NaN;
    return (S.lastPrice - avg) / avg * 100;
  }

  function renderPosition() {
    const dl = $('position');
    const p = S.position;
    if (!p) { fillKv(dl, [['Position', 'indisponible']]); return; }
    if (p.error) { fillKv(dl, [['Erreur', p.error, 'c-red']]); return; }
    const pnl = positionPnl();
    fillKv(dl, [
      ['État', p.active ? '● ACTIVE' : '○ INACTIVE', p.active ? 'c-green' : 'c-neutral'],
      ['Prix moyen', fmtPrice(p.avg_price)],
      ['P&L', Number.isFinite(pnl) ? fmtSigned(pnl, 2, ' %') : '—', gainClass(pnl)],
      ['XLM', fixed(p.total_xlm, 2)],
      ['Investi', fixed(p.total_eur_invested, 2)],
      ['Niveau DCA', p.dca_level],
      ['Niveau TP', p.tp_level],
      ['Trailing stop', p.trailing_stop_active ? 'ON @ ' + fmtPrice(p.trailing_stop_price) : 'OFF'],
      ['Plus haut', fmtPrice(p.highest_price_since_entry)],
      ['Ouverte', shortIso(p.created_at)],
    ]);
  }

  function renderPositionPnl() {
    if (S.position && S.position.active) renderPosition();
  }

  async function loadTrades() {
    const res = await api('/api/trades' + qs({ limit: 20 }));
    const body = res.body;
    const list = Array.isArray(body) ? body : (body && Array.isArray(body.trades) ? body.trades : null);
    if (!res.ok || !list) {
      showMessage('trades-message', 'HTTP ' + res.status + ' — ' + errorText(res));
      return;
    }
    showMessage('trades-message', list.length ? '' : 'Aucun trade', true);
    $('trades').replaceChildren(...list.map((t) => {
      const ctx = t.trade_context && typeof t.trade_context === 'object' ? t.trade_context : null;
      const reason = t.reason || (ctx && ctx.reasoning) || '';
      return h('tr', null,
        h('td', null, shortIso(t.timestamp)),
        h('td', { cls: 'c-' + actionColour(t.action) }, text(t.action)),
        h('td', null, fmtPrice(t.price)),
        h('td', null, fixed(t.amount_eur, 2)),
        h('td', { cls: 'c-' + scoreColour(t.score) }, fixed(t.score, 2)),
        h('td', null, text(t.confidence)),
        h('td', { cls: 'reason', title: reason }, text(reason)));
    }));
  }

  async function loadProjections() {
    const res = await api('/api/projections');
    const p = res.body;
    const body = $('projections');
    if (!res.ok || !p || typeof p !== 'object' || !p.timeframes) {
      setText('projections-head', res.ok ? 'Projections non disponibles' : 'HTTP ' + res.status + ' — ' + errorText(res));
      body.replaceChildren();
      return;
    }
    const dir = String(p.global_direction || '');
    const arrow = dir === 'UP' ? '▲ UP' : dir === 'DOWN' ? '▼ DOWN' : '◆ ' + text(dir);
    setText('projections-head', arrow + ' · ' + text(p.alignment) + ' · ' + shortIso(p.timestamp),
      dir === 'UP' ? 'c-green' : dir === 'DOWN' ? 'c-red' : 'c-amber');
    const rows = Array.isArray(p.timeframes)
      ? p.timeframes.map((t) => [t.label, t.direction, t.projected, t.change_pct, t.confidence])
      : Object.entries(p.timeframes).map(([label, t]) => [label, t && t.direction, t && t.projected_price, t && t.change_pct, t && t.confidence]);
    body.replaceChildren(...rows.map(([label, d, price, ch, conf]) => h('tr', null,
      h('td', null, text(label)),
      h('td', { cls: d === 'UP' ? 'c-green' : d === 'DOWN' ? 'c-red' : '' }, text(d)),
      h('td', null, fmtPrice(price)),
      h('td', { cls: gainClass(ch) }, fmtSigned(ch, 3, ' %')),
      h('td', null, fixed(conf, 1)))));
  }

  function stateColour(s) {
    switch (s) {
      case 'live': return 'c-green';
      case 'degraded': return 'c-orange';
      case 'dead': return 'c-red';
      default: return 'c-amber';
    }
  }

  async function loadFeeds() {
    const res = await api('/api/ws-stats');
    const b = res.body && typeof res.body === 'object' ? res.body : {};
    const per = b.ws_per_symbol && typeof b.ws_per_symbol === 'object' ? b.ws_per_symbol : {};
    const keys = Object.keys(per).sort();
    $('feeds').replaceChildren(...(keys.length ? keys.map((k) => {
      const s = per[k] || {};
      const st = s.stats || {};
      const age = num(s.last_tick_age_s);
      return h('tr', null,
        h('td', null, k),
        h('td', { cls: stateColour(s.ws_state) }, '● ' + text(s.ws_state)),
        h('td', null, Number.isFinite(age) ? age.toFixed(1) + ' s' : '—'),
        h('td', null, text(st.ticks_received)),
        h('td', null, text(st.reconnects)));
    }) : [h('tr', null, h('td', { colspan: 5, cls: 'muted' }, res.ok ? 'aucun flux' : 'HTTP ' + res.status + ' — ' + errorText(res)))]));
    const cache = b.cache && typeof b.cache === 'object' ? b.cache : {};
    const pairs = Object.entries(cache).filter(([, v]) => v === null || typeof v !== 'object').map(([k, v]) => ['cache ' + k, v]);
    fillKv($('rest-cache'), pairs);
  }

  function applyLlmCost(c) {
    const dl = $('llm-cost');
    if (!c || typeof c !== 'object') { fillKv(dl, [['Coût', 'indisponible']]); return; }
    const cents = num(c.total_usd_cents);
    const rows = [
      ['Mois', c.month],
      ['Total', Number.isFinite(cents) ? '$' + (cents / 100).toFixed(2) + ' (' + cents.toFixed(2) + ' ¢)' : '—'],
      ['Appels', c.entries_count],
      ['Économie vs Opus', Number.isFinite(num(c.savings_pct)) ? num(c.savings_pct).toFixed(1) + ' %' : '—'],
    ];
    const by = c.by_provider && typeof c.by_provider === 'object' ? c.by_provider : {};
    for (const [prov, v] of Object.entries(by)) rows.push([prov, fixed(v, 2) + ' ¢']);
    if (c.error) rows.push(['Erreur', c.error, 'c-red']);
    fillKv(dl, rows);
  }

  async function loadLlmCost() {
    const res = await api('/api/llm-cost');
    applyLlmCost(res.body && typeof res.body === 'object' ? res.body : { error: errorText(res) });
  }

  async function loadCacheStats() {
    const res = await api('/api/cache-stats');
    const c = res.body && typeof res.body === 'object' ? res.body : null;
    const dl = $('cache-stats');
    if (!c) { fillKv(dl, [['Cache', 'HTTP ' + res.status + ' — ' + errorText(res)]]); return; }
    const rows = [
      ['Tours', c.turns],
      ['Taux de hit moyen', Number.isFinite(num(c.avg_hit_rate)) ? num(c.avg_hit_rate).toFixed(1) + ' %' : '—'],
      ['Économisé', Number.isFinite(num(c.usd_saved)) ? '$' + num(c.usd_saved).toFixed(2) : '—'],
    ];
    if (c.cache_read_tokens !== undefined) rows.push(['Tokens lus', c.cache_read_tokens]);
    if (c.cache_write_tokens !== undefined) rows.push(['Tokens écrits', c.cache_write_tokens]);
    if (c.note) rows.push(['Note', c.note]);
    fillKv(dl, rows);
  }

  // ------------------------------------------------------------ network mode

  async function loadNetwork() {
    const res = await api('/api/network/status');
    const n = res.body && typeof res.body === 'object' ? res.body : { error: errorText(res) };
    const st = n.stats && typeof n.stats === 'object' ? n.stats : {};
    const yes = (v) => (v ? 'oui' : 'non');
    const rows = [
      ['Mode réseau', yes(n.enabled), n.enabled ? 'c-green' : 'c-neutral'],
      ['Connecté', yes(n.connected), n.connected ? 'c-green' : 'c-neutral'],
      ['Trading auto', yes(n.auto_trade)],
      ['Arrêté (halt)', yes(n.halted), n.halted ? 'c-red' : ''],
      ['Profil de risque', n.risk_profile],
      ['Marchés', Array.isArray(n.symbols) ? n.symbols.join(', ') : n.symbols],
      ['Confiance min.', n.min_confidence],
      ['Allocation', n.capital_allocation_pct !== undefined ? text(n.capital_allocation_pct) + ' %' : '—'],
      ['En attente', n.pending_count],
      ['Reçus / exécutés / ignorés', text(st.received) + ' / ' + text(st.executed) + ' / ' + text(st.skipped)],
    ];
    if (n.error) rows.push(['Erreur', n.error, 'c-red']);
    fillKv($('network'), rows);
  }

  async function loadPending() {
    const res = await api('/api/signals/pending');
    const b = res.body && typeof res.body === 'object' ? res.body : {};
    const list = Array.isArray(b.pending) ? b.pending : [];
    const rows = list.map((s) => {
      const accept = h('button', { cls: 'accept' }, 'Accepter');
      const reject = h('button', { cls: 'reject' }, 'Rejeter');
      accept.type = 'button';
      reject.type = 'button';
      accept.addEventListener('click', () => decide(s, 'accept'));
      reject.addEventListener('click', () => decide(s, 'reject'));
      const id = String(s.signal_id === undefined ? '' : s.signal_id);
      const row = h('tr', { title: 'signal ' + id },
        h('td', null, fmtUnixTime(s.received_at)),
        h('td', null, text(s.symbol)),
        h('td', { cls: 'c-' + actionColour(s.action) }, text(s.action)),
        h('td', null, s.confidence === null || s.confidence === undefined ? '—' : text(s.confidence) + '/10'),
        h('td', null, s.allocation_pct === null || s.allocation_pct === undefined ? '—' : text(s.allocation_pct) + ' %'),
        h('td', null, fmtPrice(s.target_price)),
        h('td', null, fmtPrice(s.stop_loss)),
        h('td', null, fmtPrice(s.take_profit)),
        h('td', { cls: 'reason' }, text(s.rationale)),
        h('td', null, accept, ' ', reject));
      row.dataset.signalId = id;
      return row;
    });
    if (!rows.length) {
      rows.push(h('tr', null, h('td', { colspan: 10, cls: 'muted' },
        b.error ? 'Erreur : ' + text(b.error) : (res.ok ? 'Aucun signal en attente' : 'HTTP ' + res.status + ' — ' + errorText(res)))));
    }
    $('pending').replaceChildren(...rows);
  }

  const STATUS_MEANING = {
    400: 'refusé',
    401: 'jeton manquant',
    403: 'jeton refusé',
    404: 'introuvable',
    409: 'déjà traité',
    422: 'requête invalide',
    500: 'erreur interne',
    502: 'erreur exchange',
  };

  async function decide(signal, verb) {
    const id = String(signal.signal_id === undefined ? '' : signal.signal_id);
    const what = text(signal.action) + ' ' + text(signal.symbol) + ' (' + id + ')';
    const question = verb === 'accept'
      ? 'Accepter le signal ' + what + ' ? Un ordre sera passé dans le mode de trading du réseau.'
      : 'Rejeter le signal ' + what + ' ?';
    if (!window.confirm(question)) return;
    const headers = {};
    const token = readToken();
    if (token) headers.Authorization = 'Bearer ' + token;
    const res = await api('/api/signals/' + encodeURIComponent(id) + '/' + verb, { method: 'POST', headers });
    if (res.ok) {
      const b = res.body && typeof res.body === 'object' ? res.body : {};
      let msg = verb === 'accept' ? 'Signal accepté : ' + what : 'Signal rejeté : ' + what;
      if (b.execution && typeof b.execution === 'object') {
        const ex = b.execution;
        const bits = [ex.status, ex.order_id, ex.prix_limite !== undefined ? '@ ' + fmtPrice(ex.prix_limite) : null].filter((x) => x !== undefined && x !== null);
        if (bits.length) msg += ' — ' + bits.map(String).join(' ');
      }
      if (b.warning) msg += ' — ' + text(b.warning);
      showMessage('signal-result', msg, true);
    } else if (res.status === 0) {
      showMessage('signal-result', 'Serveur injoignable : ' + errorText(res));
    } else {
      const meaning = STATUS_MEANING[res.status];
      showMessage('signal-result', 'HTTP ' + res.status + (meaning ? ' (' + meaning + ')' : '') + ' : ' + errorText(res));
    }
    loadPending();
    loadNetwork();
  }

  // ------------------------------------------------------------ token

  function readToken() {
    try { return sessionStorage.getItem(TOKEN_KEY) || ''; } catch (_) { return ''; }
  }

  function renderTokenState() {
    setText('token-state', readToken() ? 'jeton enregistré pour cet onglet' : 'aucun jeton');
  }

  function setupToken() {
    $('token-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const v = $('token-input').value.trim();
      $('token-input').value = '';
      try {
        if (v) sessionStorage.setItem(TOKEN_KEY, v);
      } catch (_) { /* storage off: nothing kept */ }
      renderTokenState();
    });
    $('token-clear').addEventListener('click', () => {
      try { sessionStorage.removeItem(TOKEN_KEY); } catch (_) { /* ignore */ }
      renderTokenState();
    });
    renderTokenState();
  }

  // ------------------------------------------------------------ stream

  function setStream(state, label) {
    S.streamState = state;
    const dot = $('stream-dot');
    dot.className = 'dot dot-' + state;
    dot.dataset.state = state;
    setText('stream-text', label);
  }

  function connect() {
    if (S.ws) { S.ws.onclose = null; S.ws.onmessage = null; try { S.ws.close(); } catch (_) { /* ignore */ } S.ws = null; }
    clearTimeout(S.wsTimer);
    const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const url = proto + '//' + location.host + '/ws/stream' + qs({ symbol: S.symbol });
    setStream('connecting', 'connexion…');
    let ws;
    try { ws = new WebSocket(url); } catch (e) { scheduleReconnect(); return; }
    S.ws = ws;
    ws.onopen = () => { setStream('connecting', 'connecté, en attente'); };
    ws.onmessage = (ev) => {
      if (S.ws !== ws) return;
      S.wsRetry = 0;
      S.lastMessageAt = Date.now();
      if (S.streamState !== 'live') setStream('live', 'en direct');
      let m;
      try { m = JSON.parse(ev.data); } catch (_) { return; }
      if (!m || typeof m !== 'object') return;
      handleMessage(m.type, m.data);
    };
    ws.onclose = () => { if (S.ws === ws) { S.ws = null; scheduleReconnect(); } };
    ws.onerror = () => { /* onclose follows */ };
  }

  function scheduleReconnect() {
    // 1, 2, 4 ... 30 s, with a little spread so several tabs do not return together.
    const base = Math.min(30000, 1000 * Math.pow(2, S.wsRetry));
    const delay = Math.round(base * (0.8 + Math.random() * 0.4));
    S.wsRetry = Math.min(S.wsRetry + 1, 10);
    setStream('down', 'déconnecté — nouvel essai dans ' + Math.ceil(delay / 1000) + ' s');
    clearTimeout(S.wsTimer);
    S.wsTimer = setTimeout(connect, delay);
  }

  function handleMessage(type, d) {
    switch (type) {
      case 'tick': applyTick(d); break;
      case 'score': applyScore(d); break;
      case 'orderbook': applyOrderbook(d); break;
      case 'state':
        if (!d || typeof d !== 'object') break;
        if (d.ws && typeof d.ws === 'object') {
          if (d.ws.tick && (!S.tick || num(d.ws.tick.ts) > S.tick.ts)) applyTick(d.ws.tick);
          applyLiveKline(d.ws.current_kline);
        }
        if (d.portfolio) applyPortfolio(d.portfolio);
        if ('position' in d) applyPosition(d.position);
        if (d.llm_cost) applyLlmCost(d.llm_cost);
        break;
      default: break;
    }
  }

  function watchStream() {
    updateTickAge();
    if (S.streamState === 'live' && Date.now() - S.lastMessageAt > STALE_AFTER_MS) {
      setStream('stale', 'flux muet depuis ' + Math.round((Date.now() - S.lastMessageAt) / 1000) + ' s');
    }
  }

  // ------------------------------------------------------------ boot

  async function loadState() {
    const res = await api('/api/state' + qs({ symbol: S.symbol }));
    const st = res.body && typeof res.body === 'object' ? res.body : null;
    if (!st) return;
    if (st.ws && typeof st.ws === 'object') {
      if (st.ws.tick) applyTick(st.ws.tick);
      applyLiveKline(st.ws.current_kline);
    }
    applyMarket(st.market);
    if (st.portfolio) applyPortfolio(st.portfolio);
    else loadPortfolio();
    applyPosition(st.position);
    if (st.score && typeof st.score === 'object') {
      applyScore({ final_score: st.score.last_score, action: st.score.last_action, rsi: st.score.last_rsi, fear_greed: st.score.last_fear_greed, ts: st.cycles && st.cycles.last_ts });
    }
    if (st.cycles && typeof st.cycles === 'object') {
      setText('cycles', 'Cycles : ' + text(st.cycles.total) + ' (session ' + text(st.cycles.session) + ')');
    }
  }

  async function loadPortfolio() {
    const res = await api('/api/portfolio' + qs({ symbol: S.symbol }));
    applyPortfolio(res.ok ? res.body : { error: 'HTTP ' + res.status + ' — ' + errorText(res) });
  }

  async function loadScore() {
    const res = await api('/api/score');
    if (res.ok) applyScore(res.body);
  }

  async function loadSymbols() {
    const res = await api('/api/symbols');
    const b = res.body && typeof res.body === 'object' ? res.body : {};
    const active = Array.isArray(b.active) && b.active.length ? b.active.map(String) : ['XLMEUR'];
    const primary = typeof b.primary === 'string' && b.primary ? b.primary : active[0];
    if (!active.includes(primary)) active.unshift(primary);
    let chosen = primary;
    try {
      const saved = sessionStorage.getItem(SYMBOL_KEY);
      if (saved && active.includes(saved)) chosen = saved;
    } catch (_) { /* storage off */ }
    const sel = $('symbol-select');
    sel.replaceChildren(...active.map((s) => {
      const o = h('option', null, s);
      o.value = s;
      return o;
    }));
    sel.value = chosen;
    S.symbol = chosen;
  }

  function resetMarketView() {
    S.tick = null;
    S.lastPrice = null;
    S.closed = [];
    S.forming = null;
    S.source = null;
    for (const id of ['price', 'bid', 'ask', 'spread', 'tick-age', 'change-24h']) setText(id, '—');
    $('book-asks').replaceChildren();
    $('book-bids').replaceChildren();
    setText('book-mid', '—');
    renderForming();
    scheduleDraw();
  }

  function loadMarketViews() {
    loadState();
    loadKlines();
    loadOrderbook();
  }

  function loadSlow() {
    loadTrades();
    loadProjections();
    loadLlmCost();
    loadCacheStats();
  }

  async function boot() {
    try { const tf = sessionStorage.getItem(TF_KEY); if (TIMEFRAMES.includes(tf)) S.tf = tf; } catch (_) { /* ignore */ }
    buildTfButtons();
    setupToken();
    renderForming();
    $('symbol-select').addEventListener('change', (ev) => {
      S.symbol = ev.target.value;
      try { sessionStorage.setItem(SYMBOL_KEY, S.symbol); } catch (_) { /* ignore */ }
      resetMarketView();
      loadMarketViews();
      S.wsRetry = 0;
      connect();
    });
    window.addEventListener('resize', scheduleDraw);
    await loadSymbols();
    loadMarketViews();
    loadScore();
    loadSlow();
    loadFeeds();
    loadNetwork();
    loadPending();
    connect();
    setInterval(watchStream, 1000);
    setInterval(loadFeeds, 10e3);
    setInterval(() => { loadNetwork(); loadPending(); }, 15e3);
    setInterval(loadSlow, 30e3);
    setInterval(loadKlines, 60e3);
    // Without the stream, the REST snapshot keeps the page roughly current.
    setInterval(() => { if (S.streamState !== 'live') { loadState(); loadOrderbook(); } }, 15e3);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
  else boot();
})();
