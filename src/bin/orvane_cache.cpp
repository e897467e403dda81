// orvane-cache: self-test of the Redis cache with the agent's settings.
#include <iostream>

#include "cache/cache.hpp"
#include "core/settings.hpp"

int main() {
    // REDIS_URL and REDIS_ENABLED may come from the agent directory's .env,
    // as they do for the daemon.
    try {
        orvane::core::load_dotenv(orvane::core::resolve_agent_dir() / ".env");
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
    }
    return orvane::cache::cache_cli(std::cout);
}
