// The environment of the real daemon run in paper mode against the fakes,
// shared by the tests that start it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace orvane::test {

class FakeAnthropic;
class FakeBinance;

using ChildEnv = std::map<std::string, std::optional<std::string>>;

// Paper mode in `agent_dir`, the fake model and FakeBinance (REST and
// streams), no exchange keys, one pair (binance:XLMEUR), no Redis, headless
// like a service (never the developer's keyring), and a cycle every
// `cycle_interval_s` seconds. Tests add or override their own variables.
ChildEnv paper_daemon_env(const std::filesystem::path& agent_dir, const FakeAnthropic& anthropic,
                          const FakeBinance& binance, const std::string& cycle_interval_s);

}  // namespace orvane::test
