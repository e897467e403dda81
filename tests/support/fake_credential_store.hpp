// An in-memory credential store for keystore tests, so that nothing touches
// the machine's real keyring. The entries live in shared state the test keeps
// a handle on after handing the store itself to a backend.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "security/keystore.hpp"

namespace orvane::test {

class FakeCredentialStore final : public security::CredentialStore {
  public:
    struct State {
        std::map<std::pair<std::string, std::string>, std::string> entries;
        bool unavailable = false;  // every call fails, as with no keyring daemon
        bool forgetful = false;    // writes succeed but are never given back
    };

    explicit FakeCredentialStore(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::optional<std::string> get_password(std::string_view service,
                                            std::string_view name) override {
        fail_if_unavailable();
        if (state_->forgetful) return std::nullopt;
        auto it = state_->entries.find({std::string(service), std::string(name)});
        if (it == state_->entries.end()) return std::nullopt;
        return it->second;
    }
    void set_password(std::string_view service, std::string_view name,
                      std::string_view value) override {
        fail_if_unavailable();
        state_->entries[{std::string(service), std::string(name)}] = std::string(value);
    }
    bool delete_password(std::string_view service, std::string_view name) override {
        fail_if_unavailable();
        return state_->entries.erase({std::string(service), std::string(name)}) > 0;
    }

  private:
    void fail_if_unavailable() const {
        if (state_->unavailable) throw security::KeyStoreError("no keyring daemon");
    }
    std::shared_ptr<State> state_;
};

}  // namespace orvane::test
