/*
 * Provides the host's own file and command tools for the model. Each tool pairs a name, a French
 * description, a JSON input schema and a handler lambda that holds a copy of the agent directory.
 * Read, Write and Edit are plain blocking functions handed to core::run_sync through run_blocking,
 * whose returned text is wrapped by text_result. Bash passes the command to run_restricted_command
 * and turns its record into text with bash_text. Every path is resolved with resolve_inside before
 * use, and any refusal is thrown as a runtime_error carrying a French message for the model.
 */
#include "agent/host/builtin_tools.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "agent/host/command_policy.hpp"
#include "core/files.hpp"
#include "core/runtime.hpp"

namespace orvane::agent::host {

namespace fs = std::filesystem;

namespace {

using Failure = std::runtime_error;

// Returns the named string member of args. A missing key, a non-object args, or a value of any
// other type (null and numbers included) throws, so a required text parameter never gets a
// default.
std::string string_param(const Json& args, const char* name) {
    // A non-object args is treated as having no members at all.
    const auto it = args.is_object() ? args.find(name) : args.end();
    if (it == args.end() || !it->is_string())
        throw Failure(fmt::format("Paramètre {} manquant ou invalide (texte attendu)", name));
    return it->get<std::string>();
}

// Models sometimes send 10.0 for 10; anything else is a mistake to report.
long long int_param(const Json& args, const char* name, long long fallback) {
    const auto it = args.is_object() ? args.find(name) : args.end();
    // An explicit null counts as omitted and gives the fallback, like an absent key.
    if (it == args.end() || it->is_null()) return fallback;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number_float()) {
        const double v = it->get<double>();
        // For example 10.0 returns 10, while 10.5 fails the floor test and NaN or infinity fail
        // isfinite. The 1e15 bound keeps the value among integers a double holds exactly and
        // inside the long long range, so the cast is defined.
        if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15)
            return static_cast<long long>(v);
    }
    throw Failure(fmt::format("Paramètre {} invalide (entier attendu)", name));
}

// An absent or null flag means false; only a JSON boolean is accepted, so a string such as "true"
// is refused, not coerced.
bool bool_param(const Json& args, const char* name) {
    const auto it = args.is_object() ? args.find(name) : args.end();
    if (it == args.end() || it->is_null()) return false;
    if (!it->is_boolean()) throw Failure(fmt::format("Paramètre {} invalide (booléen attendu)", name));
    return it->get<bool>();
}

// resolve_inside signals refusal with an empty optional and fills `why`; this turns that into a
// throw so handlers can use the resolved path directly. `access` tells reading apart from
// changing.
fs::path guarded(const fs::path& dir, const std::string& requested, PathAccess access) {
    std::string why;
    auto path = resolve_inside(dir, requested, why, access);
    if (!path) throw Failure(why);
    return *path;
}

// Nothing the model writes may be run: should a bit have appeared since
// the guard looked, it goes.
void strip_execute_bits(const fs::path& path) {
    // The error_code overload keeps a permissions failure from throwing, so the write that came
    // before still counts as done.
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::remove, ec);
}

// fs::status follows symlinks, and a status error leaves exists() false, so it is reported as "not
// found". The directory message points the model to Bash with ls.
void require_regular_file(const fs::path& path, const std::string& requested) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (!fs::exists(st)) throw Failure("Fichier introuvable: " + requested);
    if (fs::is_directory(st))
        throw Failure(requested + " est un dossier (pour le lister: Bash avec ls)");
    if (!fs::is_regular_file(st)) throw Failure(requested + " n'est pas un fichier ordinaire");
}

std::string read_file(const fs::path& dir, const Json& args) {
    const std::string requested = string_param(args, "file_path");
    const long long offset_arg = int_param(args, "offset", 1);
    const long long limit = int_param(args, "limit", kReadDefaultLines);
    // Offset 0 is accepted and treated as 1 by the max below; negative offsets and a limit of zero
    // or less are refused.
    if (offset_arg < 0) throw Failure("Paramètre offset invalide: numéro de ligne à partir de 1");
    if (limit <= 0) throw Failure("Paramètre limit invalide: nombre de lignes positif attendu");
    const long long first = std::max(1LL, offset_arg);

    const fs::path path = guarded(dir, requested, PathAccess::Read);
    require_regular_file(path, requested);
    std::error_code ec;
    // If the size cannot be read, the 32 MiB cap is skipped instead of refusing the file.
    const auto size = fs::file_size(path, ec);
    if (!ec && size > kReadMaxFileBytes)
        throw Failure(fmt::format("Fichier trop volumineux ({} octets, maximum {}): {}", size,
                                  kReadMaxFileBytes, requested));

    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("Lecture impossible: " + requested);
    {
        // Binary sniff: up to 8192 bytes are read, and a NUL among the gcount() bytes actually
        // read refuses the file.
        char head[8192];
        in.read(head, sizeof head);
        if (std::find(head, head + in.gcount(), '\0') != head + in.gcount())
            throw Failure("Fichier binaire, illisible en texte: " + requested);
        // A file shorter than the buffer sets eofbit and failbit; without clear() the seekg and
        // every getline after it would fail and the file would look empty.
        in.clear();
        in.seekg(0);
    }

    std::string out;
    std::string line;
    long long number = 0;
    long long shown = 0;
    std::size_t out_chars = 0;
    while (std::getline(in, line)) {
        ++number;
        // Lines before `first` are still read, only to keep `number` counting.
        if (number < first) continue;
        if (shown == limit || out_chars >= kReadMaxOutputChars) {
            out += fmt::format("(suite non affichée: relancez avec offset={})\n", number);
            return out;
        }
        // Invalid UTF-8 bytes are replaced so the answer stays valid text.
        std::string text = core::utf8_valid_or_replace(line);
        // Length and cut are in UTF-8 characters, not bytes.
        if (core::utf8_length(text) > kReadMaxLineChars)
            text = core::utf8_prefix(text, kReadMaxLineChars) + " [... ligne tronquée]";
        // The line number is right-aligned in six columns and followed by a tab, as cat -n prints.
        const std::string numbered = fmt::format("{:>6}\t{}\n", number, text);
        out_chars += core::utf8_length(numbered);
        out += numbered;
        ++shown;
    }
    // No line was read at all.
    if (number == 0) return "(fichier vide)";
    // The offset lies past the end: with offset 50 on a 10-line file the answer reports 10 lines.
    if (shown == 0)
        return fmt::format("(rien à partir de la ligne {}: le fichier compte {} lignes)", first,
                           number);
    return out;
}

std::string write_file(const fs::path& dir, const Json& args) {
    const std::string requested = string_param(args, "file_path");
    const std::string content = string_param(args, "content");
    const fs::path path = guarded(dir, requested, PathAccess::Change);
    std::error_code ec;
    // The error_code overload makes an error count as "not a directory".
    if (fs::is_directory(path, ec)) throw Failure(requested + " est un dossier");
    // Checked before writing: it decides both the 0600 mode of a new file and the verb in the
    // answer.
    const bool existed = fs::exists(path, ec);
    // This overload throws std::filesystem_error on failure, which reaches the caller like any
    // other refusal.
    fs::create_directories(path.parent_path());
    // A new file is the owner's alone; a replaced one keeps its mode, which
    // the guard found without any execute bit.
    core::atomic_write(path, content, /*private_0600=*/!existed);
    // Only a replaced file needs this; a new one is created with mode 0600 and no execute bit.
    if (existed) strip_execute_bits(path);
    return fmt::format("Fichier {}: {} ({} octets)", existed ? "remplacé" : "créé", requested,
                       content.size());
}

std::string edit_file(const fs::path& dir, const Json& args) {
    const std::string requested = string_param(args, "file_path");
    const std::string old_string = string_param(args, "old_string");
    const std::string new_string = string_param(args, "new_string");
    const bool replace_all = bool_param(args, "replace_all");
    // An empty old_string would match at every position.
    if (old_string.empty()) throw Failure("old_string est vide: rien à rechercher");
    if (old_string == new_string)
        throw Failure("old_string et new_string sont identiques: rien à changer");

    const fs::path path = guarded(dir, requested, PathAccess::Change);
    require_regular_file(path, requested);
    // read_text answers an empty optional when the file cannot be read.
    const auto text = core::read_text(path);
    if (!text) throw Failure("Fichier introuvable: " + requested);

    // Counts non-overlapping matches, since each search resumes after the previous match: "aa" in
    // "aaaa" counts 2, not 3.
    std::size_t count = 0;
    for (auto pos = text->find(old_string); pos != std::string::npos;
         pos = text->find(old_string, pos + old_string.size()))
        ++count;
    if (count == 0) throw Failure("old_string introuvable dans " + requested);
    if (count > 1 && !replace_all)
        throw Failure(fmt::format(
            "old_string apparaît {} fois dans {}: ajoutez du contexte pour le rendre unique, "
            "ou passez replace_all=true",
            count, requested));

    // The rebuild finds the same non-overlapping matches as the count, so the reported count
    // equals the number of replacements. Searches run over the original text, so a new_string that
    // contains old_string is never matched again.
    std::string result;
    result.reserve(text->size());
    std::size_t from = 0;
    for (auto pos = text->find(old_string); pos != std::string::npos;
         pos = text->find(old_string, from)) {
        result.append(*text, from, pos - from);
        result += new_string;
        from = pos + old_string.size();
    }
    // Appends the tail after the last match.
    result.append(*text, from);
    core::atomic_write(path, result);
    strip_execute_bits(path);
    return fmt::format("{}: {} remplacement{}", requested, count, count > 1 ? "s" : "");
}

std::string bash_text(const Json& record) {
    // A record without "returncode" means the command was refused or failed to run; its error
    // text, or "Commande refusée", is thrown.
    if (!record.contains("returncode")) throw Failure(record.value("error", "Commande refusée"));
    std::string out = record.value("output", "");
    const std::string err = record.value("error", "");
    const int code = record["returncode"].get<int>();
    // Standard error follows the output under a marker, with a newline added only when the output
    // does not already end with one. Output "ok", error "warn" and code 2 give
    // "ok\n[stderr]\nwarn\n[code de sortie: 2]".
    if (!err.empty()) {
        if (!out.empty() && out.back() != '\n') out += '\n';
        out += "[stderr]\n" + err;
    }
    if (code != 0) {
        if (!out.empty() && out.back() != '\n') out += '\n';
        out += fmt::format("[code de sortie: {}]", code);
    }
    // A silent, successful run still answers a non-empty text.
    if (out.empty()) out = "(aucune sortie)";
    return out;
}

// Handlers are coroutines with by-value parameters: they own what they use,
// whatever becomes of the std::function that started them.
using Blocking = std::string (*)(const fs::path&, const Json&);

core::Task<Json> run_blocking(Blocking fn, fs::path dir, Json args) {
    // The closure takes its own moved copies of the directory and arguments, so the blocking
    // function uses data that lives as long as the work.
    auto work = core::run_sync([fn, dir = std::move(dir), args = std::move(args)] {
        return fn(dir, args);
    });
    std::string text = co_await std::move(work);
    co_return text_result(std::move(text));
}

core::Task<Json> run_bash(fs::path dir, Json args) {
    std::string command;
    // A missing or non-string command is left empty for run_restricted_command to deal with; it is
    // not refused here as the file tools do.
    if (args.is_object() && args.contains("command") && args["command"].is_string())
        command = args["command"].get<std::string>();
    auto work = core::run_sync(
        [dir = std::move(dir), command = std::move(command)] {
            return run_restricted_command(command, dir);
        });
    const Json record = co_await std::move(work);
    co_return text_result(bash_text(record));
}

// Builds a JSON Schema for an object from its properties and the names it requires.
Json object_schema(Json properties, std::vector<std::string> required) {
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = std::move(required);
    return schema;
}

Json prop(const char* type, const char* description) {
    return Json{{"type", type}, {"description", description}};
}

constexpr const char* kPathDoc =
    "Chemin du fichier, relatif au dossier agent (ou absolu, dans ce dossier)";

// The description states the 2000-line and 2000-character limits in plain text, so it must change
// along with kReadDefaultLines and kReadMaxLineChars.
SdkTool read_tool(const fs::path& dir) {
    return tool("Read",
                "Lit un fichier texte du dossier agent et le rend avec ses lignes numerotees "
                "(comme cat -n). Par defaut les 2000 premieres lignes ; offset et limit pour "
                "lire plus loin. Lignes de plus de 2000 caracteres tronquees. Les reglages "
                "(.env), les secrets (security/, cloud/, .claude/) et les bases .db sont "
                "proteges : passe par les outils dedies.",
                object_schema(
                    Json{{"file_path", prop("string", kPathDoc)},
                         {"offset", prop("integer", "Numero de la premiere ligne lue (defaut 1)")},
                         {"limit", prop("integer", "Nombre de lignes lues (defaut 2000)")}},
                    {"file_path"}),
                [dir](Json args) { return run_blocking(&read_file, dir, std::move(args)); });
}

SdkTool write_tool(const fs::path& dir) {
    return tool("Write",
                "Ecrit un fichier texte dans le dossier agent : remplace tout son contenu, cree "
                "les dossiers manquants, ecriture atomique ; un nouveau fichier est prive "
                "(0600), jamais executable. Refuse les fichiers proteges (.env, security/, "
                "cloud/, bases .db, daemon.pid, .git, .claude, agent.log, etats de l'agent, "
                "fichiers executables, programme de l'agent).",
                object_schema(Json{{"file_path", prop("string", kPathDoc)},
                                   {"content", prop("string", "Contenu complet du fichier")}},
                              {"file_path", "content"}),
                [dir](Json args) { return run_blocking(&write_file, dir, std::move(args)); });
}

SdkTool edit_tool(const fs::path& dir) {
    return tool(
        "Edit",
        "Remplace old_string par new_string dans un fichier du dossier agent. old_string doit "
        "y figurer exactement une fois (copie-le depuis Read, sans les numeros de ligne), sauf "
        "avec replace_all=true qui remplace toutes les occurrences.",
        object_schema(
            Json{{"file_path", prop("string", kPathDoc)},
                 {"old_string", prop("string", "Texte exact a remplacer")},
                 {"new_string", prop("string", "Texte de remplacement")},
                 {"replace_all",
                  prop("boolean", "Remplacer toutes les occurrences (defaut false)")}},
            {"file_path", "old_string", "new_string"}),
        [dir](Json args) { return run_blocking(&edit_file, dir, std::move(args)); });
}

// The list of allowed programs is read when the tool is built, so the description shows the list
// as it stands at that moment.
SdkTool bash_tool(const fs::path& dir) {
    return tool("Bash",
                "Execute une commande dans le dossier agent, sans shell, parmi les programmes "
                "autorises : " +
                    allowed_programs_text() +
                    ". Pas de meta-caracteres (;|&$`<>), de redirection ni de chainage. Les "
                    "chemins restent dans le dossier agent, fichiers proteges exclus. Timeout "
                    "30s, sortie tronquee a 5000 caracteres (stdout) + 2000 (stderr). "
                    "Desactive sauf si AGENT_DEV_SHELL=true.",
                object_schema(Json{{"command", prop("string", "La ligne de commande")}},
                              {"command"}),
                [dir](Json args) { return run_bash(dir, std::move(args)); });
}

}  // namespace

// Wraps text as {"content": [{"type": "text", "text": ...}]}, the envelope shape every handler
// here returns.
Json text_result(std::string text) {
    Json block = Json::object();
    block["type"] = "text";
    block["text"] = std::move(text);
    Json envelope = Json::object();
    envelope["content"] = Json::array({std::move(block)});
    return envelope;
}

std::vector<SdkTool> builtin_tools(const fs::path& agent_dir,
                                   const std::vector<std::string>& allowed_names) {
    std::vector<SdkTool> tools;
    for (const auto& name : allowed_names) {
        // A repeated name is skipped, so each tool appears at most once, in the order of its first
        // mention; names that match none of the four add nothing.
        if (std::any_of(tools.begin(), tools.end(), [&](const SdkTool& t) { return t.name == name; }))
            continue;
        if (name == "Read") tools.push_back(read_tool(agent_dir));
        if (name == "Write") tools.push_back(write_tool(agent_dir));
        if (name == "Edit") tools.push_back(edit_tool(agent_dir));
        if (name == "Bash") tools.push_back(bash_tool(agent_dir));
    }
    return tools;
}

}  // namespace orvane::agent::host
