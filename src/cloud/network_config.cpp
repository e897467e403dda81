/*
 * Locates and reads the network-mode JSON map under the agent directory. Any read or parse problem
 * becomes a logged warning and the fallback {"enabled": false}.
 */
#include "cloud/network_config.hpp"

#include <exception>
#include <stdexcept>

#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/settings.hpp"

namespace orvane::cloud {

namespace {

auto log() { return core::get_logger("xlm.signals"); }

core::Json disabled() {
    core::Json c = core::Json::object();
    c["enabled"] = false;
    return c;
}

}  // namespace

std::filesystem::path network_config_path() {
    return core::settings().agent_dir / "cloud" / "network_config.json";
}

core::Json load_network_config() {
    try {
        const auto text = core::read_text(network_config_path());
        // A missing file returns the fallback without a warning.
        if (!text) return disabled();
        auto parsed = core::parse_tolerant(*text);
        // Both problems are thrown so the single catch below logs them in one message format.
        if (!parsed) throw std::runtime_error("JSON illisible");
        if (!parsed->is_object()) throw std::runtime_error("le document n'est pas un objet JSON");
        return std::move(*parsed);
    } catch (const std::exception& e) {
        log()->warn("network_config.json invalide: {}", e.what());
        return disabled();
    }
}

}  // namespace orvane::cloud
