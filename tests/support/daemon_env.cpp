/*
 * Builds the variable map a test hands to ChildProcess to run the daemon: entries with a value are
 * set or overridden, and entries holding nullopt are erased from the inherited environment, so
 * those variables are absent in the child rather than empty.
 */
#include "support/daemon_env.hpp"

#include "fakes/fake_anthropic.hpp"
#include "fakes/fake_binance.hpp"

namespace orvane::test {

ChildEnv paper_daemon_env(const std::filesystem::path& agent_dir, const FakeAnthropic& anthropic,
                          const FakeBinance& binance, const std::string& cycle_interval_s) {
    // Tests change this map before starting the process, for example to give a key a value again.
    return {{"ORVANE_AGENT_DIR", agent_dir.string()},
            {"ORVANE_TRADE_MODE", "paper"},
            {"ANTHROPIC_API_KEY", FakeAnthropic::kApiKey},
            {"ANTHROPIC_BASE_URL", anthropic.base_url()},
            {"BINANCE_API_URL", binance.base_url()},
            {"BINANCE_WS_URL", binance.ws_url()},
            {"BINANCE_API_KEY", std::nullopt},
            {"BINANCE_SECRET", std::nullopt},
            {"ORVANE_ACTIVE_PAIRS", "binance:XLMEUR"},
            {"REDIS_ENABLED", "false"},
            // Headless, like a service: never the developer's keyring.
            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
            {"DISPLAY", std::nullopt},
            {"XDG_RUNTIME_DIR", std::nullopt},
            {"ORVANE_CYCLE_INTERVAL_S", cycle_interval_s}};
}

}  // namespace orvane::test
