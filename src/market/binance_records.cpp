/*
 * Builds the market records of a Binance toolkit: a price and indicator snapshot, a wider record
 * over two timeframes, a candle list with a seven-day range, trade-flow and order-book sentiment,
 * portfolio value, and fee rates. Most record methods first look up a cache key built from the
 * record name and symbol, and return the cached value when it is an object. Otherwise they fetch
 * through the Impl's price, klines and ticker calls or the client, compute the record and store it
 * for 30 seconds (fees for 300). The public BinanceToolkit methods pass the symbol through sym
 * before calling Impl, and the free functions forward to the default toolkit. advanced_data runs
 * its five fetches on separate threads under one shared deadline.
 */
#include "market/binance_records.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "cache/cache.hpp"
#include "core/runtime.hpp"
#include "core/thread_call.hpp"
#include "market/binance_tools_impl.hpp"
#include "market/indicators.hpp"

namespace orvane::market::binance_tools {

// Indicators of no candle at all would read as a flat, neutral market.
void BinanceToolkit::Impl::require_candles(const std::vector<double>& closes,
                                           const std::string& symbol, const char* interval) {
    if (closes.empty())
        throw std::runtime_error(std::string("Aucune bougie ") + interval + " pour " + symbol);
}

Json BinanceToolkit::Impl::market_data(const std::string& symbol) {
    const std::string ck = key("market:data", symbol);
    // Only an object counts as a hit; any other cached value falls through to a fresh fetch.
    if (Json cached = cache::cache_get(ck); cached.is_object()) return cached;

    const double prix = price(symbol);
    const Json t24 = ticker_24h(symbol);
    const Json rows = klines(symbol, "1h", 60);
    // Columns 4 and 5 of each kline row are close and volume, the same fields candles reads from
    // row[4] and row[5].
    const auto closes = column(rows, 4);
    const auto volumes = column(rows, 5);
    require_candles(closes, symbol, "1h");

    const double ema20 = calc_ema(closes, 20);
    const double ema50 = calc_ema(closes, 50);
    Json closes_5h = Json::array(), volumes_5h = Json::array();
    // The start index keeps the last five values, or all of them when there are fewer: with 60
    // closes i runs 55..59, with 3 closes it runs 0..2.
    for (std::size_t i = closes.size() > 5 ? closes.size() - 5 : 0; i < closes.size(); ++i)
        closes_5h.push_back(py_round(closes[i], 6));
    for (std::size_t i = volumes.size() > 5 ? volumes.size() - 5 : 0; i < volumes.size(); ++i)
        volumes_5h.push_back(py_round(volumes[i], 2));
    // Compares the last close with the one two candles earlier: 1.00, 1.02, 1.05 gives HAUSSE
    // because 1.05 > 1.00. With fewer than three closes the result is BAISSE.
    const bool rising = closes.size() >= 3 && closes[closes.size() - 1] > closes[closes.size() - 3];

    Json r = Json::object();
    r["prix"] = prix;
    r["variation_24h_pct"] = num_field(t24, "priceChangePercent");
    r["high_24h"] = num_field(t24, "highPrice");
    r["low_24h"] = num_field(t24, "lowPrice");
    r["volume_24h_eur"] = py_round(num_field(t24, "quoteVolume"), 2);
    r["rsi_14"] = calc_rsi(closes);
    r["ema_20"] = ema20;
    r["ema_50"] = ema50;
    // Equal EMAs read as BAISSIERE; only a strictly higher ema20 gives HAUSSIERE.
    r["tendance"] = ema20 > ema50 ? "HAUSSIERE" : "BAISSIERE";
    r["momentum_3h"] = rising ? "HAUSSE" : "BAISSE";
    r["closes_5h"] = std::move(closes_5h);
    r["volumes_5h"] = std::move(volumes_5h);
    // The record goes through json_safe before it is cached, so cache hits return the same
    // sanitised form.
    r = core::json_safe(r);
    cache::cache_set(ck, r, 30);
    return r;
}

Json BinanceToolkit::Impl::advanced_data(const std::string& symbol) {
    const std::string ck = key("market:advanced", symbol);
    if (Json cached = cache::cache_get(ck); cached.is_object()) return cached;

    // The BTC reference pair uses the symbol's quote asset, so a EUR-quoted symbol is compared
    // with BTCEUR.
    const std::string btc_pair = "BTC" + quote_asset_of(symbol);
    // Each lambda holds its own copy of self, which keeps the Impl alive for any thread still
    // running after this method has thrown at the deadline.
    auto self = shared_from_this();
    // Side by side, each on a thread of its own under the record's one
    // deadline: a caller on a worker never waits for work queued on the
    // pool, and a fetch that hangs is abandoned at the deadline.
    using Fetch = core::ThreadCall<Json>;
    core::ThreadCall<double> last([self, symbol] { return self->price(symbol); });
    Fetch k1h([self, symbol] { return self->klines(symbol, "1h", 60); });
    Fetch k4h([self, symbol] { return self->klines(symbol, "4h", 60); });
    Fetch btc([self, btc_pair] { return self->ticker_24h(btc_pair); });
    Fetch pair([self, symbol] { return self->ticker_24h(symbol); });

    // Every get below waits until this one instant, so the whole record waits at most
    // fetch_timeout in total, not once per fetch.
    const auto deadline = std::chrono::steady_clock::now() + options.fetch_timeout;
    const auto late = [&](const std::string& what) {
        // fetch_timeout is read as milliseconds with integer division: 15000 prints "15s" and 2500
        // prints "2s".
        return std::runtime_error(what + " " + symbol + " sans reponse apres " +
                                  std::to_string(options.fetch_timeout.count() / 1000) + "s");
    };
    // A candle series with no result by the deadline aborts the whole record.
    const auto candles = [&](Fetch& f, const char* what) {
        auto rows = f.get(deadline);
        if (!rows) throw late(std::string("Bougies ") + what);
        return std::move(*rows);
    };
    // The 24h stats are optional. A timeout or an exception yields an empty object, whose missing
    // fields later become 0 through or_zero.
    const auto stats = [&](Fetch& f, const std::string& of) -> Json {
        try {
            if (auto r = f.get(deadline)) return std::move(*r);
            logger()->warn("Stats 24h {} sans reponse: variation comptee 0", of);
        } catch (const std::exception& e) {
            logger()->warn("Stats 24h {} en echec ({}): variation comptee 0", of, e.what());
        }
        return Json::object();
    };
    // The price is awaited first; if it is late, the record throws before any other result is
    // read.
    const auto got = last.get(deadline);
    if (!got) throw late("Prix");
    const double prix = *got;
    const Json rows_1h = candles(k1h, "1h");
    const Json rows_4h = candles(k4h, "4h");
    const Json btc24 = stats(btc, btc_pair);
    const Json pair24 = stats(pair, symbol);

    const auto closes = column(rows_1h, 4);
    const auto volumes = column(rows_1h, 5);
    const auto closes_4h = column(rows_4h, 4);
    require_candles(closes, symbol, "1h");
    require_candles(closes_4h, symbol, "4h");
    const auto sr = calc_support_resistance(closes);

    const double vol_last = volumes.empty() ? 0.0 : volumes.back();
    const std::size_t from = volumes.size() > 20 ? volumes.size() - 20 : 0;
    // Averages the last twenty volumes at most: 60 volumes give from = 40 and a divisor of 20,
    // while 8 volumes give from = 0 and a divisor of 8.
    const double vol_avg =
        volumes.empty() ? 0.0 : sum_range(volumes, from, volumes.size()) / (volumes.size() - from);
    // Distance as a percentage of price: price 0.40 and support 0.38 give 0.02 / 0.40 * 100 = 5.0.
    // The result is null when the level is absent or the price is not positive, which includes
    // NaN.
    const auto distance = [&](const std::optional<double>& level, bool support) -> Json {
        if (!level || !(prix > 0)) return nullptr;
        return py_round((support ? prix - *level : *level - prix) / prix * 100, 2);
    };

    Json r = Json::object();
    r["prix"] = prix;
    r["rsi_1h"] = calc_rsi(closes);
    r["rsi_4h"] = calc_rsi(closes_4h);
    r["macd"] = calc_macd(closes).to_json();
    r["bollinger"] = calc_bollinger(closes).to_json();
    r["support_resistance"] = sr.to_json();
    r["dist_support_pct"] = distance(sr.support_1, true);
    r["dist_resistance_pct"] = distance(sr.resistance_1, false);
    // Last volume 300 against an average of 200 gives 1.5; a zero average reports a neutral 1.0.
    r["volume_relatif"] = vol_avg > 0 ? py_round(vol_last / vol_avg, 2) : 1.0;
    r["volume_last"] = py_round(vol_last, 2);
    r["volume_avg_20"] = py_round(vol_avg, 2);
    // Missing stats fields from a failed or late ticker come out as 0 here.
    r["btc_eur_change_24h"] = or_zero(num_field(btc24, "priceChangePercent"));
    r["xlm_eur_change_24h"] = or_zero(num_field(pair24, "priceChangePercent"));
    r["btc_eur_price"] = or_zero(num_field(btc24, "lastPrice"));
    r["ema_20_1h"] = calc_ema(closes, 20);
    r["ema_50_1h"] = calc_ema(closes, 50);
    r["ema_20_4h"] = calc_ema(closes_4h, 20);
    r["ema_50_4h"] = calc_ema(closes_4h, 50);
    r = core::json_safe(r);
    cache::cache_set(ck, r, 30);
    return r;
}

Json BinanceToolkit::Impl::candles(std::string_view interval, int limit,
                                   const std::string& symbol) {
    // Only "4h" and "1d" pass through; any other interval fetches 1h candles, while the record's
    // interval field still echoes the requested string.
    const std::string mapped =
        interval == "4h" || interval == "1d" ? std::string(interval) : std::string("1h");
    const Json rows = klines(symbol, mapped, limit);
    Json list = Json::array();
    for (const auto& row : rows) {
        // Malformed or short rows are skipped, so count can be lower than limit.
        if (!row.is_array() || row.size() < 6) continue;
        const double o = num(row[1]), h = num(row[2]), l = num(row[3]), c = num(row[4]);
        const double v = num(row[5]);
        const double open_ms = num(row[0]);
        Json e = Json::object();
        // A non-finite open time gives an empty time string instead of a bogus date.
        e["time"] =
            std::isfinite(open_ms)
                ? core::format_local(core::from_epoch_ms(static_cast<std::int64_t>(open_ms)),
                                     "%Y-%m-%d %H:%M")
                : std::string();
        e["open"] = py_round(o, 4);
        e["high"] = py_round(h, 4);
        e["low"] = py_round(l, 4);
        e["close"] = py_round(c, 4);
        e["volume"] = py_round(v, 1);
        // Open 0.40 and close 0.41 give a body of +2.5%. A zero open reports 0 to avoid dividing
        // by zero.
        e["body_pct"] = o != 0 ? py_round((c - o) / o * 100, 3) : 0.0;
        // Upper wick is high minus the top of the body; lower wick is the bottom of the body minus
        // low.
        e["wick_up"] = py_round(h - std::max(o, c), 6);
        e["wick_down"] = py_round(std::min(o, c) - l, 6);
        list.push_back(core::json_safe(e));
    }

    // Neutral defaults: no range and a mid position, used whenever the seven-day data cannot be
    // built.
    Json week = Json::object();
    week["high_7d"] = 0.0;
    week["low_7d"] = 0.0;
    week["current_position_pct"] = 50.0;
    try {
        const Json daily = client->klines(symbol, "1d", 7);
        // Columns 2 and 3 of the daily rows are highs and lows; the range spans the highest high
        // and the lowest low of up to seven days.
        const auto highs = column(daily, 2);
        const auto lows = column(daily, 3);
        if (highs.empty() || lows.empty()) throw std::runtime_error("no daily candles");
        const double hi = *std::max_element(highs.begin(), highs.end());
        const double lo = *std::min_element(lows.begin(), lows.end());
        const double current = price(symbol);
        if (!std::isfinite(current)) throw std::runtime_error("no price");
        week["high_7d"] = py_round(hi, 4);
        week["low_7d"] = py_round(lo, 4);
        // With low 0.30, high 0.40 and price 0.37 the position is 70.0. A flat range, where high
        // does not exceed low, reports 50.
        week["current_position_pct"] =
            hi > lo ? py_round((current - lo) / (hi - lo) * 100, 1) : 50.0;
    } catch (const std::exception& e) {
        logger()->debug("Range 7 jours {} indisponible: {}", symbol, e.what());
        // Resetting all three fields keeps the neutral defaults no matter which step failed.
        week["high_7d"] = 0.0;
        week["low_7d"] = 0.0;
        week["current_position_pct"] = 50.0;
    }

    Json r = Json::object();
    r["candles"] = std::move(list);
    r["interval"] = std::string(interval);
    // Counts the rows kept, not the limit requested.
    r["count"] = r["candles"].size();
    r["week_range"] = std::move(week);
    return r;
}

Json BinanceToolkit::Impl::sentiment(const std::string& symbol) {
    const std::string ck = key("market:sentiment", symbol);
    if (Json cached = cache::cache_get(ck); cached.is_object()) return cached;

    // With isBuyerMaker true the taker sold, so that quantity counts as selling; otherwise it
    // counts as buying.
    const Json trades = client->trades(symbol, 500);
    double buy = 0, sell = 0;
    for (const auto& t : trades) {
        const double q = or_zero(num_field(t, "qty"));
        const bool buyer_maker = t.is_object() && t.value("isBuyerMaker", false);
        (buyer_maker ? sell : buy) += q;
    }
    // With no traded quantity at all, both ratios fall back to 0.5.
    const double buy_ratio = buy + sell > 0 ? buy / (buy + sell) : 0.5;
    const double sell_ratio = 1 - buy_ratio;

    const Json book = client->depth(symbol, 20);
    // Sums price times quantity over the book levels of one side; malformed levels are skipped and
    // each product passes through or_zero.
    const auto side_value = [&](const char* side) {
        double total = 0;
        if (book.is_object() && book.contains(side))
            for (const auto& level : book[side])
                if (level.is_array() && level.size() >= 2)
                    total += or_zero(num(level[0]) * num(level[1]));
        return total;
    };
    const double bids = side_value("bids"), asks = side_value("asks");
    const double bid_pct = bids + asks > 0 ? bids / (bids + asks) : 0.5;
    const double ask_pct = 1 - bid_pct;

    std::string signal = "NEUTRE";
    // The combined cases are tested before the single ones. Buy 0.60 with bids 0.56 gives the
    // combined signal; buy 0.60 with bids 0.50 gives MAJORITE ACHETE. The thresholds are 0.58 for
    // flow and 0.55 for the book.
    if (buy_ratio >= 0.58 && bid_pct >= 0.55)
        signal = "FOULE ACHETE + BIDS DOMINENT";
    else if (sell_ratio >= 0.58 && ask_pct >= 0.55)
        signal = "FOULE VEND + ASKS DOMINENT";
    else if (buy_ratio >= 0.58)
        signal = "MAJORITE ACHETE";
    else if (sell_ratio >= 0.58)
        signal = "MAJORITE VEND";

    Json r = Json::object();
    r["buy_ratio"] = py_round(buy_ratio, 3);
    r["sell_ratio"] = py_round(sell_ratio, 3);
    r["orderbook_bid_pct"] = py_round(bid_pct, 3);
    r["orderbook_ask_pct"] = py_round(ask_pct, 3);
    r["signal_sentiment"] = signal;
    // Unlike the other cached records, sentiment is stored without json_safe.
    cache::cache_set(ck, r, 30);
    return r;
}

Json BinanceToolkit::Impl::portfolio(const std::string& symbol) {
    const std::string ck = key("portfolio", symbol);
    if (Json cached = cache::cache_get(ck); cached.is_object()) return cached;

    const std::string quote = quote_asset_of(symbol);
    const BalanceSnapshot snap = balances_cached();
    const double xlm = snap.get("XLM");
    const double quote_free = snap.get(quote);
    const double prix = price(symbol);
    // 100 XLM at 0.40 with 20 free quote gives a value of 40 and a total of 60. The PnL is
    // measured against kStartingCapital, and the objective flag is set once total reaches
    // kObjective.
    const double value = xlm * prix;
    const double total = quote_free + value;

    Json r = Json::object();
    r["symbol"] = symbol;
    r["base_asset"] = "XLM";
    r["quote_asset"] = quote;
    r["base_quantity"] = py_round(xlm, 4);
    r["base_value_quote"] = py_round(value, 2);
    r["quote_disponible"] = py_round(quote_free, 2);
    r["total_quote"] = py_round(total, 2);
    r["price"] = prix;
    r["pnl_quote"] = py_round(total - kStartingCapital, 2);
    r["pnl_pct"] = py_round((total - kStartingCapital) / kStartingCapital * 100, 2);
    r["objectif_atteint"] = total >= kObjective;
    // EUR-quoted symbols also get EUR-named copies of the same figures. Usable capital is free EUR
    // minus kReserve, floored at 0.
    if (quote == "EUR") {
        r["eur_disponible"] = r["quote_disponible"];
        r["xlm_quantite"] = r["base_quantity"];
        r["xlm_prix"] = prix;
        r["xlm_valeur_eur"] = r["base_value_quote"];
        r["total_eur"] = r["total_quote"];
        r["pnl_eur"] = r["pnl_quote"];
        r["capital_utilisable_eur"] = py_round(std::max(0.0, quote_free - kReserve), 2);
    }
    r = core::json_safe(r);
    // A record built on a stale balance map is answered but not shared.
    if (!snap.stale) cache::cache_set(ck, r, 30);
    return r;
}

Json BinanceToolkit::Impl::fee_info(const std::string& symbol) {
    const std::string ck = key("fees", symbol);
    if (Json cached = cache::cache_get(ck); cached.is_object()) return cached;

    // NaN marks a rate as unknown, so each fallback step can test it with isfinite.
    double maker = NAN, taker = NAN;
    try {
        const Json fees = client->trade_fee(symbol);
        if (fees.is_array() && !fees.empty()) {
            // tradeFee commissions are fractions, and ×100 turns them into percent; the account
            // fallback divides by 100 instead, so a value of 10 becomes 0.1.
            maker = num_field(fees[0], "makerCommission") * 100;
            taker = num_field(fees[0], "takerCommission") * 100;
        }
    } catch (const std::exception& e) {
        logger()->debug("tradeFee {} indisponible: {}", symbol, e.what());
    }
    if (!std::isfinite(maker) || !std::isfinite(taker)) {
        try {
            const Json account = client->account();
            maker = num_field(account, "makerCommission") / 100;
            taker = num_field(account, "takerCommission") / 100;
        } catch (const std::exception& e) {
            logger()->debug("Commissions du compte indisponibles: {}", e.what());
        }
    }
    // The last resort is 0.1% for both maker and taker.
    if (!std::isfinite(maker) || !std::isfinite(taker)) maker = taker = 0.1;

    // Free BNB only decides whether the discount is shown; an unknown
    // balance counts as none, and such a record is not kept.
    double bnb = 0;
    bool bnb_known = true;
    try {
        bnb = balances_cached().get("BNB");
    } catch (const std::exception& e) {
        bnb_known = false;
        logger()->debug("Solde BNB indisponible: {}", e.what());
    }

    Json r = Json::object();
    r["bnb_balance"] = py_round(bnb, 8);
    // The discount is reported only above 0.0001 BNB.
    r["bnb_discount_active"] = bnb > 0.0001;
    r["maker_rate_pct"] = py_round(maker, 4);
    r["taker_rate_pct"] = py_round(taker, 4);
    // fee_rate_pct repeats the maker rate.
    r["fee_rate_pct"] = py_round(maker, 4);
    r["account_type"] = "SPOT";
    r["fee_note"] = "Maker " + core::fixed(maker, 4) + "% / Taker " + core::fixed(taker, 4) +
                    "% (frais reels Binance)";
    // Fees are cached for 300 s, ten times longer than the market records.
    if (bnb_known) cache::cache_set(ck, r, 300);
    return r;
}

// Each public method resolves the symbol through sym before the Impl sees it.
Json BinanceToolkit::get_market_data(std::string_view symbol) {
    return impl_->market_data(impl_->sym(symbol));
}

Json BinanceToolkit::get_advanced_data(std::string_view symbol) {
    return impl_->advanced_data(impl_->sym(symbol));
}

Json BinanceToolkit::get_candles(std::string_view interval, int limit, std::string_view symbol) {
    return impl_->candles(interval, limit, impl_->sym(symbol));
}

Json BinanceToolkit::get_sentiment(std::string_view symbol) {
    return impl_->sentiment(impl_->sym(symbol));
}

Json BinanceToolkit::get_portfolio(std::string_view symbol) {
    return impl_->portfolio(impl_->sym(symbol));
}

Json BinanceToolkit::get_fee_info(std::string_view symbol) {
    return impl_->fee_info(impl_->sym(symbol));
}

// The free functions act on the shared default toolkit.
Json get_market_data(std::string_view symbol) {
    return default_toolkit()->get_market_data(symbol);
}
Json get_advanced_data(std::string_view symbol) {
    return default_toolkit()->get_advanced_data(symbol);
}
Json get_candles(std::string_view interval, int limit, std::string_view symbol) {
    return default_toolkit()->get_candles(interval, limit, symbol);
}
Json get_sentiment(std::string_view symbol) {
    return default_toolkit()->get_sentiment(symbol);
}
Json get_portfolio(std::string_view symbol) {
    return default_toolkit()->get_portfolio(symbol);
}
Json get_fee_info(std::string_view symbol) {
    return default_toolkit()->get_fee_info(symbol);
}

}  // namespace orvane::market::binance_tools
