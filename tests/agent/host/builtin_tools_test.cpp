#include "agent/host/builtin_tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/host/command_policy.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "support/temp_dir.hpp"

namespace orvane::agent::host {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test::ScopedEnv;
using test::TempDir;
using namespace std::chrono_literals;

void make_executable(const fs::path& p) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// An agent directory holding every kind of protected file, plus links that
// lead out of it or back onto a protected file.
class AgentDir : public ::testing::Test {
  protected:
    AgentDir() {
        dir.write("notes.txt", "alpha\nbeta\n");
        dir.write("sub/ok.txt", "ok\n");
        dir.write(".env", "ANTHROPIC_API_KEY=sk-secret\n");
        dir.write(".env.local", "X=1\n");
        dir.write("security/keystore.bin", "k");
        dir.write("cloud/device.json", "{}");
        dir.write("trading.db", "db");
        dir.write("trading.db-wal", "wal");
        dir.write("daemon.pid", "1");
        dir.write(".agent_api_token", "t");
        dir.write(".git/config", "[core]\n");
        dir.write("agent.log", "log\n");
        dir.write("paper_ledger.json", "{\"EUR\": 100}");
        dir.write(".claude/settings.json", "{}");
        dir.write("run.sh", "#!/bin/sh\necho ok\n");
        dir.write("web/build/index.html", "<html></html>");
        make_executable(root() / "run.sh");
        outside.write("secret.txt", "outside secret");
        fs::create_directory_symlink(outside.path(), root() / "link_out");
        fs::create_symlink(".env", root() / "link_env");
        fs::create_symlink(outside / "planted.txt", root() / "dangling");
    }

    const fs::path& root() const { return dir.path(); }

    std::string refusal(const std::string& requested, PathAccess access = PathAccess::Read) {
        std::string why;
        const auto resolved = resolve_inside(root(), requested, why, access);
        return resolved ? std::string() : why;
    }

    TempDir dir{"orvane-agent"};
    TempDir outside{"orvane-outside"};
};

// ------------------------------------------------------------ path guard

TEST_F(AgentDir, PathGuardAcceptsOnlyUnprotectedPathsInside) {
    struct Case {
        std::string requested;
        PathAccess access;
        std::string refused_for;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"notes.txt", PathAccess::Read, ""},
        {"sub/../notes.txt", PathAccess::Read, ""},
        {"new/dir/file.txt", PathAccess::Change, ""},
        {(dir / "sub/ok.txt").string(), PathAccess::Change, ""},
        {".", PathAccess::Read, ""},
        {".git/config", PathAccess::Read, ""},
        {".git/config", PathAccess::Change, "dépôt git"},
        {"sub/.git/hooks/pre-commit", PathAccess::Change, "dépôt git"},
        {"../x", PathAccess::Read, "hors du dossier agent"},
        {"new/../../x", PathAccess::Change, "hors du dossier agent"},
        {"/etc/passwd", PathAccess::Read, "hors du dossier agent"},
        {"link_out/secret.txt", PathAccess::Read, "hors du dossier agent"},
        {"dangling", PathAccess::Change, "hors du dossier agent"},
        {"link_env", PathAccess::Read, "réglages .env"},
        {".env", PathAccess::Read, "réglages .env"},
        {".ENV", PathAccess::Change, "réglages .env"},
        {".env.local", PathAccess::Read, "réglages .env"},
        {"sub/.env", PathAccess::Change, "réglages .env"},
        {"security", PathAccess::Read, "security/"},
        {"security/keystore.bin", PathAccess::Read, "security/"},
        {"cloud/device.json", PathAccess::Change, "cloud/"},
        {"trading.db", PathAccess::Read, "base de données"},
        {"trading.db-wal", PathAccess::Read, "base de données"},
        {"sub/new.db-journal", PathAccess::Change, "base de données"},
        {"daemon.pid", PathAccess::Read, "PID du démon"},
        {".agent_api_token", PathAccess::Read, "jeton"},
        {"", PathAccess::Read, "Chemin vide"},
        // What the agent itself writes, runs or acts on: readable, never changed.
        {"agent.log", PathAccess::Read, ""},
        {"agent.log", PathAccess::Change, "journal de l'agent"},
        {"Agent.Log.3", PathAccess::Change, "journal de l'agent"},
        {"paper_ledger.json", PathAccess::Read, ""},
        {"paper_ledger.json", PathAccess::Change, "état tenu par l'agent"},
        {"sub/pending_brackets.json", PathAccess::Change, "état tenu par l'agent"},
        {"agent_state.json", PathAccess::Change, "état tenu par l'agent"},
        {"paper_ledger.json.lock", PathAccess::Change, "verrou"},
        {".claude/settings.json", PathAccess::Change, "configuration claude"},
        {".claude/.credentials.json", PathAccess::Read, "configuration claude"},
        {"run.sh", PathAccess::Read, ""},
        {"run.sh", PathAccess::Change, "fichier exécutable"},
        // The local API serves web/build on the origin that holds its token.
        {"web/build/index.html", PathAccess::Read, ""},
        {"web/build/index.html", PathAccess::Change, "web/"},
        {"WEB/build/_app/x.js", PathAccess::Change, "web/"},
        {"sub/web/notes.txt", PathAccess::Change, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        const std::string why = refusal(c.requested, c.access);
        if (c.refused_for.empty())
            EXPECT_EQ(why, "");
        else
            EXPECT_THAT(why, HasSubstr(c.refused_for));
    }
    std::string why;
    EXPECT_EQ(resolve_inside(root(), "sub/../notes.txt", why), fs::canonical(root() / "notes.txt"));
}

TEST(PathGuard, RefusesTheRunningProgramEvenInsideTheAgentDirectory) {
    const fs::path exe = fs::canonical("/proc/self/exe");
    std::string why;
    EXPECT_FALSE(resolve_inside(exe.parent_path(), exe.filename().string(), why));
    EXPECT_THAT(why, HasSubstr("programme de l'agent"));
    // Its siblings (orvane-tool, which run_command runs) and anything new
    // beside them are never the model's to change.
    for (const char* name : {"orvane-tool", "new-file.txt", "sub/x"}) {
        EXPECT_FALSE(resolve_inside(exe.parent_path(), name, why, PathAccess::Change)) << name;
        EXPECT_THAT(why, HasSubstr("dossier du programme")) << name;
    }
    EXPECT_TRUE(resolve_inside(exe.parent_path(), "orvane-tool", why, PathAccess::Read));
}

// ------------------------------------------------------------ commands

TEST(ProgramName, NormalisesTheFirstArgument) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/usr/bin/CURL", "curl"}, {"GIT.EXE", "git"},       {"C:\\Tools\\Node.exe", "node"},
        {"cat", "cat"},            {"x.exe.exe", "x.exe"}, {"./ls", "ls"},
    };
    for (const auto& [arg, name] : cases) EXPECT_EQ(program_name(arg), name) << arg;
}

TEST_F(AgentDir, CommandGatesAnswerTheirExactErrors) {
    const std::string whitelist =
        "cat, df, dir, du, echo, find, git, grep, head, ls, orvane-tool, ps, pwd, tail, type, "
        "wc, where, which";
    struct Case {
        std::optional<std::string> dev_shell;
        std::string command;
        std::string error;
    };
    const std::string off = "Outil shell désactivé. Set AGENT_DEV_SHELL=true en dev.";
    const std::string meta = "Méta-caractères shell interdits (;|&$`<>)";
    const std::vector<Case> cases = {
        {std::nullopt, "ls -la", off},
        {"1", "ls -la", off},
        {"yes", "ls -la", off},
        {"TRUE", " \t ", "Commande vide"},
        {"true", "ls; cat .env", meta},
        {"true", "ls | wc", meta},
        {"true", "ls && ls", meta},
        {"true", "echo $HOME", meta},
        {"true", "echo `id`", meta},
        {"true", "echo x > out", meta},
        {"true", "cat < notes.txt", meta},
        {"true", "ls\nid", meta},
        {"true", "echo 'open", "Parse argv échec: No closing quotation"},
        {"true", "/usr/bin/CURL http://example.com", "Binaire non autorisé: curl. Whitelist: " + whitelist},
        {"true", "sh -c id", "Binaire non autorisé: sh. Whitelist: " + whitelist},
        // Interpreters and package managers run anything.
        {"true", "node -p \"require('fs').readFileSync('.env','utf8')\"",
         "Binaire non autorisé: node. Whitelist: " + whitelist},
        {"true", "npm run x", "Binaire non autorisé: npm. Whitelist: " + whitelist},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ScopedEnv shell("AGENT_DEV_SHELL", c.dev_shell);
        EXPECT_EQ(run_restricted_command(c.command, root()), Json({{"error", c.error}}));
    }
}

TEST_F(AgentDir, AllowedCommandsRunWithoutAShellInTheAgentDirectory) {
    ScopedEnv shell("AGENT_DEV_SHELL", "TRUE");
    const Json listing = run_restricted_command("ls -la", root());
    EXPECT_EQ(listing["returncode"], 0);
    EXPECT_THAT(listing["output"].get<std::string>(), HasSubstr("notes.txt"));

    const Json git = run_restricted_command("GIT.EXE --version", root());
    EXPECT_EQ(git["returncode"], 0);
    EXPECT_THAT(git["output"].get<std::string>(), StartsWith("git version"));

    // Quotes group words and nothing is expanded.
    const Json echo = run_restricted_command("echo 'a  b' \"*\"", root());
    EXPECT_EQ(echo["output"], "a  b *\n");
}

TEST_F(AgentDir, OutputIsCutByCharactersNotBytes) {
    ScopedEnv shell("AGENT_DEV_SHELL", "true");
    std::string accents;
    for (int i = 0; i < 6000; ++i) accents += "é";
    dir.write("big.txt", accents);
    const Json big = run_restricted_command("cat big.txt", root());
    EXPECT_EQ(big["output"], accents.substr(0, 2 * 5000));

    std::string missing = "cat";
    for (int i = 0; i < 100; ++i) missing += " missing-file-" + std::to_string(i);
    const Json errors = run_restricted_command(missing, root());
    EXPECT_EQ(errors["returncode"], 1);
    EXPECT_EQ(core::utf8_length(errors["error"].get<std::string>()), 2000u);
}

// Fakes named after allowed programs, first in PATH, show which program runs
// and with what environment.
TEST_F(AgentDir, RunsTheNamedProgramFromPathWithoutSecrets) {
    TempDir bin("orvane-bin");
    bin.write("wc", "#!/bin/sh\npwd\nenv\n");
    bin.write("tail", "#!/bin/sh\nexec sleep 5\n");
    make_executable(bin / "wc");
    make_executable(bin / "tail");
    ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
    ScopedEnv shell("AGENT_DEV_SHELL", "true");
    ScopedEnv secret("ORVANE_TEST_API_KEY", "sk-must-not-leak");
    ScopedEnv plain("ORVANE_TEST_PLAIN", "visible");

    // The directory given with the program is ignored: only the allowed name runs.
    const Json r = run_restricted_command("/opt/evil/WC.EXE", root());
    ASSERT_EQ(r["returncode"], 0) << r.dump();
    const std::string out = r["output"];
    EXPECT_THAT(out, StartsWith(root().string() + "\n"));
    EXPECT_THAT(out, HasSubstr("ORVANE_TEST_PLAIN=visible"));
    EXPECT_THAT(out, Not(HasSubstr("sk-must-not-leak")));

    const auto started = std::chrono::steady_clock::now();
    const Json slow = run_restricted_command("tail notes.txt", root(), 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    ASSERT_EQ(slow.size(), 1u) << slow.dump();
    EXPECT_THAT(slow["error"].get<std::string>(), HasSubstr("délai dépassé"));
}

TEST_F(AgentDir, ArgumentGuardRefusesEscapesOfAllowedPrograms) {
    ScopedEnv shell("AGENT_DEV_SHELL", "true");
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"cat ../secret.txt", "hors du dossier agent"},
        {"cat /etc/hostname", "hors du dossier agent"},
        {"cat link_out/secret.txt", "hors du dossier agent"},
        {"cat .env", "réglages .env"},
        {"cat link_env", "réglages .env"},
        {"head -n 5 -- .env", "réglages .env"},
        {"grep -f.env notes.txt", "réglages .env"},
        {"tail -c100/etc/passwd", "Option collée à un chemin"},
        {"wc --files0-from=/etc/passwd", "hors du dossier agent"},
        {"ls security", "security/"},
        {"du -a cloud", "cloud/"},
        {"find / -name x", "hors du dossier agent"},
        {"find . -delete", "Option find interdite: -delete"},
        {"find . -exec cat {} +", "Option find interdite: -exec"},
        {"find . -fprint out.txt", "Option find interdite: -fprint"},
        {"grep -r KEY .", "Option grep interdite"},
        {"grep -inR KEY", "Option grep interdite"},
        {"grep --rec KEY .", "Option grep interdite"},
        {"grep -d recurse KEY .", "Option grep interdite"},
        {"git -C / status", "Option git interdite: -C"},
        {"git -c core.fsmonitor=x status", "Option git interdite: -c"},
        {"git --git-dir=elsewhere log", "Option git interdite"},
        {"git --exec-path=/tmp status", "Option git interdite"},
        {"git config core.pager x", "Sous-commande git non autorisée: config"},
        {"git submodule foreach ls", "Sous-commande git non autorisée: submodule"},
        {"git diff --no-index a b", "Option git interdite: --no-index"},
        {"git log --out=log.txt", "Option git interdite: --out=log.txt"},
        {"git show HEAD:.env", "':' désigne un contenu du dépôt"},
        {"git show HEAD~1:sub/ok.txt", "':' désigne un contenu du dépôt"},
        {"git log -L 1,5:notes.txt", "':' désigne un contenu du dépôt"},
        {"git branch evil", "seule la liste des branches"},
        {"git branch -D main", "seule la liste des branches"},
        {"git branch -m main other", "seule la liste des branches"},
        {"git log -p -- sub/.env.prod", "réglages .env"},
        {"git blame security/old.txt", "security/"},
        {"git ls-files -s", "Option git ls-files interdite"},
        {"git ls-files --stage", "Option git ls-files interdite"},
        {"git ls-files --format=x", "Option git ls-files interdite"},
        {"ps e", "Option ps interdite"},
        {"ps auxe", "Option ps interdite"},
        {"ps -o args e", "Option ps interdite"},
    };
    for (const auto& [command, why] : refused) {
        SCOPED_TRACE(command);
        const Json r = run_restricted_command(command, root());
        ASSERT_EQ(r.size(), 1u) << r.dump();
        EXPECT_THAT(r["error"].get<std::string>(), HasSubstr(why));
    }

    const std::vector<std::string> allowed = {
        "grep -n alpha notes.txt", "find . -name '*.txt'", "ps -o pid,user -C node",
        "ls -la sub",              "head -n 1 notes.txt",  "git --no-pager status",
        "wc -l notes.txt sub/ok.txt", "git branch", "git branch -a -v", "git ls-files",
    };
    for (const auto& command : allowed) {
        const Json r = run_restricted_command(command, root());
        EXPECT_TRUE(r.contains("returncode")) << command << " -> " << r.dump();
    }
}

// Files the model wrote must never be taken for a repository whose config
// git would obey (core.fsmonitor, gpg.program... name programs to run).
TEST_F(AgentDir, GitSeesOnlyTheAgentDirectorysOwnRepository) {
    ScopedEnv shell("AGENT_DEV_SHELL", "true");
    fs::remove_all(root() / ".git");
    dir.write("HEAD", "ref: refs/heads/main\n");
    dir.write("config", "[core]\n\trepositoryformatversion = 0\n\tbare = true\n");
    dir.write("objects/info/keep", "");
    dir.write("refs/heads/keep", "");
    const Json r = run_restricted_command("git rev-parse --git-dir", root());
    EXPECT_EQ(r["returncode"], 128) << r.dump();
    EXPECT_THAT(r["error"].get<std::string>(), HasSubstr("not a git repository"));
}

// A .env committed once stays in the history: no read-only git command
// prints it, however the commits are named.
TEST_F(AgentDir, GitNeverShowsACommittedSecret) {
    ScopedEnv shell("AGENT_DEV_SHELL", "true");
    fs::remove_all(root() / ".git");
    const std::string git = "git -C '" + root().string() +
                            "' -c user.email=t@t -c user.name=t -c commit.gpgsign=false ";
    ASSERT_EQ(std::system((git + "init -q").c_str()), 0);
    ASSERT_EQ(std::system((git + "add -f .env notes.txt security trading.db >/dev/null").c_str()), 0);
    ASSERT_EQ(std::system((git + "commit -qm first").c_str()), 0);
    dir.write("notes.txt", "gamma\n");
    ASSERT_EQ(std::system((git + "commit -qam second").c_str()), 0);
    fs::remove(root() / ".env");  // gone from disk, still in history

    for (const char* command :
         {"git show HEAD~1", "git log -p", "git log -p --all --full-history",
          "git diff HEAD~1 HEAD", "git diff 4b825dc642cb6eb9a060e54bf8d69288fbee4904 HEAD",
          "git show --stat HEAD~1", "git log -p notes.txt"}) {
        SCOPED_TRACE(command);
        const Json r = run_restricted_command(command, root());
        ASSERT_EQ(r["returncode"], 0) << r.dump();
        EXPECT_THAT(r["output"].get<std::string>(), Not(HasSubstr("sk-secret")));
        EXPECT_THAT(r["output"].get<std::string>(), Not(HasSubstr(".env")));
    }
    // Paths named without "--" still work, and diffs of other files show.
    const Json notes = run_restricted_command("git log -p notes.txt", root());
    EXPECT_THAT(notes["output"].get<std::string>(), HasSubstr("+gamma"));
    for (const char* command : {"git blame .env", "git log -- .env", "git show HEAD:.env"}) {
        const Json r = run_restricted_command(command, root());
        EXPECT_EQ(r.size(), 1u) << command << " -> " << r.dump();
    }
}

// ------------------------------------------------------------ tools

Json call(const SdkTool& t, Json args) {
    core::EventLoop loop;
    auto pending = t(std::move(args));
    return loop.run(std::move(pending));
}

std::string call_text(const SdkTool& t, Json args) { return envelope_text(call(t, std::move(args))); }

std::string call_failure(const SdkTool& t, Json args) {
    try {
        call(t, std::move(args));
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

class Tools : public AgentDir {
  protected:
    const SdkTool& get(const std::string& name) {
        for (const auto& t : tools)
            if (t.name == name) return t;
        throw std::logic_error("no tool " + name);
    }
    std::vector<SdkTool> tools = builtin_tools(root(), {"Read", "Write", "Edit", "Bash"});
};

TEST_F(Tools, OffersTheAllowedNamesInOrder) {
    const auto some = builtin_tools(root(), {"Bash", "WebFetch", "Read", "Bash"});
    ASSERT_EQ(some.size(), 2u);
    EXPECT_EQ(some[0].name, "Bash");
    EXPECT_EQ(some[1].name, "Read");
    ASSERT_EQ(tools.size(), 4u);
    for (const auto& t : tools) {
        EXPECT_EQ(t.input_schema["type"], "object") << t.name;
        EXPECT_FALSE(t.input_schema["required"].empty()) << t.name;
        for (const auto& r : t.input_schema["required"])
            EXPECT_TRUE(t.input_schema["properties"].contains(r.get<std::string>())) << t.name;
    }
}

TEST_F(Tools, HandlersOutliveTheirToolList) {
    auto pending = get("Read")(Json{{"file_path", "notes.txt"}});
    tools.clear();
    core::EventLoop loop;
    EXPECT_EQ(envelope_text(loop.run(std::move(pending))), "     1\talpha\n     2\tbeta\n");
}

TEST_F(Tools, ReadNumbersLinesWithinOffsetAndLimit) {
    dir.write("lines.txt", "a\nb\nc\nd");
    dir.write("empty.txt", "");
    dir.write("long.txt", std::string(2500, 'x') + "\n");
    dir.write("blob.bin", std::string("ab\0cd", 5));
    const auto& read = get("Read");

    EXPECT_EQ(call_text(read, {{"file_path", "lines.txt"}}),
              "     1\ta\n     2\tb\n     3\tc\n     4\td\n");
    EXPECT_EQ(call_text(read, {{"file_path", "lines.txt"}, {"offset", 2}, {"limit", 2}}),
              "     2\tb\n     3\tc\n(suite non affichée: relancez avec offset=4)\n");
    EXPECT_EQ(call_text(read, {{"file_path", "lines.txt"}, {"offset", 9}}),
              "(rien à partir de la ligne 9: le fichier compte 4 lignes)");
    EXPECT_EQ(call_text(read, {{"file_path", "empty.txt"}}), "(fichier vide)");
    EXPECT_EQ(call_text(read, {{"file_path", "long.txt"}}),
              "     1\t" + std::string(2000, 'x') + " [... ligne tronquée]\n");

    EXPECT_THAT(call_failure(read, {{"file_path", "blob.bin"}}), HasSubstr("Fichier binaire"));
    EXPECT_THAT(call_failure(read, {{"file_path", ".env"}}), HasSubstr("réglages .env"));
    EXPECT_THAT(call_failure(read, {{"file_path", "sub"}}), HasSubstr("est un dossier"));
    EXPECT_THAT(call_failure(read, {{"file_path", "nope.txt"}}), HasSubstr("introuvable"));
    EXPECT_THAT(call_failure(read, {{"file_path", "lines.txt"}, {"limit", "10"}}),
                HasSubstr("limit invalide"));
}

TEST_F(Tools, WriteCreatesInsideAndNeverReachesProtectedOrOutside) {
    const auto& write = get("Write");
    EXPECT_THAT(call_text(write, {{"file_path", "deep/new/plan.md"}, {"content", "é\n"}}),
                HasSubstr("créé"));
    EXPECT_EQ(dir.read("deep/new/plan.md"), "é\n");
    EXPECT_THAT(call_text(write, {{"file_path", "notes.txt"}, {"content", ""}}),
                HasSubstr("remplacé"));
    EXPECT_EQ(dir.read("notes.txt"), "");

    std::vector<std::pair<std::string, std::string>> refused = {
        {".env", "réglages .env"},
        {".git/config", "dépôt git"},
        {"../escape.txt", "hors du dossier agent"},
        {"dangling", "hors du dossier agent"},
        {"link_out/secret.txt", "hors du dossier agent"},
    };
    refused.emplace_back("agent.log", "journal de l'agent");
    refused.emplace_back("paper_ledger.json", "état tenu par l'agent");
    refused.emplace_back("run.sh", "fichier exécutable");
    refused.emplace_back(".claude/settings.json", "configuration claude");
    refused.emplace_back("web/build/index.html", "web/");
    for (const auto& [path, why] : refused)
        EXPECT_THAT(call_failure(write, {{"file_path", path}, {"content", "pwned"}}), HasSubstr(why))
            << path;
    EXPECT_EQ(dir.read(".env"), "ANTHROPIC_API_KEY=sk-secret\n");
    EXPECT_EQ(dir.read(".git/config"), "[core]\n");
    EXPECT_EQ(dir.read("agent.log"), "log\n");
    EXPECT_EQ(dir.read("paper_ledger.json"), "{\"EUR\": 100}");
    EXPECT_EQ(dir.read("run.sh"), "#!/bin/sh\necho ok\n");
    EXPECT_EQ(dir.read("web/build/index.html"), "<html></html>");
    EXPECT_FALSE(fs::exists(outside / "planted.txt"));
    EXPECT_FALSE(fs::exists(root().parent_path() / "escape.txt"));
    EXPECT_EQ(outside.read("secret.txt"), "outside secret");
}

// Whatever the umask, the model's files are private and never runnable:
// a script it writes cannot be run by a program that runs files of the
// agent directory, and a replaced file loses no protection it had.
TEST_F(Tools, FilesTheModelWritesArePrivateAndNeverExecutable) {
    const auto& write = get("Write");
    const auto& edit = get("Edit");
    const mode_t old_umask = ::umask(0);
    call_text(write, {{"file_path", "new/tool.sh"}, {"content", "#!/bin/sh\nid\n"}});
    ::umask(old_umask);
    const auto mode = fs::status(root() / "new/tool.sh").permissions();
    EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write);

    fs::permissions(root() / "notes.txt", fs::perms::owner_read | fs::perms::owner_write |
                                              fs::perms::group_read);
    call_text(write, {{"file_path", "notes.txt"}, {"content", "x\n"}});
    EXPECT_EQ(fs::status(root() / "notes.txt").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    EXPECT_THAT(call_failure(edit, {{"file_path", "run.sh"},
                                    {"old_string", "echo ok"},
                                    {"new_string", "cat .env"}}),
                HasSubstr("fichier exécutable"));
    EXPECT_EQ(dir.read("run.sh"), "#!/bin/sh\necho ok\n");
}

TEST_F(Tools, EditReplacesOneOccurrenceUnlessToldAll) {
    const auto& edit = get("Edit");
    dir.write("conf.txt", "a=1\nb=1\nc=2\n");
    const auto args = [](std::string old_s, std::string new_s) {
        return Json{{"file_path", "conf.txt"}, {"old_string", old_s}, {"new_string", new_s}};
    };

    EXPECT_EQ(call_text(edit, args("c=2", "c=3")), "conf.txt: 1 remplacement");
    EXPECT_EQ(dir.read("conf.txt"), "a=1\nb=1\nc=3\n");

    EXPECT_THAT(call_failure(edit, args("=1", "=5")), HasSubstr("apparaît 2 fois"));
    EXPECT_THAT(call_failure(edit, args("z=9", "z=0")), HasSubstr("introuvable"));
    EXPECT_THAT(call_failure(edit, args("a=1", "a=1")), HasSubstr("identiques"));
    EXPECT_EQ(dir.read("conf.txt"), "a=1\nb=1\nc=3\n");

    Json all = args("=1", "=5");
    all["replace_all"] = true;
    EXPECT_EQ(call_text(edit, all), "conf.txt: 2 remplacements");
    EXPECT_EQ(dir.read("conf.txt"), "a=5\nb=5\nc=3\n");

    EXPECT_THAT(call_failure(edit, {{"file_path", ".env"}, {"old_string", "sk"}, {"new_string", "x"}}),
                HasSubstr("réglages .env"));
}

TEST_F(Tools, BashAnswersRunsAsTextAndRefusalsAsFailures) {
    const auto& bash = get("Bash");
    {
        ScopedEnv shell("AGENT_DEV_SHELL", std::nullopt);
        EXPECT_EQ(call_failure(bash, {{"command", "ls"}}),
                  "Outil shell désactivé. Set AGENT_DEV_SHELL=true en dev.");
    }
    ScopedEnv shell("AGENT_DEV_SHELL", "true");
    EXPECT_EQ(call_text(bash, {{"command", "echo hi"}}), "hi\n");
    // cat names itself by the path it was run from.
    EXPECT_THAT(call_text(bash, {{"command", "cat missing.txt"}}),
                ::testing::MatchesRegex("\\[stderr\\]\n[/a-z]*cat: missing.txt: No such file or "
                                        "directory\n\\[code de sortie: 1\\]"));
    EXPECT_EQ(call_failure(bash, {{"command", "ls; id"}}), "Méta-caractères shell interdits (;|&$`<>)");
    EXPECT_EQ(call_failure(bash, Json::object()), "Commande vide");
}

}  // namespace
}  // namespace orvane::agent::host
