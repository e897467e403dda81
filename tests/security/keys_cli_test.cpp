#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/process.hpp"
#include "security/keystore.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace orvane::security {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

struct CliRun {
    int status;
    std::string out, err;
};

class KeysCliTest : public ::testing::Test {
  protected:
    CliRun keys(std::vector<std::string> args, const std::string& input = "") {
        std::istringstream in(input);
        std::ostringstream out, err;
        const int status = keys_cli(args, in, out, err);
        return {status, out.str(), err.str()};
    }
    std::optional<std::string> stored(const std::string& name, const std::string& pass = "pass-A") {
        return LibsodiumBackend(file_, pass).get(name);
    }

    test::TempDir dir_{"orvane-keys-cli"};
    fs::path file_ = dir_.path() / "security" / "keystore.enc";
    test::ScopedEnv agent_dir_{"ORVANE_AGENT_DIR", dir_.path().string()};
    test::ScopedEnv backend_{"ORVANE_KEYSTORE_BACKEND", "libsodium"};
    test::ScopedEnv passphrase_{"ORVANE_KEYSTORE_PASSPHRASE", "pass-A"};
};

TEST_F(KeysCliTest, ManagesSecretsWithoutEverShowingAValue) {
    CliRun set = keys({"set", "BINANCE_SECRET"}, "v4lue-secr3t\n");
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "Secret BINANCE_SECRET enregistré (backend=libsodium).\n");
    EXPECT_THAT(set.out + set.err, Not(HasSubstr("v4lue")));
    EXPECT_EQ(stored("BINANCE_SECRET"), "v4lue-secr3t");

    // A piped PEM key keeps its lines; only the final line break goes.
    const std::string pem = "-----BEGIN EC PRIVATE KEY-----\nMHcC\n-----END EC PRIVATE KEY-----";
    EXPECT_EQ(keys({"set", "COINBASE_API_PRIVATE_KEY"}, pem + "\r\n").status, 0);
    EXPECT_EQ(stored("COINBASE_API_PRIVATE_KEY"), pem);

    EXPECT_EQ(keys({"list"}).out, "BINANCE_SECRET\nCOINBASE_API_PRIVATE_KEY\n");
    EXPECT_EQ(keys({"delete", "BINANCE_SECRET"}).out, "Secret BINANCE_SECRET supprimé.\n");
    CliRun again = keys({"delete", "BINANCE_SECRET"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "Secret BINANCE_SECRET absent: rien n'est supprimé.\n");

    CliRun empty = keys({"set", "X"}, "\n");
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(stored("X"), std::nullopt);
}

TEST_F(KeysCliTest, UsageErrorsTouchNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {"frobnicate"}, {"set"}, {"set", "NAME", "value-on-argv"}, {"delete"}, {"list", "x"}};
    for (const auto& args : cases) {
        CliRun r = keys(args, "stdin-value\n");
        EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
        EXPECT_THAT(r.err, HasSubstr("Usage: orvane-keys"));
        EXPECT_THAT(r.out + r.err, Not(HasSubstr("value")));
    }
    EXPECT_FALSE(fs::exists(file_));

    CliRun help = keys({"help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, StartsWith("Usage: orvane-keys"));
}

TEST_F(KeysCliTest, AFileThatDoesNotOpenIsAnErrorNotAnEmptyList) {
    ASSERT_EQ(keys({"set", "A"}, "1").status, 0);
    const std::string before = *core::read_text(file_);
    test::ScopedEnv wrong("ORVANE_KEYSTORE_PASSPHRASE", "pass-B");

    CliRun list = keys({"list"});
    EXPECT_EQ(list.status, 1);
    EXPECT_EQ(list.out, "");
    EXPECT_THAT(list.err, HasSubstr("Avertissement: keystore.list_keys : keystore.enc présent"));

    CliRun set = keys({"set", "B"}, "2");
    EXPECT_EQ(set.status, 1);
    EXPECT_THAT(set.err,
                StartsWith("Erreur: keystore.enc présent mais déchiffrement/parse échoué"));
    EXPECT_EQ(*core::read_text(file_), before);
}

TEST_F(KeysCliTest, MigrateAndBackendReadTheAgentDotEnv) {
    // The passphrase and one secret come from the agent directory's .env, as
    // for the daemon.
    test::ScopedEnv no_pass("ORVANE_KEYSTORE_PASSPHRASE", std::nullopt);
    test::ScopedEnv from_file("ORVANE_CLI_MIG", std::nullopt);
    test::ScopedEnv absent("ORVANE_CLI_ABSENT", std::nullopt);
    dir_.write(".env", "ORVANE_KEYSTORE_PASSPHRASE=pass-A\nORVANE_CLI_MIG=from-dotenv\n");

    CliRun dry = keys({"migrate", "--dry-run", "ORVANE_CLI_MIG"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_THAT(dry.out, HasSubstr("Migrés: ORVANE_CLI_MIG (dry-run)\n"));
    EXPECT_FALSE(fs::exists(file_));

    CliRun real = keys({"migrate", "ORVANE_CLI_MIG", "ORVANE_CLI_ABSENT"});
    EXPECT_EQ(real.status, 0) << real.err;
    EXPECT_EQ(real.out,
              "Backend: libsodium\n"
              "Migrés: ORVANE_CLI_MIG\n"
              "Déjà dans le keystore: -\n"
              "Absents de l'environnement: ORVANE_CLI_ABSENT\n"
              "Erreurs: -\n");
    EXPECT_EQ(stored("ORVANE_CLI_MIG"), "from-dotenv");

    CliRun backend = keys({"backend"});
    EXPECT_EQ(backend.status, 0);
    EXPECT_THAT(backend.out, StartsWith("Backend: libsodium\nDisponibles: "));
    EXPECT_THAT(backend.out, HasSubstr("libsodium\n"));
}

// The real program: the value travels on stdin only.
TEST_F(KeysCliTest, ProgramReadsTheValueFromStandardInput) {
    core::ProcessOptions p;
    p.argv = {test::program_path("orvane-keys").string(), "set", "BINANCE_API_KEY"};
    p.extra_env = {{"ORVANE_AGENT_DIR", dir_.path().string()},
                   {"ORVANE_KEYSTORE_BACKEND", "libsodium"},
                   {"ORVANE_KEYSTORE_PASSPHRASE", "pass-A"}};
    p.stdin_text = "typed-s3cret\n";
    p.timeout = 60s;
    const core::ProcessResult set = core::run_process(p);
    EXPECT_EQ(set.exit_code, 0) << set.stderr_text;
    EXPECT_THAT(set.stdout_text + set.stderr_text, Not(HasSubstr("typed")));
    EXPECT_EQ(stored("BINANCE_API_KEY"), "typed-s3cret");

    p.argv = {test::program_path("orvane-keys").string(), "list"};
    p.stdin_text.reset();
    EXPECT_EQ(core::run_process(p).stdout_text, "BINANCE_API_KEY\n");
}

}  // namespace
}  // namespace orvane::security
