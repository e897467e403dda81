#!/usr/bin/env python3
"""Reference figures for tests/regime: the indicators computed once, in plain
Python (no numpy), straight from their definitions, on series drawn from the
same splitmix64 generator the C++ tests use. The printed values are pasted
into detector_test.cpp and volatility_test.cpp as data.

Run: python3 tests/regime/reference_values.py
"""
import math

MASK = (1 << 64) - 1


class SplitMix64:
    def __init__(self, seed):
        self.state = seed & MASK

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def uniform(self):
        """[0, 1) with 53 random bits."""
        return (self.next() >> 11) * (1.0 / (1 << 53))


def noisy_walk(n):
    """A random walk (seed 7) plus three times white noise (seed 8): its
    Hurst reading falls inside (0, 1), unlike the pure walk's, which clips."""
    return [w + 3 * e for w, e in zip(random_walk(7, n), white_noise(8, n))]


def candles(seed, n):
    """OHLC rows: each open near the previous close, a random body, wicks."""
    g = SplitMix64(seed)
    prev = 100.0
    rows = []
    for _ in range(n):
        o = prev + (g.uniform() - 0.5) * 0.4
        c = o + (g.uniform() - 0.5) * 2.0
        h = max(o, c) + g.uniform() * 0.8
        lo = min(o, c) - g.uniform() * 0.8
        rows.append((o, h, lo, c))
        prev = c
    return rows


def random_walk(seed, n):
    g = SplitMix64(seed)
    p, out = 100.0, []
    for _ in range(n):
        p += g.uniform() - 0.5
        out.append(p)
    return out


def white_noise(seed, n):
    g = SplitMix64(seed)
    return [g.uniform() - 0.5 for _ in range(n)]


NAN = float("nan")


def isdef(x):
    return not (math.isnan(x) or math.isinf(x))


def ewm(xs, span):
    """Exponential mean, factor 2/(span+1); undefined values are skipped and
    the mean starts at the first defined value."""
    a = 2.0 / (span + 1)
    out, m = [], None
    for x in xs:
        if isdef(x):
            m = x if m is None else a * x + (1 - a) * m
        out.append(NAN if m is None else m)
    return out


def true_range(rows):
    out = []
    for i, (o, h, lo, c) in enumerate(rows):
        if i == 0:
            out.append(h - lo)
        else:
            pc = rows[i - 1][3]
            out.append(max(h - lo, abs(h - pc), abs(lo - pc)))
    return out


def atr(rows, period=14):
    return ewm(true_range(rows), period)


def adx(rows, period=14):
    pdm, mdm = [0.0], [0.0]
    for i in range(1, len(rows)):
        up = rows[i][1] - rows[i - 1][1]
        down = rows[i - 1][2] - rows[i][2]
        pdm.append(up if (up > down and up > 0) else 0.0)
        mdm.append(down if (down > up and down > 0) else 0.0)
    a = atr(rows, period)
    sp, sm = ewm(pdm, period), ewm(mdm, period)
    dx = []
    for i in range(len(rows)):
        if not a[i] > 0:
            dx.append(NAN)
            continue
        pdi = 100 * sp[i] / a[i]
        mdi = 100 * sm[i] / a[i]
        s = pdi + mdi
        dx.append(NAN if s == 0 else 100 * abs(pdi - mdi) / s)
    return ewm(dx, period)


def last_defined(xs, default):
    for x in reversed(xs):
        if isdef(x):
            return x
    return default


def ema_slope(rows):
    closes = [r[3] for r in rows]
    e = [x for x in ewm(closes, 20) if isdef(x)]
    if len(e) < 6 or closes[-1] == 0:
        return 0.0
    return (e[-1] - e[-6]) / (5 * closes[-1])


def atr_percentile(rows, lookback=100):
    a = [x for x in atr(rows) if isdef(x)]
    if len(a) < 2:
        return 50.0
    cur = a[-1]
    win = a[-min(lookback, len(a)):]
    return sum(1 for x in win if x < cur) / len(win) * 100


def hurst(series, max_lag=20):
    x = [v for v in series if isdef(v)]
    n = len(x)
    if n < 50:
        return 0.5
    pts = []
    for lag in range(2, min(max_lag, n // 4)):
        rs = []
        for k in range(n // lag):
            ch = x[k * lag:(k + 1) * lag]
            m = sum(ch) / lag
            run, cum = 0.0, []
            for v in ch:
                run += v - m
                cum.append(run)
            r = max(cum) - min(cum)
            s = math.sqrt(sum((v - m) ** 2 for v in ch) / (lag - 1))
            if r > 0 and s > 0:
                rs.append(r / s)
        if rs:
            pts.append((math.log(lag), math.log(sum(rs) / len(rs))))
    if len(pts) < 4:
        return 0.5
    mx = sum(p[0] for p in pts) / len(pts)
    my = sum(p[1] for p in pts) / len(pts)
    slope = sum((p[0] - mx) * (p[1] - my) for p in pts) / sum((p[0] - mx) ** 2 for p in pts)
    return min(1.0, max(0.0, slope))


def rolling(values, window, fn):
    out = []
    for i in range(len(values)):
        w = values[i - window + 1:i + 1] if i + 1 >= window else None
        out.append(NAN if w is None or any(not isdef(v) for v in w) else fn(w))
    return out


def realized(rows, model, window=20, periods=365):
    ann = math.sqrt(periods)
    if model == "close_to_close":
        r = [NAN] + [math.log(rows[i][3] / rows[i - 1][3]) for i in range(1, len(rows))]

        def sd(w):
            m = sum(w) / len(w)
            return math.sqrt(sum((v - m) ** 2 for v in w) / (len(w) - 1)) * ann
        return rolling(r, window, sd)
    if model == "parkinson":
        per = [math.log(h / lo) ** 2 / (4 * math.log(2)) for (o, h, lo, c) in rows]
    else:
        per = [max(0.0, 0.5 * math.log(h / lo) ** 2 - (2 * math.log(2) - 1) * math.log(c / o) ** 2)
               for (o, h, lo, c) in rows]
    return rolling(per, window, lambda w: math.sqrt(sum(w) / len(w)) * ann)


def ewma_forecast(returns, horizon=1, lam=0.94):
    v = [returns[0] ** 2]
    for i in range(1, len(returns)):
        v.append(lam * v[-1] + (1 - lam) * returns[i - 1] ** 2)
    cur = v[-1]
    tail = v[-30:]
    m = sum(tail) / len(tail)
    se = math.sqrt(sum((x - m) ** 2 for x in tail) / len(tail))
    fv = math.sqrt(cur * horizon)
    return math.sqrt(cur), fv, max(0.0, fv - 1.96 * math.sqrt(se)), fv + 1.96 * math.sqrt(se)


def main():
    rows = candles(42, 150)
    a = atr(rows)
    d = adx(rows)
    print("# candles(seed 42, 150 rows)")
    for i in (0, 1, 13, 60, 149):
        print(f"atr[{i}] = {a[i]!r}")
    for i in (30, 149):
        print(f"adx[{i}] = {d[i]!r}")
    print(f"first defined adx index = {next(i for i, x in enumerate(d) if isdef(x))}")
    print(f"ema_slope = {ema_slope(rows)!r}")
    print(f"atr_percentile = {atr_percentile(rows)!r}")
    print(f"hurst(closes) = {hurst([r[3] for r in rows])!r}")
    for model in ("close_to_close", "parkinson", "garman_klass"):
        rv = realized(rows, model)
        first = next(i for i, x in enumerate(rv) if isdef(x))
        print(f"{model}: first defined {first}, [{first}] = {rv[first]!r}, [149] = {rv[149]!r}")
    r = [math.log(rows[i][3] / rows[i - 1][3]) for i in range(1, len(rows))]
    print("ewma(h=1) current, forecast, low, high =", ewma_forecast(r))

    print("# hurst of seeded series")
    print(f"random_walk(7, 500) = {hurst(random_walk(7, 500))!r}")
    print(f"white_noise(7, 500) = {hurst(white_noise(7, 500))!r}")
    print(f"noisy_walk(500) = {hurst(noisy_walk(500))!r}")


if __name__ == "__main__":
    main()
