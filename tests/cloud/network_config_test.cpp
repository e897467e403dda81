// network_config.json as every reader sees it: absent, damaged or not a map
// reads as network mode off, with a warning for what cannot be read; the file
// itself is never changed by a read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cloud/network_config.hpp"
#include "core/logging.hpp"
#include "core/settings.hpp"
#include "support/temp_dir.hpp"

namespace orvane::cloud {
namespace {

using core::Json;

TEST(NetworkConfig, ReadsTheFileOrNetworkModeOff) {
    test::TempDir dir{"orvane-netcfg"};
    core::Settings s;
    s.agent_dir = dir.path();
    core::install_settings(s);
    EXPECT_EQ(network_config_path(), dir.path() / "cloud" / "network_config.json");

    const Json off = Json{{"enabled", false}};
    core::LogCapture logs;
    EXPECT_EQ(load_network_config(), off);
    EXPECT_FALSE(logs.contains("invalide"));

    std::filesystem::create_directories(dir / "cloud");
    struct Case {
        std::string text;
        Json expected;
        bool warned;
    };
    const std::vector<Case> cases = {
        {R"({"enabled": true, "mode": "network", "trade_mode": "paper"})",
         Json{{"enabled", true}, {"mode", "network"}, {"trade_mode", "paper"}}, false},
        {"{\"enabled\": tru", off, true},
        {"[1, 2]", off, true},
        {"", off, true},
    };
    for (const auto& c : cases) {
        logs.clear();
        dir.write("cloud/network_config.json", c.text);
        EXPECT_EQ(load_network_config(), c.expected) << c.text;
        EXPECT_EQ(logs.contains("network_config.json invalide: "), c.warned) << c.text;
        EXPECT_EQ(dir.read("cloud/network_config.json"), c.text);
    }
}

}  // namespace
}  // namespace orvane::cloud
