// Seeded series shared by the regime tests. The generator and the series are
// the same as in reference_values.py, which computed the reference figures
// the tests compare against.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "regime/detector.hpp"

namespace orvane::regime::test {

class SplitMix64 {
  public:
    explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        state_ += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // [0, 1) with 53 random bits.
    double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

  private:
    std::uint64_t state_;
};

// Each open near the previous close, a random body, wicks on both sides.
inline CandleFrame seeded_candles(std::uint64_t seed, int n) {
    SplitMix64 g(seed);
    CandleFrame f;
    double prev = 100.0;
    for (int i = 0; i < n; ++i) {
        const double o = prev + (g.uniform() - 0.5) * 0.4;
        const double c = o + (g.uniform() - 0.5) * 2.0;
        const double h = std::max(o, c) + g.uniform() * 0.8;
        const double l = std::min(o, c) - g.uniform() * 0.8;
        f.open.push_back(o);
        f.high.push_back(h);
        f.low.push_back(l);
        f.close.push_back(c);
        f.volume.push_back(1000);
        prev = c;
    }
    return f;
}

inline std::vector<double> random_walk(std::uint64_t seed, int n) {
    SplitMix64 g(seed);
    std::vector<double> out;
    double p = 100.0;
    for (int i = 0; i < n; ++i) {
        p += g.uniform() - 0.5;
        out.push_back(p);
    }
    return out;
}

inline std::vector<double> white_noise(std::uint64_t seed, int n) {
    SplitMix64 g(seed);
    std::vector<double> out;
    for (int i = 0; i < n; ++i)
        out.push_back(g.uniform() - 0.5);
    return out;
}

// A walk plus three times white noise: its Hurst reading stays inside (0, 1).
inline std::vector<double> noisy_walk(int n) {
    auto w = random_walk(7, n);
    const auto e = white_noise(8, n);
    for (int i = 0; i < n; ++i)
        w[i] += 3 * e[i];
    return w;
}

// Candles around given closes: open at the previous close, wicks 0.1 %
// beyond the body (FakeBinance's klines have the same shape).
inline CandleFrame frame_from_closes(const std::vector<double>& closes) {
    CandleFrame f;
    for (std::size_t i = 0; i < closes.size(); ++i) {
        const double c = closes[i], o = i == 0 ? c : closes[i - 1];
        f.open.push_back(o);
        f.high.push_back(std::max(o, c) * 1.001);
        f.low.push_back(std::min(o, c) * 0.999);
        f.close.push_back(c);
        f.volume.push_back(1000);
    }
    return f;
}

inline CandleFrame flat_frame(int n, double price = 0.25) {
    CandleFrame f;
    f.open.assign(n, price);
    f.high.assign(n, price);
    f.low.assign(n, price);
    f.close.assign(n, price);
    f.volume.assign(n, 1000);
    return f;
}

}  // namespace orvane::regime::test
