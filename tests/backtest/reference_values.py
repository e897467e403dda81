#!/usr/bin/env python3
"""Writes reference_values.json: worked examples for the deflated Sharpe ratio
and the probability of backtest overfitting, computed here independently of
the C++ code, with the standard library only (statistics.NormalDist).

Run once; the JSON is what the tests read:
    python3 tests/backtest/reference_values.py > tests/backtest/reference_values.json
"""
import itertools
import json
import math
from statistics import NormalDist

N01 = NormalDist()
EULER_GAMMA = 0.5772156649015329


def sigma_of(sr, skew, kurtosis, t):
    return math.sqrt((1 - skew * sr + (kurtosis - 1) / 4 * sr * sr) / (t - 1))


def expected_max(n_trials, scale):
    if n_trials <= 1:
        return 0.0
    return scale * ((1 - EULER_GAMMA) * N01.inv_cdf(1 - 1 / n_trials)
                    + EULER_GAMMA * N01.inv_cdf(1 - 1 / (n_trials * math.e)))


def probabilistic(sr, benchmark, skew, kurtosis, t):
    return N01.cdf((sr - benchmark) / sigma_of(sr, skew, kurtosis, t))


def deflated(sr, n_trials, skew=0.0, kurtosis=3.0, t=252):
    s = sigma_of(sr, skew, kurtosis, t)
    return N01.cdf((sr - expected_max(n_trials, s)) / s)


def median(xs):
    xs = sorted(xs)
    m = len(xs)
    return xs[m // 2] if m % 2 else (xs[m // 2 - 1] + xs[m // 2]) / 2


def exact_pbo(is_sr, oos_sr):
    """Share of all m^m draws with replacement whose best in-sample pair has an
    out-of-sample Sharpe below the draw's out-of-sample median."""
    m = len(is_sr)
    over = total = 0
    for draw in itertools.product(range(m), repeat=m):
        best = draw[0]
        for i in draw[1:]:
            if is_sr[i] > is_sr[best]:
                best = i
        total += 1
        if oos_sr[best] < median([oos_sr[i] for i in draw]):
            over += 1
    return over / total


def main():
    # Bailey and Lopez de Prado (2014), "The Deflated Sharpe Ratio", section
    # 4 (numerical example): SR 2.5 and cross-trial variance 0.5, both
    # annualised over 250 days, T = 1250 daily returns, N = 100 trials,
    # skewness -3, kurtosis 10 -> SR0 = 0.1132 (daily), DSR = 0.9004.
    days = 250
    sr_daily = 2.5 / math.sqrt(days)
    scale = math.sqrt(0.5 / days)
    sr0 = expected_max(100, scale)
    paper = {
        "source": "Bailey, D. H. and Lopez de Prado, M. (2014), The Deflated Sharpe Ratio: "
                  "Correcting for Selection Bias, Backtest Overfitting and Non-Normality, "
                  "Journal of Portfolio Management 40(5), numerical example",
        "sharpe_per_period": sr_daily,
        "trial_sharpe_std": scale,
        "n_trials": 100,
        "skew": -3.0,
        "kurtosis": 10.0,
        "n_samples": 1250,
        "expected_max_sharpe": sr0,
        "published_expected_max_sharpe": 0.1132,
        "dsr": probabilistic(sr_daily, sr0, -3.0, 10.0, 1250),
        "published_dsr": 0.9004,
        "published_precision": 0.00005,
    }
    annual = 1.0
    units = {
        "note": "annualised Sharpe 1.0 against T = 39 hourly bars: deflating the annual "
                "figure passes it; the per-bar figure (1/sqrt(8760)) does not",
        "n_trials": 10,
        "n_samples": 39,
        "annualised_sharpe": annual,
        "dsr_annualised": deflated(annual, 10, 0.0, 3.0, 39),
        "per_bar_sharpe": annual / math.sqrt(8760),
        "dsr_per_bar": deflated(annual / math.sqrt(8760), 10, 0.0, 3.0, 39),
    }
    one_trial = {"sharpe": 0.0, "n_trials": 1, "n_samples": 252,
                 "dsr": deflated(0.0, 1, 0.0, 3.0, 252)}
    pbo_rows = [
        {"name": "three windows", "is": [3.0, 1.0, 2.0], "oos": [-1.0, 2.0, 0.5],
         "pbo": 0.5, "rule": "fewer than 4 pairs"},
        {"name": "four identical pairs", "is": [1.0, 1.0, 1.0, 1.0], "oos": [1.0, 1.0, 1.0, 1.0]},
        {"name": "co-ranked", "is": [1.0, 2.0, 3.0, 4.0], "oos": [1.0, 2.0, 3.0, 4.0]},
        {"name": "anti-ranked", "is": [1.0, 2.0, 3.0, 4.0], "oos": [4.0, 3.0, 2.0, 1.0]},
    ]
    for row in pbo_rows:
        if "rule" not in row:
            row["pbo"] = exact_pbo(row["is"], row["oos"])
            row["exact"] = True
            row["draws"] = len(row["is"]) ** len(row["is"])
    out = {
        "generated_by": "tests/backtest/reference_values.py (Python standard library only)",
        "dsr_paper_example": paper,
        "dsr_units": units,
        "dsr_one_trial": one_trial,
        "pbo": pbo_rows,
        "pbo_bootstrap_tolerance": 0.05,
    }
    print(json.dumps(out, indent=2))


if __name__ == "__main__":
    main()
