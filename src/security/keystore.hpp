// Named secrets (exchange API keys and the like) kept out of `.env`: in the
// operating system's credential store (the Secret Service on Linux) or, where
// none is usable (containers, headless machines), in `security/keystore.enc`
// in the agent directory, encrypted with libsodium's secret box under an
// Argon2id key derived from ORVANE_KEYSTORE_PASSPHRASE.
//
// keystore.enc is salt (16) | nonce (24) | Poly1305 MAC (16) | XSalsa20 text
// of a JSON object name -> value; the key is crypto_pwhash Argon2id 1.3 with
// the interactive limits. Any libsodium binding opens it with the passphrase.
//
// Neither values nor decrypted text ever appear in an error or a log line.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::security {

// Every secret is filed in the credential store under this service name.
inline constexpr std::string_view KEYRING_SERVICE = "orvane-agent";
// The credential store cannot enumerate: this entry holds the sorted JSON
// array of the names stored.
inline constexpr std::string_view KEYRING_INDEX_ENTRY = "_orvane_index";
// Written and removed again when "auto" probes the credential store.
inline constexpr std::string_view HEALTH_CHECK_ENTRY = "orvane-health-check";
inline constexpr std::string_view DEFAULT_KEYSTORE_FILE = "keystore.enc";

// What start-up moves from the environment into the keystore, in this order.
inline constexpr std::array<std::string_view, 5> EXCHANGE_SECRET_NAMES = {
    "BINANCE_API_KEY", "BINANCE_SECRET", "COINBASE_API_KEY_NAME", "COINBASE_API_PRIVATE_KEY",
    "COINBASE_API_KEY_FILE"};

class KeyStoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
// Neither backend can be used here.
class NoBackendAvailableError : public KeyStoreError {
  public:
    using KeyStoreError::KeyStoreError;
};
// keystore.enc exists but does not open (wrong passphrase, damaged file):
// writes are refused so that the secrets in it are never overwritten.
class KeyStoreDecryptError : public KeyStoreError {
  public:
    using KeyStoreError::KeyStoreError;
};

// ---- Operating-system credential store --------------------------------------

// One service -> name -> secret map of the platform's credential store.
// Failures throw KeyStoreError with the store's own description.
class CredentialStore {
  public:
    virtual ~CredentialStore() = default;
    virtual std::optional<std::string> get_password(std::string_view service,
                                                    std::string_view name) = 0;
    virtual void set_password(std::string_view service, std::string_view name,
                              std::string_view value) = 0;
    // False when there was no such entry.
    virtual bool delete_password(std::string_view service, std::string_view name) = 0;
};

// The Secret Service of the session bus (GNOME Keyring, KWallet, KeePassXC),
// storing into its default collection. Throws KeyStoreError when there is no
// session bus or no Secret Service on it.
std::unique_ptr<CredentialStore> make_os_credential_store();

// ---- Backends ------------------------------------------------------------------

class Backend {
  public:
    virtual ~Backend() = default;
    // "keyring" or "libsodium".
    virtual std::string_view name() const = 0;
    virtual std::optional<std::string> get(std::string_view name) = 0;
    virtual void set(std::string_view name, std::string_view value) = 0;
    // False when the name was not stored (or, on the credential store, when
    // the removal failed).
    virtual bool remove(std::string_view name) = 0;
    virtual std::vector<std::string> list_keys() = 0;
};

// Secrets in the credential store, with the index entry standing in for the
// enumeration the store lacks. Names starting with "_" are reserved.
class KeyringBackend final : public Backend {
  public:
    // `lock_file`, when given, also serialises index updates with other
    // processes (orvane-keys beside a running daemon).
    explicit KeyringBackend(std::unique_ptr<CredentialStore> store,
                            std::filesystem::path lock_file = {});
    std::string_view name() const override { return "keyring"; }
    std::optional<std::string> get(std::string_view name) override;
    void set(std::string_view name, std::string_view value) override;
    bool remove(std::string_view name) override;
    std::vector<std::string> list_keys() override;

  private:
    std::vector<std::string> read_index();
    std::unique_ptr<CredentialStore> store_;
    std::filesystem::path lock_file_;
    std::mutex mutex_;
};

// Secrets in the encrypted file. Every operation re-reads the file (one
// Argon2id derivation, about 64 MiB for a fraction of a second); writes
// re-encrypt under a fresh salt and nonce, replace the file atomically (0600
// from the start) and hold an exclusive lock on "<file>.lock" from the read
// to the rename, so two writers never drop each other's change.
class LibsodiumBackend final : public Backend {
  public:
    // Throws KeyStoreError for an empty passphrase.
    LibsodiumBackend(std::filesystem::path file, std::string passphrase);
    ~LibsodiumBackend() override;
    LibsodiumBackend(const LibsodiumBackend&) = delete;
    LibsodiumBackend& operator=(const LibsodiumBackend&) = delete;

    std::string_view name() const override { return "libsodium"; }
    std::optional<std::string> get(std::string_view name) override;
    // Throws KeyStoreDecryptError, writing nothing, when the file does not open.
    void set(std::string_view name, std::string_view value) override;
    bool remove(std::string_view name) override;
    std::vector<std::string> list_keys() override;

    const std::filesystem::path& file() const { return file_; }

  private:
    std::filesystem::path file_;
    std::string passphrase_;
};

// <agent dir>/security/keystore.enc (the agent directory of core::settings()).
std::filesystem::path default_keystore_path();

// How the façade gets each backend; tests swap in fakes so that nothing
// touches the machine's real credential store.
struct BackendFactories {
    std::function<std::unique_ptr<Backend>()> keyring;
    std::function<std::unique_ptr<Backend>()> libsodium;
};
// The Secret Service, and keystore.enc in the agent directory under
// ORVANE_KEYSTORE_PASSPHRASE.
BackendFactories os_backend_factories();

// "keyring", "libsodium" or "auto" (case-insensitive; anything else is
// "auto"). "auto" writes, reads back and removes the health-check entry in
// the credential store and falls back to the file when that fails. Throws
// the creation failure of a forced backend, NoBackendAvailableError when
// "auto" finds neither.
std::unique_ptr<Backend> choose_backend(std::string_view mode, const BackendFactories& factories);

// ---- Façade --------------------------------------------------------------------

class KeyStore {
  public:
    // choose_backend(ORVANE_KEYSTORE_BACKEND, factories).
    explicit KeyStore(const BackendFactories& factories = os_backend_factories());
    explicit KeyStore(std::unique_ptr<Backend> backend);

    std::string_view backend_name() const { return backend_->name(); }
    std::optional<std::string> get(std::string_view name) { return backend_->get(name); }
    void set(std::string_view name, std::string_view value) { backend_->set(name, value); }
    bool remove(std::string_view name) { return backend_->remove(name); }
    std::vector<std::string> list_keys() { return backend_->list_keys(); }

  private:
    std::unique_ptr<Backend> backend_;
};

// The process-wide keystore, created on first use; a failed creation is tried
// again at the next call. Thread-safe.
KeyStore& get_default_keystore();
// Replaces the factories of the default keystore and forgets the keystore
// (tests). Not to be called while another thread uses it.
void install_backend_factories(BackendFactories factories);

// "keyring" when the credential store can be reached, "libsodium" when the
// passphrase is set.
std::vector<std::string> available_backends(
    const BackendFactories& factories = os_backend_factories());

// The default keystore's operations.
std::optional<std::string> get_secret(std::string_view name);
void set_secret(std::string_view name, std::string_view value);
bool delete_secret(std::string_view name);
std::vector<std::string> list_secrets();

// ---- Migration from the environment ----------------------------------------------

struct MigrationSummary {
    std::vector<std::string> migrated;
    std::vector<std::string> already_in_keystore;
    std::vector<std::string> env_absent;
    std::vector<std::string> errors;
};

// Copies each set, non-empty environment variable into the keystore unless it
// already holds a value (never overwritten, even when different). The
// environment is left as it is, but every name is withheld from the
// environment of the programs the agent starts. `keystore` null: the default
// keystore, whose creation failure reaches the caller.
MigrationSummary migrate_env_to_keystore(const std::vector<std::string>& names,
                                         bool dry_run = false, KeyStore* keystore = nullptr);

// Start-up: migrates EXCHANGE_SECRET_NAMES into the default keystore and
// writes to `out` "[Security] Migrated {count} keys to OS keystore: [...]"
// when something moved, or "[Security] Keystore migration skipped: {error}"
// when the keystore could not be used. Never throws: start-up goes on.
void migrate_secrets_at_startup(std::ostream& out);

// The keystore's value when it is non-empty, else the environment variable
// (nullopt when unset). With no usable backend at all the environment serves.
std::optional<std::string> get_credential(std::string_view name);

// ---- orvane-keys -------------------------------------------------------------

// The user's command line over the keystore: list, set NAME (value from
// `in`, never from the arguments), delete NAME, migrate [--dry-run]
// [NAME...], backend. `args` excludes the program name. Gives the exit
// status.
int keys_cli(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
             std::ostream& err);

}  // namespace orvane::security
