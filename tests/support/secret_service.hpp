// A private D-Bus session bus with a GNOME Keyring daemon on it (its login
// keyring created and unlocked), for the tests that check the keystore
// against a real Secret Service. Nothing of the user's own session is used.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace orvane::test {

class SecretServiceSession {
  public:
    // Starts the bus and the daemon and waits until the default collection
    // answers. Gives nullptr, with the reason in `why_not`, when the programs
    // are missing or the service does not come up (the caller skips).
    static std::unique_ptr<SecretServiceSession> start(std::string& why_not);
    ~SecretServiceSession();  // stops the daemon, then the bus

    // For DBUS_SESSION_BUS_ADDRESS.
    const std::string& bus_address() const { return address_; }

  private:
    SecretServiceSession() = default;
    TempDir dir_{"orvane-secrets"};
    std::string address_;
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> keyring_;
};

}  // namespace orvane::test
