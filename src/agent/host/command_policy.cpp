#include "agent/host/command_policy.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/logging.hpp"
#include "core/process.hpp"
#include "core/settings.hpp"

namespace orvane::agent::host {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxStdoutChars = 5000;
constexpr std::size_t kMaxStderrChars = 2000;
// Enough bytes for the kept characters (4 bytes at most each).
constexpr std::size_t kMaxCapturedBytes = 64 * 1024;

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Resolves like the kernel does when opening the path, except that a missing
// component ends the walk lexically and a dangling link counts as its target
// (so writing "through" it is judged by where the data would land).
std::optional<fs::path> resolve_links(const fs::path& absolute) {
    std::deque<fs::path> todo;
    for (const auto& c : absolute.relative_path()) todo.push_back(c);
    fs::path out = absolute.root_path();
    int links = 0;
    while (!todo.empty()) {
        const fs::path c = std::move(todo.front());
        todo.pop_front();
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            out = out.parent_path();
            continue;
        }
        fs::path next = out / c;
        std::error_code ec;
        const auto st = fs::symlink_status(next, ec);
        if (!ec && fs::is_symlink(st)) {
            if (++links > 40) return std::nullopt;  // a loop
            const fs::path target = fs::read_symlink(next, ec);
            if (ec) return std::nullopt;
            const fs::path relative = target.relative_path();
            std::vector<fs::path> parts(relative.begin(), relative.end());
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_front(*it);
            if (target.is_absolute()) out = target.root_path();
            continue;
        }
        out = std::move(next);
    }
    return out;
}

const std::optional<fs::path>& own_program() {
    static const std::optional<fs::path> exe = [] () -> std::optional<fs::path> {
        std::error_code ec;
        const auto p = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return std::nullopt;
        return resolve_links(p);
    }();
    return exe;
}

// The component path of `p` below `root`, or nullopt when outside.
std::optional<std::vector<std::string>> components_below(const fs::path& root,
                                                         const fs::path& p) {
    auto r = root.begin();
    auto it = p.begin();
    for (; r != root.end(); ++r, ++it) {
        if (r->empty()) continue;  // a trailing separator of root
        if (it == p.end() || *it != *r) return std::nullopt;
    }
    std::vector<std::string> rest;
    for (; it != p.end(); ++it)
        if (!it->empty()) rest.push_back(it->string());
    return rest;
}

// State the agent itself keeps and acts on: a changed copy would place,
// cancel or forget orders (pending brackets, OCO legs), move simulated money,
// or reset the agent's counters and the cost ledger.
constexpr std::string_view kAgentStateFiles[] = {
    "pending_brackets.json", "paper_ledger.json", "agent_state.json",
    "oco_state.json",        "coinbase_oco_pending.json", "llm_cost.json",
};

// What a protected name holds, or empty when it is not protected.
std::string protected_reason(const std::vector<std::string>& parts, PathAccess access) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string n = lower(parts[i]);
        if (i == 0 && n == "security") return "dossier security/";
        if (i == 0 && n == "cloud") return "dossier cloud/";
        if (n == ".env" || starts_with(n, ".env.")) return "réglages .env";
        if (n == ".agent_api_token") return "jeton de l'API locale";
        if (n == "daemon.pid") return "fichier PID du démon";
        for (const char* ext : {".db", ".db-wal", ".db-shm", ".db-journal"})
            if (ends_with(n, ext)) return "base de données";
        // The claude program's settings and login (hooks it would run).
        if (n == ".claude") return "configuration claude";
        if (access != PathAccess::Change) continue;
        // A page there is served by the local API on the origin that may
        // send the operator's token: the model must not be able to plant one.
        if (i == 0 && n == "web") return "pages du dashboard (web/), non modifiables";
        if (n == ".git") return "dépôt git, non modifiable";
        if (n == "agent.log" || starts_with(n, "agent.log.")) return "journal de l'agent";
        if (ends_with(n, ".lock")) return "verrou de fichier";
        for (auto state : kAgentStateFiles)
            if (n == state) return "état tenu par l'agent";
    }
    return {};
}

// A file someone may run: an execute bit for anyone.
bool is_executable_file(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::status(p, ec);
    if (ec || !fs::is_regular_file(st)) return false;
    using fs::perms;
    return (st.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) !=
           perms::none;
}

Json error_record(std::string text) {
    Json r = Json::object();
    r["error"] = std::move(text);
    return r;
}

bool is_blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

std::string allowed_programs_text() {
    std::vector<std::string> names(kAllowedPrograms.begin(), kAllowedPrograms.end());
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

namespace {

bool is_allowed(std::string_view name) {
    return std::find(kAllowedPrograms.begin(), kAllowedPrograms.end(), name) !=
           kAllowedPrograms.end();
}

// A long option's name ("--out=x" -> "out"), which getopt and git accept
// abbreviated: refusing "--output" must refuse every prefix of it too.
bool abbreviates(std::string_view arg, std::initializer_list<std::string_view> names) {
    if (!starts_with(arg, "--")) return false;
    std::string_view name = arg.substr(2);
    name = name.substr(0, name.find('='));
    if (name.empty()) return false;
    for (auto full : names)
        if (starts_with(full, name)) return true;
    return false;
}

// ------------------------------------------------------ per-program rules

std::optional<std::string> check_find(const std::vector<std::string>& args) {
    static constexpr std::string_view kRefused[] = {"-exec",   "-execdir", "-ok",
                                                    "-okdir",  "-delete",  "-fls",
                                                    "-fprint", "-fprint0", "-fprintf"};
    for (const auto& a : args)
        for (auto r : kRefused)
            if (a == r) return "Option find interdite: " + a;
    return std::nullopt;
}

std::optional<std::string> check_grep(const std::vector<std::string>& args) {
    const auto refuse = [](const std::string& a) {
        return "Option grep interdite: " + a +
               " (une recherche récursive lirait les fichiers protégés)";
    };
    for (const auto& a : args) {
        if (a.size() < 2 || a[0] != '-') continue;
        if (a[1] == '-') {
            if (abbreviates(a, {"recursive", "dereference-recursive", "directories"}))
                return refuse(a);
            continue;
        }
        for (std::size_t i = 1; i < a.size(); ++i) {
            const char c = a[i];
            if (c == 'r' || c == 'R' || c == 'd') return refuse(a);
            // The rest of the cluster is this option's value.
            if (std::string_view("efmABCD").find(c) != std::string_view::npos) break;
        }
    }
    return std::nullopt;
}

constexpr std::string_view kGitSubcommands[] = {
    "status", "log", "diff", "show", "branch", "rev-parse", "ls-files",
    "blame", "describe", "shortlog", "version",
};

// `git branch` only lists: any other word would create, rename, move or
// delete a ref.
constexpr std::string_view kGitBranchListing[] = {
    "-a", "-r", "-l", "-v", "-vv", "--all", "--remotes", "--list", "--verbose",
    "--show-current", "--no-color", "--no-column",
};

// Where the subcommand stands in git's arguments (args.size() when none).
std::size_t git_subcommand_index(const std::vector<std::string>& args) {
    std::size_t i = 0;
    while (i < args.size() && starts_with(args[i], "-")) ++i;
    return i;
}

std::optional<std::string> check_git(const std::vector<std::string>& args, const fs::path& root) {
    const std::size_t sub_at = git_subcommand_index(args);
    for (std::size_t i = 0; i < sub_at; ++i) {
        const auto& a = args[i];
        if (a != "--no-pager" && a != "-P" && a != "--version")
            return "Option git interdite: " + a;
    }
    if (sub_at == args.size()) return std::nullopt;
    const auto& sub = args[sub_at];
    if (std::find(std::begin(kGitSubcommands), std::end(kGitSubcommands), sub) ==
        std::end(kGitSubcommands)) {
        std::string list;
        for (auto s : kGitSubcommands) {
            if (!list.empty()) list += ", ";
            list += s;
        }
        return "Sous-commande git non autorisée: " + sub + ". Autorisées: " + list;
    }
    for (std::size_t i = sub_at + 1; i < args.size(); ++i) {
        const auto& a = args[i];
        // "HEAD:.env" names a stored file's content, out of the reach of any
        // path check; so do pathspec magic and "-L 1,5:file".
        if (a.find(':') != std::string::npos)
            return "Argument git refusé: " + a + " (':' désigne un contenu du dépôt)";
        if (abbreviates(a, {"output", "no-index", "edit-description"}))
            return "Option git interdite: " + a;
        if (sub == "branch" && std::find(std::begin(kGitBranchListing), std::end(kGitBranchListing),
                                         a) == std::end(kGitBranchListing))
            return "git branch: seule la liste des branches est permise (" + a + " refusé)";
        // Object names would let `git show <id>` print a protected file.
        if (sub == "ls-files" &&
            (abbreviates(a, {"stage", "unmerged", "format", "debug", "resolve-undo"}) ||
             (a.size() > 1 && a[0] == '-' && a[1] != '-' &&
              a.find_first_of("su") != std::string::npos)))
            return "Option git ls-files interdite: " + a + " (elle montre des objets du dépôt)";
        // A protected file is refused by name, whether or not it still
        // exists on disk: its history is in the repository.
        if (!starts_with(a, "-")) {
            std::string why;
            if (!resolve_inside(root, a, why)) return why;
        }
    }
    return std::nullopt;
}

// Pathspecs that keep protected files out of every diff git shows, however
// the commits are chosen.
constexpr std::string_view kGitExcludes[] = {
    ":(exclude,icase,glob)**/.env",         ":(exclude,icase,glob)**/.env.*",
    ":(exclude,icase,glob)**/.agent_api_token", ":(exclude,icase,glob)**/daemon.pid",
    ":(exclude,icase,glob)**/*.db",         ":(exclude,icase,glob)**/*.db-wal",
    ":(exclude,icase,glob)**/*.db-shm",     ":(exclude,icase,glob)**/*.db-journal",
    ":(exclude,icase,glob)**/.claude/**",   ":(exclude,icase,glob)security/**",
    ":(exclude,icase,glob)cloud/**",
};

// log, show and diff print file contents from history: the protected paths
// are excluded. Without "--", words naming files of the agent directory are
// moved after it (they were paths to git too), so the excludes can follow.
std::vector<std::string> git_arguments(std::vector<std::string> args, const fs::path& root) {
    const std::size_t sub_at = git_subcommand_index(args);
    if (sub_at == args.size()) return args;
    const std::string& sub = args[sub_at];
    if (sub != "log" && sub != "show" && sub != "diff") return args;
    if (std::find(args.begin() + static_cast<std::ptrdiff_t>(sub_at), args.end(), "--") ==
        args.end()) {
        std::vector<std::string> kept(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(sub_at) + 1);
        std::vector<std::string> paths;
        for (std::size_t i = sub_at + 1; i < args.size(); ++i) {
            std::error_code ec;
            const bool is_path =
                !starts_with(args[i], "-") && fs::exists(fs::symlink_status(root / args[i], ec));
            (is_path ? paths : kept).push_back(args[i]);
        }
        kept.push_back("--");
        kept.insert(kept.end(), paths.begin(), paths.end());
        args = std::move(kept);
    }
    for (auto e : kGitExcludes) args.emplace_back(e);
    return args;
}

// ps's BSD `e` prints the environment of every process of the user, the
// daemon's API keys included. BSD options come without a dash and may be
// clustered ("auxe"), so any dashless word holding an `e` is refused unless
// it is the value of a dash option (`-o user`, `-C node`).
std::optional<std::string> check_ps(const std::vector<std::string>& args) {
    static constexpr std::string_view kTakesValue[] = {
        "-o", "-O", "-C", "-p", "-q", "-u", "-U", "-g", "-G", "-t", "-s", "-k",
        "--format", "--sort", "--pid", "--ppid", "--user", "--User", "--group", "--Group",
        "--sid", "--tty", "--quick-pid", "--cols", "--columns", "--width", "--rows", "--lines",
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        if (starts_with(a, "-") || a.find('e') == std::string::npos) continue;
        const bool is_value =
            i > 0 && std::find(std::begin(kTakesValue), std::end(kTakesValue), args[i - 1]) !=
                         std::end(kTakesValue);
        if (!is_value)
            return "Option ps interdite: " + a +
                   " (elle afficherait l'environnement des processus)";
    }
    return std::nullopt;
}

bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// An operand or option value that may name a file.
std::optional<std::string> check_path_candidate(const std::string& s, const fs::path& root) {
    if (s.empty()) return std::nullopt;
    const bool path_like = s.find('/') != std::string::npos || s == ".." ||
                           exists_no_follow(fs::path(s).is_absolute() ? fs::path(s) : root / s);
    if (!path_like) return std::nullopt;
    std::string why;
    if (!resolve_inside(root, s, why)) return why;
    return std::nullopt;
}

std::optional<std::string> check_arguments(const std::string& program,
                                           const std::vector<std::string>& args,
                                           const fs::path& root) {
    std::optional<std::string> refusal;
    if (program == "find") refusal = check_find(args);
    if (program == "grep") refusal = check_grep(args);
    if (program == "git") refusal = check_git(args, root);
    if (program == "ps") refusal = check_ps(args);
    if (refusal) return refusal;

    for (const auto& a : args) {
        if (a.size() > 1 && a[0] == '-') {
            const auto eq = a.find('=');
            if (starts_with(a, "--") && eq != std::string::npos) {
                if (auto why = check_path_candidate(a.substr(eq + 1), root)) return why;
                continue;
            }
            // A value glued to a short option ("-f/etc/x") cannot be told
            // from option letters, so it may not hold a path at all.
            if (a.find('/') != std::string::npos || a.find("..") != std::string::npos)
                return "Option collée à un chemin refusée: " + a +
                       " (séparez l'option et le chemin)";
            if (a[1] != '-') {
                for (std::size_t k = 2; k < a.size(); ++k) {
                    if (!exists_no_follow(root / a.substr(k))) continue;
                    if (auto why = check_path_candidate(a.substr(k), root)) return why;
                }
            }
            continue;
        }
        if (auto why = check_path_candidate(a, root)) return why;
    }
    return std::nullopt;
}

std::string describe_limit(std::chrono::milliseconds t) {
    if (t.count() % 1000 == 0) return std::to_string(t.count() / 1000) + " s";
    return std::to_string(t.count()) + " ms";
}

// The program the normalised name stands for: the toolkit's command line
// ships beside the daemon, which need not be on PATH.
std::optional<fs::path> program_to_run(const std::string& name) {
    if (name == "orvane-tool" && own_program()) {
        const auto beside = own_program()->parent_path() / name;
        if (::access(beside.c_str(), X_OK) == 0) return beside;
    }
    return find_program_in_path(name);
}

}  // namespace

std::optional<fs::path> resolve_inside(const fs::path& agent_dir, std::string_view requested,
                                       std::string& why, PathAccess access) {
    const std::string shown(requested);
    if (requested.empty()) {
        why = "Chemin vide";
        return std::nullopt;
    }
    if (requested.find('\0') != std::string_view::npos) {
        why = "Chemin invalide: " + shown;
        return std::nullopt;
    }
    std::error_code ec;
    const auto root = resolve_links(fs::absolute(agent_dir, ec));
    const fs::path req(shown);
    const auto resolved = resolve_links(req.is_absolute() ? req : fs::absolute(agent_dir) / req);
    if (!root || !resolved) {
        why = "Chemin irrésolu (trop de liens symboliques): " + shown;
        return std::nullopt;
    }
    const auto parts = components_below(*root, *resolved);
    if (!parts) {
        why = "Chemin hors du dossier agent, refusé: " + shown;
        return std::nullopt;
    }
    std::string reason = protected_reason(*parts, access);
    if (reason.empty() && own_program() && *own_program() == *resolved)
        reason = "programme de l'agent";
    if (reason.empty() && access == PathAccess::Change) {
        // Its siblings (orvane-tool, which run_command runs) are the program too.
        if (own_program() && components_below(own_program()->parent_path(), *resolved))
            reason = "dossier du programme de l'agent";
        else if (is_executable_file(*resolved))
            reason = "fichier exécutable";
    }
    if (!reason.empty()) {
        why = "Accès refusé: " + shown + " (" + reason + ", protégé)";
        return std::nullopt;
    }
    return resolved;
}

std::string program_name(std::string_view first_arg) {
    const auto slash = first_arg.find_last_of("/\\");
    std::string base = lower(slash == std::string_view::npos ? first_arg
                                                             : first_arg.substr(slash + 1));
    if (ends_with(base, ".exe")) base.resize(base.size() - 4);
    return base;
}

std::optional<fs::path> find_program_in_path(std::string_view name) {
    const auto path = core::env("PATH");
    if (!path || name.empty()) return std::nullopt;
    std::size_t start = 0;
    while (start <= path->size()) {
        auto end = path->find(':', start);
        if (end == std::string::npos) end = path->size();
        const fs::path dir(path->substr(start, end - start));
        start = end + 1;
        if (!dir.is_absolute()) continue;
        const auto candidate = dir / name;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

Json run_restricted_command(const std::string& command, const fs::path& agent_dir,
                            std::chrono::milliseconds timeout) {
    auto log = core::get_logger("ZAR_EZIRO");
    if (lower(core::env_or("AGENT_DEV_SHELL", "false")) != "true")
        return error_record("Outil shell désactivé. Set AGENT_DEV_SHELL=true en dev.");
    if (is_blank(command)) return error_record("Commande vide");
    if (command.find_first_of(";|&$`><\n\r") != std::string::npos)
        return error_record("Méta-caractères shell interdits (;|&$`<>)");

    std::vector<std::string> argv;
    try {
        argv = core::split_argv_posix(command);
    } catch (const std::exception& e) {
        return error_record(std::string("Parse argv échec: ") + e.what());
    }
    if (argv.empty()) return error_record("argv vide");

    const std::string base = program_name(argv.front());
    if (!is_allowed(base)) {
        log->info("Commande refusée (binaire): {}", command);
        return error_record("Binaire non autorisé: " + base + ". Whitelist: " +
                            allowed_programs_text());
    }
    const std::vector<std::string> args(argv.begin() + 1, argv.end());
    if (auto refusal = check_arguments(base, args, agent_dir)) {
        log->warn("Commande refusée: {} -> {}", command, *refusal);
        return error_record(std::move(*refusal));
    }

    const auto program = program_to_run(base);
    if (!program) return error_record("Programme introuvable sur cette machine: " + base);

    core::ProcessOptions options;
    options.argv.push_back(program->string());
    const auto run_args = base == "git" ? git_arguments(args, agent_dir) : args;
    options.argv.insert(options.argv.end(), run_args.begin(), run_args.end());
    options.cwd = agent_dir;
    options.timeout = timeout;
    options.max_output_bytes = kMaxCapturedBytes;
    options.env = core::EnvMode::InheritWithoutSecrets;
    if (base == "git") {
        options.extra_env["GIT_DIR"] = (agent_dir / ".git").string();
        options.extra_env["GIT_PAGER"] = "cat";
        options.extra_env["GIT_TERMINAL_PROMPT"] = "0";
        // Not even the index's stat cache is written back (status, describe).
        options.extra_env["GIT_OPTIONAL_LOCKS"] = "0";
    }

    log->info("Commande: {}", command);
    const auto result = core::run_process(options);
    if (result.timed_out)
        return error_record("Commande interrompue après " + describe_limit(timeout) +
                            " (délai dépassé): " + command);
    if (result.spawn_failed) return error_record(result.error);

    Json r = Json::object();
    r["output"] = core::utf8_prefix(core::utf8_valid_or_replace(result.stdout_text),
                                    kMaxStdoutChars);
    r["error"] = core::utf8_prefix(core::utf8_valid_or_replace(result.stderr_text),
                                   kMaxStderrChars);
    r["returncode"] = result.term_signal != 0 ? -result.term_signal : result.exit_code;
    return r;
}

}  // namespace orvane::agent::host
