// The classifier's features: which columns exist for which table length,
// missing values where a number cannot be had (never an infinity), and every
// bare-table column against pandas' rolling statistics on a seeded table
// (python3-pandas as an independent oracle).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/numbers.hpp"
#include "core/process.hpp"
#include "learning/ml/features.hpp"
#include "support/temp_dir.hpp"

namespace orvane::learning::ml {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kStartMs = 1'767'225'600'000;  // 2026-01-01 00:00 UTC

// A seeded random walk with its own highs, lows and volumes.
backtest::PriceHistory seeded(std::size_t n, std::uint64_t seed = 7) {
    core::SeededRandom rng(seed);
    backtest::PriceHistory h;
    double close = 0.12;
    for (std::size_t i = 0; i < n; ++i) {
        const double open = close;
        close = close * (1 + rng.uniform(-0.01, 0.0102));
        const double high = std::max(open, close) * (1 + rng.uniform(0, 0.004));
        const double low = std::min(open, close) * (1 - rng.uniform(0, 0.004));
        const double volume = rng.uniform(10000, 90000);
        h.push_back(kStartMs + static_cast<std::int64_t>(i) * kHourMs, open, high, low, close, volume);
    }
    return h;
}

bool has(const std::vector<std::string>& names, const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
}

TEST(Features, ColumnsByTableLength) {
    // At 60 rows every window fits, so all 39 columns exist, in a fixed order starting with the
    // one-step log return and ending with the lag-5 autocorrelation.
    const auto at60 = engineer(seeded(60)).feature_names();
    EXPECT_EQ(at60.size(), 39u);
    EXPECT_EQ(at60.front(), "feat_log_return_1");
    EXPECT_EQ(at60[1], "feat_log_return_5");
    EXPECT_EQ(at60[2], "feat_return_5");
    EXPECT_EQ(at60[3], "feat_momentum_5");
    EXPECT_EQ(at60.back(), "feat_autocorr_5");
    // At 60 rows every bare-table feature has a value on the last row but
    // the volatility of volatility over 60, which needs 2 x 60 rows.
    const Json snap = latest_snapshot(engineer(seeded(120)));
    // A snapshot keeps only columns with a value on the last row; at 120 rows even volatility of
    // volatility over 60 has one, so all 39 remain.
    EXPECT_EQ(snap.size(), 39u);

    // Window 60 exceeds 50 and 59 rows, so its return volatility and volatility of volatility are
    // dropped, giving 39 - 2 = 37; the pandas script applies the same `w <= len(df)` rule.
    for (std::size_t n : {50u, 59u}) {
        const auto names = engineer(seeded(n)).feature_names();
        EXPECT_EQ(names.size(), 37u) << n;
        EXPECT_TRUE(has(names, "feat_return_vol_5") && has(names, "feat_return_vol_20")) << n;
        EXPECT_FALSE(has(names, "feat_return_vol_60")) << n;
        EXPECT_TRUE(has(names, "feat_vol_of_vol_20")) << n;
        EXPECT_FALSE(has(names, "feat_vol_of_vol_60")) << n;
        // Skewness keeps its column even when the window cannot fill, unlike the volatilities
        // above.
        EXPECT_TRUE(has(names, "feat_skew_60")) << n;  // present, all missing
    }
    // No window 5: no autocorrelation.
    EXPECT_FALSE(has(engineer(seeded(80), {20, 60}).feature_names(), "feat_autocorr_5"));

    // A table with no feature columns must throw invalid_argument, and the exact message text is
    // part of the contract.
    try {
        latest_snapshot(FeatureTable{seeded(10), {}, {}});
        ADD_FAILURE() << "snapshot without features";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Aucune colonne feat_* trouvee. Avez-vous appele engineer() avant "
                               "latest_snapshot()?");
    }
}

// The indicator columns are named in two different cases, "EMA_20" and "ema_50", and both must be
// picked up.
TEST(Features, IndicatorColumnsAddTheirFeaturesUnderEitherName) {
    FeatureTable t{seeded(80), {}, {}};
    std::vector<double> ema20(80), ema50(80);
    for (std::size_t i = 0; i < 80; ++i) {
        // EMA 20 sits 1% above the close and EMA 50 equals it, so on the last row the cross is 1
        // and the price-versus-EMA-50 distance is exactly 0%.
        ema20[i] = t.candles.close[i] * 1.01;
        ema50[i] = t.candles.close[i];
    }
    t.set("EMA_20", ema20);
    t.set("ema_50", ema50);
    const auto out = engineer(t);
    const auto names = out.feature_names();
    EXPECT_TRUE(has(names, "feat_ema_cross_20_50"));
    EXPECT_TRUE(has(names, "feat_ema_slope_20"));
    EXPECT_TRUE(has(names, "feat_price_vs_ema50_pct"));
    EXPECT_FALSE(has(names, "feat_stoch_cross"));
    EXPECT_EQ((*out.column("feat_ema_cross_20_50"))[79], 1.0);
    EXPECT_NEAR((*out.column("feat_price_vs_ema50_pct"))[79], 0.0, 1e-12);
    // Four columns are added to the 39 bare-table ones; the stochastic cross is not among them
    // because no stochastic column was given.
    EXPECT_EQ(names.size(), 39u + 4u);
}

// ln 0, a zero low and a zero volume give missing values, never infinities.
TEST(Features, NonFiniteValuesAreMissing) {
    // Row 79 gets a zero low, making high/low infinite, and a zero volume; the zero close on row
    // 78 makes row 79's log return ln(c/0).
    auto h = seeded(80);
    h.low[79] = 0;
    h.close[78] = 0;
    h.volume[79] = 0;
    const auto t = engineer(h);
    for (const auto& name : t.feature_names())
        for (double v : *t.column(name)) EXPECT_FALSE(std::isinf(v)) << name;
    EXPECT_TRUE(std::isnan((*t.column("feat_hl_ratio"))[79]));
    EXPECT_TRUE(std::isnan((*t.column("feat_log_return_1"))[79]));
    // The columns hold NaN on row 79, yet row() must return only finite numbers, so missing values
    // are replaced when a row is read.
    const auto row = t.row(79, t.feature_names());
    for (double v : row) EXPECT_TRUE(std::isfinite(v));
}

// Computes the reference for each bare-table column with pandas on the CSV named in argv[1], and
// emits any non-finite value as null so that row must be NaN on our side.
constexpr const char* kPandasScript = R"PY(
import json, sys
import numpy as np
import pandas as pd
df = pd.read_csv(sys.argv[1])
W = [5, 20, 60]
c, h, l, v = df["close"], df["high"], df["low"], df["volume"]
out = {}
lr = np.log(c).diff()
out["feat_log_return_1"] = lr
for w in W:
    out[f"feat_log_return_{w}"] = np.log(c).diff(w)
    out[f"feat_return_{w}"] = c.pct_change(w)
    out[f"feat_momentum_{w}"] = c.pct_change(w)
for w in W:
    if w <= len(df):
        out[f"feat_return_vol_{w}"] = lr.rolling(w).std()
lo, hi = l.rolling(20).min(), h.rolling(20).max()
out["feat_price_position_20"] = (c - lo) / (hi - lo)
out["feat_hl_ratio"] = h / l
out["feat_close_position"] = (c - l) / (h - l)
for w in W:
    out[f"feat_vol_ratio_{w}"] = v / v.rolling(w).mean()
out["feat_vol_trend_10"] = v.rolling(10).apply(lambda x: np.polyfit(np.arange(10), x, 1)[0], raw=True)
out["feat_vol_zscore_20"] = (v - v.rolling(20).mean()) / v.rolling(20).std()
tp = (h + l + c) / 3
vwap = (tp * v).cumsum() / v.cumsum()
out["feat_vwap_dist"] = (c - vwap) / vwap
out["feat_roc_5"] = c.pct_change(5)
out["feat_roc_10"] = c.pct_change(10)
out["feat_roc_20"] = c.pct_change(20)
out["feat_roc_accel"] = out["feat_roc_10"] - out["feat_roc_5"]
for w in W:
    out[f"feat_skew_{w}"] = c.rolling(w).skew()
    out[f"feat_kurt_{w}"] = c.rolling(w).kurt()
    out[f"feat_zscore_{w}"] = (c - c.rolling(w).mean()) / c.rolling(w).std()
for w in W:
    if w <= len(df):
        out[f"feat_vol_of_vol_{w}"] = lr.rolling(w).std().rolling(w).std()
out["feat_autocorr_5"] = c.rolling(20).apply(lambda x: np.corrcoef(x[:-5], x[5:])[0, 1], raw=True)
# pandas' rolling kurtosis sums raw powers as it goes, which costs it about
# five digits on prices near 0.12; the exact figure, in rationals, is the
# reference for ours.
from fractions import Fraction
def exact_kurt(xs):
    xs = [Fraction(x) for x in xs]
    n = len(xs)
    m = sum(xs) / n
    m2 = sum((x - m) ** 2 for x in xs) / n
    m4 = sum((x - m) ** 4 for x in xs) / n
    return float(Fraction(n - 1, (n - 2) * (n - 3)) * ((n + 1) * m4 / m2 ** 2 - 3 * (n - 1)))
exact = {f"feat_kurt_{w}": [None] * (w - 1) + [exact_kurt(c[i - w + 1:i + 1].tolist()) for i in range(w - 1, len(c))] for w in (5, 20)}
print(json.dumps({"pandas": {k: [float(x) if np.isfinite(x) else None for x in s] for k, s in out.items()},
                  "exact": exact}))
)PY";

TEST(Features, MatchPandasRollingStatistics) {
    // The test is skipped rather than failed when python3 or pandas cannot be imported within 60
    // seconds.
    core::ProcessOptions probe;
    probe.argv = {"/usr/bin/python3", "-c", "import pandas, numpy"};
    probe.timeout = 60s;
    if (!std::filesystem::exists("/usr/bin/python3") || core::run_process(probe).exit_code != 0)
        GTEST_SKIP() << "/usr/bin/python3 with pandas (python3-pandas) absent";

    test::TempDir dir("orvane-features");
    // 300 rows leave enough room. Volatility of volatility over 60 first has a value on row 119:
    // the log return starts on row 1, its 60-row deviation on row 60, and that series' own
    // deviation 59 rows later. That leaves 181 values to compare.
    const auto h = seeded(300, 11);
    // Every value is written with py_repr so that pandas reads the same doubles the engine sees;
    // the 1e-6 comparison below depends on that.
    std::string csv = "open,high,low,close,volume\n";
    for (std::size_t i = 0; i < h.size(); ++i)
        csv += core::py_repr(h.open[i]) + "," + core::py_repr(h.high[i]) + "," +
               core::py_repr(h.low[i]) + "," + core::py_repr(h.close[i]) + "," +
               core::py_repr(h.volume[i]) + "\n";
    core::atomic_write(dir / "candles.csv", csv);
    core::ProcessOptions p;
    // The script is passed inline with -c, and the CSV path becomes sys.argv[1].
    p.argv = {"/usr/bin/python3", "-c", kPandasScript, (dir / "candles.csv").string()};
    p.timeout = 120s;
    const auto r = core::run_process(p);
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    const Json all = Json::parse(r.stdout_text);
    const Json& expected = all["pandas"];

    const auto t = engineer(h);
    std::vector<std::string> pandas_names;
    for (const auto& [k, _] : expected.items()) pandas_names.push_back(k);
    // The engine must produce exactly the columns pandas computed, no more and no fewer.
    EXPECT_EQ(t.feature_names(), pandas_names);
    for (const auto& [name, values] : expected.items()) {
        const auto* col = t.column(name);
        ASSERT_NE(col, nullptr) << name;
        std::size_t compared = 0;
        for (std::size_t i = 0; i < values.size(); ++i) {
            const double ours = (*col)[i];
            // Where pandas has no finite number, ours must be NaN, never a value or an infinity.
            if (values[i].is_null()) {
                EXPECT_TRUE(std::isnan(ours)) << name << " row " << i << " = " << ours;
                continue;
            }
            const double theirs = values[i].get<double>();
            // The tolerance is relative above magnitude 1. For a pandas value of 40 the bound is
            // 1e-6 x 40 = 4e-5; for 0.5 it is 1e-6. Kurtosis gets 1e-3 because of the precision
            // pandas loses there.
            const bool kurtosis = name.starts_with("feat_kurt_");
            EXPECT_NEAR(ours, theirs, (kurtosis ? 1e-3 : 1e-6) * std::max(1.0, std::fabs(theirs)))
                << name << " row " << i;
            ++compared;
        }
        // At least 100 values must be compared, so a column that is almost entirely missing cannot
        // pass without checks.
        EXPECT_GT(compared, 100u) << name;
    }
    // Kurtosis over 5 and 20 is also held to within 1e-9 of the exact rational figure; the first w
    // - 1 rows are null and skipped.
    for (const auto& [name, values] : all["exact"].items()) {
        const auto* col = t.column(name);
        ASSERT_NE(col, nullptr) << name;
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (values[i].is_null()) continue;
            EXPECT_NEAR((*col)[i], values[i].get<double>(), 1e-9) << name << " row " << i;
        }
    }
}

}  // namespace
}  // namespace orvane::learning::ml
