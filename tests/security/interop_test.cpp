// The keystore against things it does not control: another libsodium binding
// reading and writing keystore.enc, and a real Secret Service.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/settings.hpp"
#include "security/keystore.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"

namespace orvane::security {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// PyNaCl, as Debian ships it: "read" prints the decrypted store, "write"
// seals the JSON given on stdin the way a Python keystore would.
constexpr const char* kPyNaclScript = R"py(
import json, os, sys
from nacl import pwhash, secret
path, pw = os.environ["KEYSTORE_FILE"], os.environ["KEYSTORE_PASS"].encode()
def key(salt):
    return pwhash.argon2id.kdf(secret.SecretBox.KEY_SIZE, pw, salt,
                               opslimit=pwhash.argon2id.OPSLIMIT_INTERACTIVE,
                               memlimit=pwhash.argon2id.MEMLIMIT_INTERACTIVE)
if sys.argv[1] == "read":
    data = open(path, "rb").read()
    sys.stdout.buffer.write(secret.SecretBox(key(data[:16])).decrypt(data[16:]))
else:
    salt = os.urandom(16)
    text = json.dumps(json.loads(sys.stdin.read()), ensure_ascii=False).encode()
    open(path, "wb").write(salt + secret.SecretBox(key(salt)).encrypt(text))
)py";

// Each run starts a fresh interpreter on the script, against the given keystore file and
// passphrase.
class PyNacl {
  public:
    PyNacl(fs::path file, std::string passphrase)
        : file_(std::move(file)), passphrase_(std::move(passphrase)) {}

    // Lets the test skip rather than fail where python3 or PyNaCl is missing; the probe only
    // imports the two modules the script uses.
    static bool available() {
        if (!fs::exists("/usr/bin/python3")) return false;
        core::ProcessOptions probe;
        probe.argv = {"/usr/bin/python3", "-c", "import nacl.pwhash, nacl.secret"};
        probe.timeout = 30s;
        return core::run_process(probe).exit_code == 0;
    }

    // The path and the passphrase reach the script only through KEYSTORE_FILE and KEYSTORE_PASS;
    // "write" reads its JSON from stdin.
    core::ProcessResult run(const std::string& mode, std::optional<std::string> input = {}) const {
        core::ProcessOptions p;
        p.argv = {"/usr/bin/python3", "-c", kPyNaclScript, mode};
        p.env = core::EnvMode::Explicit;
        p.extra_env = {{"KEYSTORE_FILE", file_.string()}, {"KEYSTORE_PASS", passphrase_}};
        p.stdin_text = std::move(input);
        p.timeout = 60s;
        return core::run_process(p);
    }

  private:
    fs::path file_;
    std::string passphrase_;
};

TEST(KeystoreInterop, AnotherLibsodiumBindingReadsAndWritesTheSameFile) {
    if (!PyNacl::available()) GTEST_SKIP() << "/usr/bin/python3 with PyNaCl (python3-nacl) absent";
    test::TempDir dir("orvane-interop");
    // The security subdirectory is not created here, so the first set has to create it.
    const fs::path file = dir / "security" / "keystore.enc";
    // A non-ASCII passphrase checks that both sides derive the key from the same UTF-8 bytes.
    const PyNacl python(file, "pässphrase");

    LibsodiumBackend ours(file, "pässphrase");
    // Values with accents, a newline and quotes exercise the JSON escaping in both directions.
    ours.set("BINANCE_SECRET", "s3cr3t-é");
    ours.set("BINANCE_API_KEY", "key\n\"quoted\"");
    const auto read = python.run("read");
    ASSERT_EQ(read.exit_code, 0) << read.stderr_text;
    EXPECT_EQ(core::Json::parse(read.stdout_text),
              core::Json({{"BINANCE_SECRET", "s3cr3t-é"}, {"BINANCE_API_KEY", "key\n\"quoted\""}}));

    // The Python write replaces the whole store, so BINANCE_API_KEY is gone and BINANCE_SECRET now
    // holds "py"; the keys are listed in sorted order, not in the order written.
    const auto write = python.run("write", R"({"FROM_PY": "ünï", "BINANCE_SECRET": "py"})");
    ASSERT_EQ(write.exit_code, 0) << write.stderr_text;
    EXPECT_EQ(ours.get("FROM_PY"), "ünï");
    EXPECT_THAT(ours.list_keys(), ElementsAre("BINANCE_SECRET", "FROM_PY"));
    // Under another passphrase the other binding fails as well.
    EXPECT_NE(PyNacl(file, "other").run("read").exit_code, 0);
}

TEST(KeystoreInterop, RealSecretService) {
    std::string why_not;
    // When no Secret Service can be started, start fills why_not, and the test is skipped with
    // that reason.
    auto session = test::SecretServiceSession::start(why_not);
    if (!session) GTEST_SKIP() << why_not;
    // Points D-Bus clients at the private session for the rest of the test.
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session->bus_address());
    test::TempDir dir("orvane-keyring");
    core::Settings s;
    s.agent_dir = dir.path();
    core::install_settings(s);

    // With a working Secret Service, "auto" picks the keyring; the empty listing shows that its
    // availability probe left no entry behind.
    auto backend = choose_backend("auto", os_backend_factories());
    ASSERT_EQ(backend->name(), "keyring");
    EXPECT_THAT(backend->list_keys(), ElementsAre());  // the probe left nothing behind

    backend->set("BINANCE_SECRET", "s3cr3t-é");
    backend->set("BINANCE_API_KEY", "k");
    // A second connection sees what the first stored.
    KeyringBackend other(make_os_credential_store());
    EXPECT_EQ(other.get("BINANCE_SECRET"), "s3cr3t-é");
    EXPECT_THAT(other.list_keys(), ElementsAre("BINANCE_API_KEY", "BINANCE_SECRET"));
    // remove reports whether something was deleted: true the first time, false after that, and the
    // first backend sees the deletion too.
    EXPECT_TRUE(other.remove("BINANCE_SECRET"));
    EXPECT_FALSE(other.remove("BINANCE_SECRET"));
    EXPECT_EQ(backend->get("BINANCE_SECRET"), std::nullopt);
    EXPECT_THAT(backend->list_keys(), ElementsAre("BINANCE_API_KEY"));
}

TEST(KeystoreInterop, NoSessionBusMeansNoKeyring) {
    test::TempDir dir("orvane-nobus");
    // The address names a socket that does not exist, so no credential store can be made.
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
    EXPECT_THROW(make_os_credential_store(), KeyStoreError);
}

// With no way to a session bus at all (a headless daemon), the keyring is
// refused before libsecret is even loaded, and "auto" still ends on the file.
TEST(KeystoreInterop, NothingPointsToASessionBus) {
    test::TempDir dir("orvane-headless");
    // The runtime directory exists but holds no bus socket.
    fs::create_directories(dir / "run");
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    test::ScopedEnv display("DISPLAY", std::nullopt);
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", (dir / "run").string());  // no "bus" socket there
    try {
        make_os_credential_store();
        ADD_FAILURE() << "a keyring without a session bus";
    } catch (const KeyStoreError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("aucun bus de session D-Bus"));
    }
    // Once the keyring is refused, "auto" ends on the libsodium file backend, which takes its
    // passphrase from the environment.
    test::ScopedEnv passphrase("ORVANE_KEYSTORE_PASSPHRASE", "pass");
    core::Settings s;
    s.agent_dir = dir.path();
    core::install_settings(s);
    auto backend = choose_backend("auto", os_backend_factories());
    EXPECT_EQ(backend->name(), "libsodium");
}

}  // namespace
}  // namespace orvane::security
