#include "security/keystore.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sodium.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/process.hpp"
#include "core/settings.hpp"
#include "support/fake_credential_store.hpp"
#include "support/temp_dir.hpp"

namespace orvane::security {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr const char* kDecryptFailure = "keystore.enc présent mais déchiffrement/parse échoué (";

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The file layout written independently of the code under test: salt |
// nonce | MAC | ciphertext under Argon2id-interactive.
std::string seal(const std::string& passphrase, const std::string& plaintext) {
    unsigned char salt[16], nonce[24], key[32];
    randombytes_buf(salt, sizeof salt);
    randombytes_buf(nonce, sizeof nonce);
    EXPECT_EQ(
        crypto_pwhash(key, sizeof key, passphrase.data(), passphrase.size(), salt,
                      crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE,
                      crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13),
        0);
    std::string boxed(16 + plaintext.size(), '\0');
    crypto_secretbox_easy(reinterpret_cast<unsigned char*>(boxed.data()),
                          reinterpret_cast<const unsigned char*>(plaintext.data()),
                          plaintext.size(), nonce, key);
    return std::string(reinterpret_cast<char*>(salt), 16) +
           std::string(reinterpret_cast<char*>(nonce), 24) + boxed;
}

class KeystoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        core::Settings s;
        s.agent_dir = dir_.path();
        core::install_settings(s);
    }
    // The default keystore must not keep factories that point into this fixture.
    void TearDown() override { install_backend_factories(os_backend_factories()); }

    std::unique_ptr<LibsodiumBackend> file_backend(const std::string& passphrase = "pass-A") {
        return std::make_unique<LibsodiumBackend>(file_, passphrase);
    }
    std::string file_bytes() const { return *core::read_text(file_); }

    std::unique_ptr<KeyringBackend> keyring_backend() {
        return std::make_unique<KeyringBackend>(
            std::make_unique<test::FakeCredentialStore>(keyring_state_));
    }
    std::optional<std::string> in_keyring(const std::string& name) const {
        auto it = keyring_state_->entries.find({"orvane-agent", name});
        if (it == keyring_state_->entries.end()) return std::nullopt;
        return it->second;
    }
    // The façade's factories over the fake keyring and the temp directory.
    // Like the real one, an absent keyring fails at creation.
    BackendFactories fake_factories() {
        BackendFactories f;
        f.keyring = [this]() -> std::unique_ptr<Backend> {
            if (keyring_state_->unavailable) throw KeyStoreError("no keyring daemon");
            return keyring_backend();
        };
        f.libsodium = [] {
            return std::make_unique<LibsodiumBackend>(
                default_keystore_path(), core::env_or("ORVANE_KEYSTORE_PASSPHRASE", ""));
        };
        return f;
    }

    test::TempDir dir_{"orvane-keystore"};
    fs::path file_ = dir_.path() / "security" / "keystore.enc";
    std::shared_ptr<test::FakeCredentialStore::State> keyring_state_ =
        std::make_shared<test::FakeCredentialStore::State>();
    core::LogCapture logs_;
};

// ---- Encrypted file --------------------------------------------------------------

TEST_F(KeystoreTest, FileRoundTripsInTheDocumentedLayout) {
    auto backend = file_backend();
    backend->set("BINANCE_SECRET", "s3cr3t-é");
    backend->set("BINANCE_API_KEY", "key-1");
    backend->set("BINANCE_SECRET", "s3cr3t-2");
    EXPECT_EQ(backend->get("BINANCE_SECRET"), "s3cr3t-2");
    EXPECT_EQ(backend->get("MISSING"), std::nullopt);
    EXPECT_THAT(backend->list_keys(), ElementsAre("BINANCE_API_KEY", "BINANCE_SECRET"));
    EXPECT_EQ(mode_of(file_), 0600u);
    EXPECT_EQ(mode_of(file_.parent_path()), 0700u);

    // 16 salt + 24 nonce + 16 MAC + the JSON text, as Python writes it.
    const std::string plain = R"({"BINANCE_SECRET": "s3cr3t-2", "BINANCE_API_KEY": "key-1"})";
    EXPECT_EQ(file_bytes().size(), 56 + plain.size());

    EXPECT_TRUE(backend->remove("BINANCE_API_KEY"));
    EXPECT_FALSE(backend->remove("BINANCE_API_KEY"));
    EXPECT_THAT(backend->list_keys(), ElementsAre("BINANCE_SECRET"));
}

TEST_F(KeystoreTest, EveryWriteTakesAFreshSaltAndNonce) {
    auto backend = file_backend();
    backend->set("A", "1");
    const std::string first = file_bytes();
    backend->set("A", "1");
    const std::string second = file_bytes();
    EXPECT_NE(first.substr(0, 16), second.substr(0, 16));
    EXPECT_NE(first.substr(16, 24), second.substr(16, 24));
    EXPECT_EQ(backend->get("A"), "1");
}

TEST_F(KeystoreTest, OpensFilesSealedElsewhereAndRefusesBadContent) {
    fs::create_directories(file_.parent_path());
    core::atomic_write(file_, seal("pass-A", R"({"K": "v", "N": 5})"));
    auto backend = file_backend();
    EXPECT_EQ(backend->get("K"), "v");
    EXPECT_EQ(backend->get("N"), "5");

    // Readable ciphertext that is not a store: the plaintext (which may hold
    // secrets) must stay out of the messages.
    for (const std::string plaintext : {R"({"K": "leaky-secret")", R"(["leaky-secret"])"}) {
        const std::string sealed = seal("pass-A", plaintext);
        core::atomic_write(file_, sealed);
        logs_.clear();
        EXPECT_EQ(backend->get("K"), std::nullopt);
        EXPECT_TRUE(logs_.contains("keystore.get(K) : keystore.enc présent"));
        try {
            backend->set("K", "new");
            ADD_FAILURE() << "wrote over " << plaintext;
        } catch (const KeyStoreDecryptError& e) {
            EXPECT_THAT(e.what(), StartsWith(kDecryptFailure));
            EXPECT_THAT(e.what(), Not(HasSubstr("leaky")));
        }
        for (const auto& record : logs_.records())
            EXPECT_THAT(record.message, Not(HasSubstr("leaky")));
        EXPECT_EQ(file_bytes(), sealed);
    }
}

TEST_F(KeystoreTest, WrongPassphraseNeverTurnsIntoAnEmptyStore) {
    file_backend("pass-A")->set("BINANCE_SECRET", "s3cr3t");
    const std::string before = file_bytes();

    auto wrong = file_backend("pass-B");
    EXPECT_EQ(wrong->get("BINANCE_SECRET"), std::nullopt);
    EXPECT_TRUE(logs_.contains("keystore.get(BINANCE_SECRET) : " + std::string(kDecryptFailure)));
    EXPECT_THAT(wrong->list_keys(), IsEmpty());
    EXPECT_TRUE(logs_.contains("keystore.list_keys : " + std::string(kDecryptFailure)));

    try {
        wrong->set("OTHER", "x");
        ADD_FAILURE() << "set went through";
    } catch (const KeyStoreDecryptError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "keystore.enc présent mais déchiffrement/parse échoué (authentification "
                  "échouée). Passphrase erronée ou fichier corrompu — écritures bloquées pour "
                  "éviter d'écraser les clés existantes.");
    }
    EXPECT_THROW(wrong->remove("BINANCE_SECRET"), KeyStoreDecryptError);
    EXPECT_EQ(file_bytes(), before);
    EXPECT_EQ(file_backend("pass-A")->get("BINANCE_SECRET"), "s3cr3t");
}

// A short file once counted as an empty store and the next set() replaced
// it: whatever it was cut from was lost for good.
TEST_F(KeystoreTest, OnlyAMissingFileIsAnEmptyStore) {
    fs::create_directories(file_.parent_path());
    for (const std::size_t size : {0u, 10u, 16u, 17u, 55u}) {
        const std::string damaged(size, 'x');
        core::atomic_write(file_, damaged);
        auto backend = file_backend();
        EXPECT_THAT(backend->list_keys(), IsEmpty()) << size;
        EXPECT_EQ(backend->get("A"), std::nullopt) << size;
        EXPECT_THROW(backend->set("A", "1"), KeyStoreDecryptError) << size;
        EXPECT_THROW(backend->remove("A"), KeyStoreDecryptError) << size;
        EXPECT_EQ(file_bytes(), damaged) << size;
    }
    fs::remove(file_);
    file_backend()->set("A", "1");
    EXPECT_EQ(file_backend()->get("A"), "1");
    EXPECT_GT(file_bytes().size(), 56u);
}

TEST_F(KeystoreTest, ConcurrentWritersDoNotLoseEachOthersChanges) {
    auto writer = [this](const std::string& prefix) {
        auto backend = file_backend();
        for (int i = 0; i < 2; ++i)
            backend->set(prefix + std::to_string(i), "v");
    };
    std::thread a(writer, "A"), b(writer, "B");
    a.join();
    b.join();
    EXPECT_THAT(file_backend()->list_keys(), ElementsAre("A0", "A1", "B0", "B1"));
}

TEST_F(KeystoreTest, RefusesWhatCannotComeBackUnchanged) {
    std::vector<std::unique_ptr<Backend>> backends;
    backends.push_back(file_backend());
    backends.push_back(keyring_backend());
    for (auto& backend : backends) {
        EXPECT_THROW(backend->set("A", std::string("\xff\xfe", 2)), KeyStoreError)
            << backend->name();
        EXPECT_THROW(backend->set("", "v"), KeyStoreError) << backend->name();
    }
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_THAT(keyring_state_->entries, IsEmpty());
}

TEST_F(KeystoreTest, FileBackendNeedsAPassphrase) {
    try {
        file_backend("");
        ADD_FAILURE();
    } catch (const KeyStoreError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "ORVANE_KEYSTORE_PASSPHRASE env var manquante (requise pour le backend "
                  "libsodium)");
    }
}

// ---- Credential store -------------------------------------------------------------

TEST_F(KeystoreTest, KeyringKeepsASortedIndex) {
    auto backend = keyring_backend();
    backend->set("ZETA", "z");
    backend->set("ALPHA", "a");
    backend->set("ALPHA", "a2");
    EXPECT_EQ(in_keyring("_orvane_index"), R"(["ALPHA", "ZETA"])");
    EXPECT_EQ(backend->get("ALPHA"), "a2");
    EXPECT_EQ(backend->get("_orvane_index"), std::nullopt);
    EXPECT_THAT(backend->list_keys(), ElementsAre("ALPHA", "ZETA"));

    EXPECT_TRUE(backend->remove("ZETA"));
    EXPECT_FALSE(backend->remove("ZETA"));
    EXPECT_FALSE(backend->remove("_orvane_index"));
    EXPECT_EQ(in_keyring("_orvane_index"), R"(["ALPHA"])");
    EXPECT_EQ(in_keyring("ZETA"), std::nullopt);

    // A damaged index is rebuilt rather than blocking writes.
    keyring_state_->entries[{"orvane-agent", "_orvane_index"}] = "not json";
    backend->set("BETA", "b");
    EXPECT_THAT(backend->list_keys(), ElementsAre("BETA"));
}

TEST_F(KeystoreTest, KeyringFailures) {
    auto backend = keyring_backend();
    try {
        backend->set("_private", "x");
        ADD_FAILURE();
    } catch (const KeyStoreError& e) {
        EXPECT_EQ(std::string(e.what()), "Préfixe '_' réservé (key=_private)");
    }

    backend->set("A", "1");
    keyring_state_->unavailable = true;
    EXPECT_EQ(backend->get("A"), std::nullopt);
    EXPECT_TRUE(logs_.contains("keyring.get(A) : no keyring daemon"));
    try {
        backend->set("B", "2");
        ADD_FAILURE();
    } catch (const KeyStoreError& e) {
        EXPECT_EQ(std::string(e.what()), "keyring.set(B) : no keyring daemon");
    }
    EXPECT_FALSE(backend->remove("A"));
    EXPECT_THAT(backend->list_keys(), IsEmpty());
}

// ---- Choosing the backend -----------------------------------------------------------

TEST_F(KeystoreTest, AutoPrefersAWorkingKeyringAndLeavesNoProbeBehind) {
    auto backend = choose_backend("auto", fake_factories());
    EXPECT_EQ(backend->name(), "keyring");
    EXPECT_EQ(in_keyring("orvane-health-check"), std::nullopt);
    EXPECT_EQ(in_keyring("_orvane_index"), "[]");
}

TEST_F(KeystoreTest, BackendChoice) {
    struct Case {
        std::string mode;
        bool keyring_works;
        bool forgetful;
        std::optional<std::string> passphrase;
        std::string want;  // a backend name, or the start of the error
    };
    const std::string no_pass =
        "ORVANE_KEYSTORE_PASSPHRASE env var manquante (requise pour le backend libsodium)";
    const std::vector<Case> cases = {
        {"AUTO", true, false, std::nullopt, "keyring"},
        {"something else", true, false, std::nullopt, "keyring"},
        {"auto", true, true, "p", "libsodium"},
        {"auto", false, false, "p", "libsodium"},
        {"Keyring", true, true, "p", "keyring"},  // forced: no probe
        {"LIBSODIUM", true, false, "p", "libsodium"},
        {"auto", false, false, std::nullopt,
         "Aucun backend dispo : keyring=no keyring daemon, libsodium=" + no_pass},
        {"auto", true, true, std::nullopt,
         "Aucun backend dispo : keyring=keyring roundtrip failed, libsodium=" + no_pass},
        {"libsodium", true, false, std::nullopt, no_pass},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + (c.keyring_works ? " keyring" : " no keyring") +
                     (c.forgetful ? " forgetful" : "") + (c.passphrase ? " pass" : ""));
        keyring_state_->unavailable = !c.keyring_works;
        keyring_state_->forgetful = c.forgetful;
        test::ScopedEnv pass("ORVANE_KEYSTORE_PASSPHRASE", c.passphrase);
        logs_.clear();
        try {
            EXPECT_EQ(choose_backend(c.mode, fake_factories())->name(), c.want);
        } catch (const NoBackendAvailableError& e) {
            EXPECT_EQ(std::string(e.what()), c.want);
            EXPECT_EQ(c.mode, "auto");
        } catch (const KeyStoreError& e) {
            EXPECT_EQ(std::string(e.what()), c.want);
            EXPECT_EQ(c.mode, "libsodium");
        }
        if (c.mode == "auto" && c.want != "keyring") {
            EXPECT_TRUE(logs_.contains("Backend keyring indisponible (")) << c.want;
            EXPECT_TRUE(logs_.contains("), fallback libsodium"));
        }
    }
}

TEST_F(KeystoreTest, AvailableBackends) {
    test::ScopedEnv pass("ORVANE_KEYSTORE_PASSPHRASE", "p");
    EXPECT_THAT(available_backends(fake_factories()), ElementsAre("keyring", "libsodium"));
    test::ScopedEnv no_pass("ORVANE_KEYSTORE_PASSPHRASE", std::nullopt);
    EXPECT_THAT(available_backends(fake_factories()), ElementsAre("keyring"));
    keyring_state_->unavailable = true;
    EXPECT_THAT(available_backends(fake_factories()), IsEmpty());
}

// ---- Default keystore and credentials -------------------------------------------------

TEST_F(KeystoreTest, CredentialsComeFromTheKeystoreThenTheEnvironment) {
    test::ScopedEnv mode("ORVANE_KEYSTORE_BACKEND", "auto");
    test::ScopedEnv no_pass("ORVANE_KEYSTORE_PASSPHRASE", std::nullopt);
    test::ScopedEnv from_env("ORVANE_TEST_CRED", "env-value");
    test::ScopedEnv unset("ORVANE_TEST_UNSET", std::nullopt);
    keyring_state_->unavailable = true;
    install_backend_factories(fake_factories());

    // Nothing usable: the environment still serves.
    EXPECT_THROW(get_default_keystore(), NoBackendAvailableError);
    EXPECT_EQ(get_credential("ORVANE_TEST_CRED"), "env-value");
    EXPECT_EQ(get_credential("ORVANE_TEST_UNSET"), std::nullopt);
    EXPECT_THROW(list_secrets(), NoBackendAvailableError);

    // The failed creation is retried at the next call.
    keyring_state_->unavailable = false;
    EXPECT_EQ(get_default_keystore().backend_name(), "keyring");
    set_secret("ORVANE_TEST_CRED", "stored");
    EXPECT_EQ(get_credential("ORVANE_TEST_CRED"), "stored");
    set_secret("ORVANE_TEST_CRED", "");  // an empty stored value does not hide the environment
    EXPECT_EQ(get_credential("ORVANE_TEST_CRED"), "env-value");
    EXPECT_TRUE(delete_secret("ORVANE_TEST_CRED"));
    EXPECT_EQ(get_secret("ORVANE_TEST_CRED"), std::nullopt);

    // Other failures are the caller's.
    test::ScopedEnv forced("ORVANE_KEYSTORE_BACKEND", "libsodium");
    install_backend_factories(fake_factories());
    EXPECT_THROW(get_credential("ORVANE_TEST_CRED"), KeyStoreError);
}

// ---- Migration --------------------------------------------------------------------------

TEST_F(KeystoreTest, MigrationCopiesWhatIsMissingAndNeverOverwrites) {
    test::ScopedEnv a("ORVANE_MIG_A", "value-a");
    test::ScopedEnv b("ORVANE_MIG_B", "env-b");
    test::ScopedEnv c("ORVANE_MIG_C", std::nullopt);
    test::ScopedEnv d("ORVANE_MIG_D", "");
    const std::vector<std::string> names = {"ORVANE_MIG_A", "ORVANE_MIG_B", "ORVANE_MIG_C",
                                            "ORVANE_MIG_D"};
    KeyStore keystore(keyring_backend());
    keystore.set("ORVANE_MIG_B", "stored-b");

    const MigrationSummary dry = migrate_env_to_keystore(names, true, &keystore);
    EXPECT_THAT(dry.migrated, ElementsAre("ORVANE_MIG_A (dry-run)"));
    EXPECT_EQ(keystore.get("ORVANE_MIG_A"), std::nullopt);

    const MigrationSummary s = migrate_env_to_keystore(names, false, &keystore);
    EXPECT_THAT(s.migrated, ElementsAre("ORVANE_MIG_A"));
    EXPECT_THAT(s.already_in_keystore, ElementsAre("ORVANE_MIG_B"));
    EXPECT_THAT(s.env_absent, ElementsAre("ORVANE_MIG_C", "ORVANE_MIG_D"));
    EXPECT_THAT(s.errors, IsEmpty());
    EXPECT_EQ(keystore.get("ORVANE_MIG_A"), "value-a");
    EXPECT_EQ(keystore.get("ORVANE_MIG_B"), "stored-b");
    EXPECT_EQ(core::env("ORVANE_MIG_A"), "value-a");  // the environment is left alone
    EXPECT_TRUE(logs_.contains("Migration env → keystore : ORVANE_MIG_A (backend=keyring)"));
    for (const auto& record : logs_.records())
        EXPECT_THAT(record.message, Not(HasSubstr("value-a")));
}

TEST_F(KeystoreTest, MigrationReportsFailuresPerName) {
    file_backend("pass-A")->set("OTHER", "x");
    test::ScopedEnv a("ORVANE_MIG_A", "value-a");
    KeyStore keystore(file_backend("pass-B"));
    const MigrationSummary s = migrate_env_to_keystore({"ORVANE_MIG_A"}, false, &keystore);
    EXPECT_THAT(s.migrated, IsEmpty());
    ASSERT_EQ(s.errors.size(), 1u);
    EXPECT_THAT(s.errors[0], StartsWith(std::string("ORVANE_MIG_A: ") + kDecryptFailure));
    EXPECT_TRUE(logs_.contains("Migration ORVANE_MIG_A échouée: " + std::string(kDecryptFailure)));
}

TEST_F(KeystoreTest, MigratedSecretsStayOutOfChildEnvironments) {
    // Innocent-looking names the child filter would otherwise pass on.
    test::ScopedEnv secret("ORVANE_MIG_PLAIN", "hidden");
    test::ScopedEnv ordinary("ORVANE_MIG_ORDINARY", "visible");
    KeyStore keystore(keyring_backend());
    migrate_env_to_keystore({"ORVANE_MIG_PLAIN"}, false, &keystore);

    core::ProcessOptions env;
    env.argv = {"env"};
    env.timeout = 10s;
    const std::string out = core::run_process(env).stdout_text;
    EXPECT_THAT(out, HasSubstr("ORVANE_MIG_ORDINARY=visible"));
    EXPECT_THAT(out, Not(HasSubstr("ORVANE_MIG_PLAIN")));
}

TEST_F(KeystoreTest, StartUpMigrationLine) {
    test::ScopedEnv mode("ORVANE_KEYSTORE_BACKEND", "auto");
    test::ScopedEnv no_pass("ORVANE_KEYSTORE_PASSPHRASE", std::nullopt);
    test::ScopedEnv key("BINANCE_API_KEY", "k");
    test::ScopedEnv secret("BINANCE_SECRET", "s");
    std::vector<std::unique_ptr<test::ScopedEnv>> unset;
    for (const char* name :
         {"COINBASE_API_KEY_NAME", "COINBASE_API_PRIVATE_KEY", "COINBASE_API_KEY_FILE"})
        unset.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));
    install_backend_factories(fake_factories());

    std::ostringstream first, second;
    migrate_secrets_at_startup(first);
    EXPECT_EQ(first.str(),
              "[Security] Migrated 2 keys to OS keystore: ['BINANCE_API_KEY', 'BINANCE_SECRET']\n");
    migrate_secrets_at_startup(second);  // all there already: nothing to say
    EXPECT_EQ(second.str(), "");

    keyring_state_->unavailable = true;
    install_backend_factories(fake_factories());
    std::ostringstream skipped;
    migrate_secrets_at_startup(skipped);
    EXPECT_EQ(skipped.str(),
              "[Security] Keystore migration skipped: Aucun backend dispo : keyring=no keyring "
              "daemon, libsodium=ORVANE_KEYSTORE_PASSPHRASE env var manquante (requise pour le "
              "backend libsodium)\n");
}

}  // namespace
}  // namespace orvane::security
