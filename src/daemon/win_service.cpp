#include "daemon/win_service.hpp"

#include <ostream>

namespace orvane::daemon {

bool service_support_available() {
    return false;
}

int handle_service_command(const std::vector<std::string>& /*argv*/, std::ostream& out) {
    out << "Support des services Windows indisponible (Windows uniquement). "
           "Sous Linux, utilisez l'unite systemd fournie dans packaging/ ou 'orvane run'.\n";
    return 1;
}

}  // namespace orvane::daemon
