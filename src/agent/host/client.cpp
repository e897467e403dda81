/*
 * Runs a conversation with the Messages API and carries out the tool loop itself. query adds the
 * user's text to the history and opens a reply; receive_message then alternates request_once,
 * which sends the history, stores the assistant turn, queues messages and records tool calls, and
 * run_tools, which runs those calls under a deadline and appends their answers as one user
 * message. The loop ends when finish queues a ResultMessage and clears in_reply, and every message
 * must be drained before the next query. Request size is estimated from JSON bytes with a
 * tokens-per-byte rate learnt from reported usage, and compact trims the history when the budget
 * is passed. MessagesApiOneShot sends a single prompt with no history.
 */
#include "agent/host/client.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"

namespace orvane::agent::host {

namespace {

auto logger() { return core::get_logger("xlm.llm"); }

// Used both to write the note and to recognise it, so a later compaction replaces the old note
// rather than stacking a new one.
constexpr std::string_view kCompactionNotePrefix = "[Contexte compacte:";

// Every text enters the conversation through here, made valid UTF-8 first:
// one bad byte (an exchange's error page cut mid-character) would otherwise
// make every later request of the session fail to serialise.
Json text_block(std::string text) {
    Json b = Json::object();
    b["type"] = "text";
    b["text"] = core::utf8_valid_or_replace(text);
    return b;
}

// Request sizes are measured the way the request is sent: never throwing.
std::size_t json_bytes(const Json& value) { return core::dump_safe(value).size(); }

// The cache_control marker that sets a prompt-cache breakpoint after the block carrying it.
Json ephemeral() {
    Json c = Json::object();
    c["type"] = "ephemeral";
    return c;
}

// A missing usage object, key or non-numeric value counts as 0, so accounting never throws on a
// partial usage report.
std::int64_t usage_value(const Json& usage, const char* key) {
    if (!usage.is_object()) return 0;
    const auto it = usage.find(key);
    if (it == usage.end() || !it->is_number()) return 0;
    return it->get<std::int64_t>();
}

// True for a user message whose content array holds at least one tool_result block; a user message
// with string content never counts.
bool is_tool_result_message(const Json& message) {
    if (message.value("role", "") != "user") return false;
    const auto& content = message["content"];
    if (!content.is_array()) return false;
    return std::any_of(content.begin(), content.end(), [](const Json& b) {
        return b.is_object() && b.value("type", "") == "tool_result";
    });
}

// A user message that starts an exchange (a query, not tool answers).
bool is_query_message(const Json& message) {
    return message.value("role", "") == "user" && !is_tool_result_message(message);
}

// Cuts to max_chars UTF-8 characters and adds a marker: 10000 characters with max 8000 give the
// first 8000 plus "\n... (tronque)", so the result is a little longer than max_chars.
std::string cut_text(const std::string& text, std::size_t max_chars) {
    if (core::utf8_length(text) <= max_chars) return text;
    return core::utf8_prefix(text, max_chars) + "\n... (tronque)";
}

// The id ties this answer to its tool_use block; the API expects one answer for each tool_use of
// the previous assistant message.
Json tool_result_block(const std::string& id, std::string text, bool is_error) {
    Json b = Json::object();
    b["type"] = "tool_result";
    b["tool_use_id"] = id;
    // The API refuses empty text blocks.
    if (text.empty()) text = "(vide)";
    b["content"] = Json::array({text_block(std::move(text))});
    if (is_error) b["is_error"] = true;
    return b;
}

}  // namespace

// Prices are per million tokens (account divides by 1e6). The match is by substring and "haiku" is
// tested last, so it wins if both names appear. ANTHROPIC_PRICES may override prices per exact
// model name, field by field, and fields it leaves out keep their defaults.
ModelPrice price_for(const std::string& model) {
    ModelPrice price;  // Opus
    if (model.find("sonnet") != std::string::npos) price = {3.0, 15.0, 0.3, 3.75};
    if (model.find("haiku") != std::string::npos) price = {1.0, 5.0, 0.1, 1.25};
    if (auto text = core::env("ANTHROPIC_PRICES")) {
        auto table = core::parse_tolerant(*text);
        if (table && table->is_object() && table->contains(model) && (*table)[model].is_object()) {
            const Json& p = (*table)[model];
            auto read = [&](const char* key, double& field) {
                if (p.contains(key) && p[key].is_number()) field = p[key].get<double>();
            };
            read("input", price.input);
            read("output", price.output);
            read("cache_read", price.cache_read);
            read("cache_write", price.cache_write);
        } else if (!table || !table->is_object()) {
            logger()->warn("ANTHROPIC_PRICES illisible (JSON attendu), tarifs par defaut");
        }
    }
    return price;
}

ClaudeAgentOptions default_options() {
    ClaudeAgentOptions o;
    // The environment value is floored at 4000 tokens: 1000 becomes 4000.
    o.context_budget_tokens = std::max<long long>(
        4000, core::env_int("ORVANE_CONTEXT_BUDGET_TOKENS", o.context_budget_tokens));
    return o;
}

std::int64_t estimate_tokens_from_bytes(std::size_t bytes) {
    // About three bytes per token, rounded up: 10 bytes give 4 tokens, 0 bytes give 0.
    return static_cast<std::int64_t>((bytes + 2) / 3);
}

// Holds all session state. history is what gets sent; queue is what the caller has still to read;
// pending_calls and pending_user_blocks carry tool work and owed answers from one step to the
// next.
struct ClaudeSDKClient::Impl {
    ClaudeAgentOptions options;
    MessagesApi api;
    ModelPrice price;
    std::map<std::string, SdkTool> tools;
    Json tool_defs = Json::array();

    // Alternating user and assistant messages, in the JSON form sent to the API.
    std::vector<Json> history;
    Json pending_user_blocks = Json::array();  // tool answers owed to the model
    std::deque<Message> queue;
    // Tool uses of the latest reply, waiting for run_tools.
    std::vector<ToolUseBlock> pending_calls;

    // True from query until finish; receive_message keeps making requests only while it is set.
    bool in_reply = false;
    bool closed = false;
    // API answers within the current reply, compared with max_turns.
    int turns = 0;
    bool usage_seen = false;
    std::int64_t sum_input = 0, sum_output = 0, sum_cache_write = 0, sum_cache_read = 0;
    std::chrono::steady_clock::time_point reply_start{};
    // Accumulates over the whole session, while the sums above are reset by each query.
    double total_cost = 0.0;

    // Tokens per byte of request JSON, learnt from the usage the API reports.
    double tokens_per_byte = 0.0;
    std::int64_t last_estimate = 0;
    std::int64_t compaction_count = 0;
    // Messages removed over the session; this is the number the compaction note shows.
    std::int64_t dropped_total = 0;

    // A transport without its own clock falls back to the agent's clock, so both measure time with
    // the same clock.
    static TransportOptions transport_for(const ClaudeAgentOptions& o) {
        TransportOptions t = o.transport;
        if (!t.clock) t.clock = o.clock;
        return t;
    }

    // MCP tools are added before the built-in ones, and add_tool keeps the first tool of a given
    // name. Null server entries are skipped.
    explicit Impl(ClaudeAgentOptions o)
        : options(std::move(o)), api(transport_for(options)), price(price_for(options.model)) {
        for (const auto& [server_name, server] : options.mcp_servers) {
            if (!server) continue;
            for (const auto& t : server->tools()) add_tool(t);
        }
        for (const auto& t : options.builtin_tools) add_tool(t);
        // A breakpoint on the last tool definition lets the whole tools block be cached.
        if (!tool_defs.empty()) tool_defs.back()["cache_control"] = ephemeral();
    }

    void add_tool(const SdkTool& t) {
        if (tools.count(t.name)) {
            logger()->warn("Outil {} declare deux fois: le premier est garde", t.name);
            return;
        }
        tools.emplace(t.name, t);
        Json def = Json::object();
        def["name"] = t.name;
        def["description"] = t.description;
        // A non-object schema is replaced by an empty object, and "type": "object" is added when
        // missing.
        Json schema = t.input_schema.is_object() ? t.input_schema : Json::object();
        if (!schema.contains("type")) schema["type"] = "object";
        def["input_schema"] = std::move(schema);
        tool_defs.push_back(std::move(def));
    }

    core::Clock& clock() { return options.clock ? *options.clock : core::real_clock(); }

    // ---------------------------------------------------------------- request
    Json request_head() const {
        Json body = Json::object();
        body["model"] = options.model;
        body["max_tokens"] = options.max_tokens;
        // An empty system prompt becomes a single space, since the API refuses empty text blocks.
        Json system = text_block(options.system_prompt.empty() ? std::string(" ")
                                                                : options.system_prompt);
        system["cache_control"] = ephemeral();
        body["system"] = Json::array({std::move(system)});
        if (!tool_defs.empty()) body["tools"] = tool_defs;
        return body;
    }

    Json build_request() const {
        Json body = request_head();
        Json messages = Json::array();
        for (const auto& m : history) messages.push_back(m);
        // Breakpoints on the newest turn and on the one before it: the
        // latter is where the previous request ended, so its whole prompt is
        // read from cache; the former is written for the next request.
        const std::size_t n = messages.size();
        // Example with five messages: indexes 4 and 2 are marked. With fewer than three messages
        // only the newest is marked, and string content gets no marker.
        for (std::size_t back : {std::size_t{1}, std::size_t{3}}) {
            if (n < back) continue;
            Json& content = messages[n - back]["content"];
            if (content.is_array() && !content.empty())
                content.back()["cache_control"] = ephemeral();
        }
        body["messages"] = std::move(messages);
        return body;
    }

    double effective_tokens_per_byte() const {
        // A margin over the learnt rate (texts differ from turn to turn), and
        // never below 4 bytes a token: an underestimate means a refused
        // request, an overestimate only an earlier compaction.
        return tokens_per_byte > 0 ? std::max(tokens_per_byte, 0.25) * 1.1 : 1.0 / 3.0;
    }

    std::int64_t estimate_bytes(std::size_t bytes) const {
        // Rounds up: 100000 bytes at 0.33 tokens a byte give 33000 tokens.
        return static_cast<std::int64_t>(std::ceil(double(bytes) * effective_tokens_per_byte()));
    }

    // The serialised head plus a fixed 64-byte margin.
    std::size_t head_bytes() const { return json_bytes(request_head()) + 64; }

    std::int64_t estimate_history(std::size_t head) const {
        std::size_t bytes = head;
        // One extra byte per message for the separator between array elements.
        for (const auto& m : history) bytes += json_bytes(m) + 1;
        return estimate_bytes(bytes);
    }

    // ------------------------------------------------------------- compaction
    void set_compaction_note(std::int64_t dropped) {
        if (history.empty()) return;
        Json& content = history.front()["content"];
        // String content is turned into a one-block array so the note can be inserted in front of
        // it.
        if (!content.is_array()) content = Json::array({text_block(content.get<std::string>())});
        // rfind with position 0 is a starts-with test.
        if (!content.empty() && content.front().value("type", "") == "text" &&
            content.front().value("text", "").rfind(kCompactionNotePrefix, 0) == 0)
            content.erase(content.begin());
        content.insert(content.begin(),
                       text_block(std::string(kCompactionNotePrefix) + " " +
                                  std::to_string(dropped) +
                                  " messages plus anciens retires de cette session pour rester "
                                  "sous le budget de contexte. Tes donnees persistent dans "
                                  "trading.db: relis-les avec les outils si besoin.]"));
    }

    // Cuts the conversation to about `target` estimated tokens: whole
    // exchanges from the front first, then the oldest tool rounds of the
    // exchange under way (a tool_use and its answers always go together),
    // then long tool results. The first message stays a user message.
    void compact(std::int64_t target, std::int64_t budget, const char* why) {
        // Sizes are measured once and then adjusted as messages go or shrink, so each estimate()
        // call avoids serialising everything again.
        const std::size_t head = head_bytes();
        const std::int64_t before = estimate_history(head);
        std::vector<std::size_t> sizes;
        sizes.reserve(history.size());
        std::size_t total = head;
        for (const auto& m : history) {
            sizes.push_back(json_bytes(m) + 1);
            total += sizes.back();
        }
        auto estimate = [&] { return estimate_bytes(total); };

        std::size_t drop = 0;  // messages [0, drop) go
        // Whole exchanges.
        while (estimate() > target) {
            // Finds the next query after drop. With [q1,a1,u1,q2,a2,q3,a3] the first pass drops
            // q1..u1 and the second q2,a2; for q3 no later query exists, so the loop breaks and
            // the exchange under way stays.
            std::size_t next = drop + 1;
            while (next < history.size() && !is_query_message(history[next])) ++next;
            if (next >= history.size()) break;  // the exchange under way: next phase
            for (std::size_t i = drop; i < next; ++i) total -= sizes[i];
            drop = next;
        }
        std::int64_t dropped = static_cast<std::int64_t>(drop);
        // drop always stops on a query, so the kept history still begins with a user query.
        history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(drop));
        sizes.erase(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(drop));

        // Tool rounds of the current exchange: [query, a1, u1, a2, u2, ...].
        while (estimate() > target && history.size() > 3 &&
               history[1].value("role", "") == "assistant" &&
               history[2].value("role", "") == "user") {
            total -= sizes[1] + sizes[2];
            history.erase(history.begin() + 1, history.begin() + 3);
            sizes.erase(sizes.begin() + 1, sizes.begin() + 3);
            dropped += 2;
        }

        // Long tool results and texts, oldest first.
        for (std::size_t cap : {std::size_t{8000}, std::size_t{2000}, std::size_t{500}}) {
            for (std::size_t i = 0; i < history.size() && estimate() > target; ++i) {
                Json& content = history[i]["content"];
                if (!content.is_array()) continue;
                bool changed = false;
                for (auto& block : content) {
                    const std::string type = block.value("type", "");
                    if (type == "tool_result" && block["content"].is_array()) {
                        for (auto& inner : block["content"]) {
                            if (inner.value("type", "") != "text") continue;
                            const std::string t = inner.value("text", "");
                            if (core::utf8_length(t) > cap) {
                                inner["text"] = cut_text(t, cap);
                                changed = true;
                            }
                        }
                    } else if (type == "text" && i + 1 < history.size()) {
                        const std::string t = block.value("text", "");
                        if (core::utf8_length(t) > cap) {
                            block["text"] = cut_text(t, cap);
                            changed = true;
                        }
                    }
                }
                // Only a changed message is serialised again, and the running total is adjusted by
                // the difference.
                if (changed) {
                    total -= sizes[i];
                    sizes[i] = json_bytes(history[i]) + 1;
                    total += sizes[i];
                }
            }
        }

        dropped_total += dropped;
        // The note counts every message removed so far in the session, not just this call's.
        set_compaction_note(dropped_total);
        ++compaction_count;
        // Measured afresh, because the note just added changes the size.
        const std::int64_t after = estimate_history(head);
        logger()->info(
            "Contexte compacte ({}): {} messages retires, ~{} -> ~{} tokens estimes (budget {})",
            why, dropped, before, after, budget);
    }

    // ----------------------------------------------------------------- turns
    void account(const Json& answer, std::size_t request_bytes) {
        const auto it = answer.find("usage");
        if (it == answer.end() || !it->is_object()) return;
        const Json& u = *it;
        const std::int64_t in = usage_value(u, "input_tokens");
        const std::int64_t out = usage_value(u, "output_tokens");
        const std::int64_t cw = usage_value(u, "cache_creation_input_tokens");
        const std::int64_t cr = usage_value(u, "cache_read_input_tokens");
        usage_seen = true;
        sum_input += in;
        sum_output += out;
        sum_cache_write += cw;
        sum_cache_read += cr;
        // Example: 10000 input tokens at 3.0 per million add 0.03.
        total_cost += (double(in) * price.input + double(out) * price.output +
                       double(cw) * price.cache_write + double(cr) * price.cache_read) /
                      1e6;
        // Cache writes and reads are reported apart from input_tokens, so the whole prompt is
        // their sum.
        const std::int64_t prompt = in + cw + cr;
        // Small requests are mostly fixed overhead, which says little about
        // the rate of a long conversation.
        if (prompt > 0 && request_bytes >= 16384)
            tokens_per_byte = double(prompt) / double(request_bytes);
    }

    void finish(std::string subtype, std::string stop_reason) {
        ResultMessage r;
        r.subtype = std::move(subtype);
        // Any subtype other than "success" marks the result as an error.
        r.is_error = r.subtype != "success";
        r.num_turns = turns;
        r.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            clock().steady_now() - reply_start)
                            .count();
        if (usage_seen) {
            Json u = Json::object();
            u["input_tokens"] = sum_input;
            u["cache_creation_input_tokens"] = sum_cache_write;
            u["cache_read_input_tokens"] = sum_cache_read;
            u["output_tokens"] = sum_output;
            r.usage = std::move(u);
        }
        r.total_cost_usd = total_cost;
        r.stop_reason = std::move(stop_reason);
        queue.emplace_back(std::move(r));
        // With in_reply cleared, receive_message returns nullopt once the queue is empty.
        in_reply = false;
    }

    // Tool uses already stored in the history must still get answers; these wait in
    // pending_user_blocks and go at the front of the next user message, whether that comes from
    // run_tools or from query.
    void owe_error_answers(const std::vector<ToolUseBlock>& calls, const std::string& why) {
        for (const auto& c : calls)
            pending_user_blocks.push_back(tool_result_block(c.id, why, true));
    }

    core::Task<void> request_once() {
        Json body = build_request();
        std::size_t bytes = json_bytes(body);
        std::int64_t estimate = estimate_bytes(bytes);
        const std::int64_t budget = options.context_budget_tokens;
        // Over budget, the history is compacted to compact_target_ratio of the budget before
        // sending.
        if (estimate > budget) {
            compact(static_cast<std::int64_t>(double(budget) * options.compact_target_ratio),
                    budget, "budget");
            body = build_request();
            bytes = json_bytes(body);
            estimate = estimate_bytes(bytes);
        }
        last_estimate = estimate;

        Json answer;
        bool too_long = false;
        try {
            auto call = api.create(body);
            answer = co_await std::move(call);
        } catch (const LlmError& e) {
            // Any other API error propagates and leaves the history ending with a user message,
            // which the next query then joins.
            if (!e.prompt_too_long()) throw;
            too_long = true;
        }
        if (too_long) {
            // Our estimate was short of the real count: learn from it and
            // cut harder, once.
            tokens_per_byte = std::max(tokens_per_byte, 1.0 / 3.0) * 1.5;
            compact(static_cast<std::int64_t>(double(budget) * options.compact_target_ratio / 2),
                    budget, "prompt trop long");
            body = build_request();
            bytes = json_bytes(body);
            last_estimate = estimate_bytes(bytes);
            auto retry = api.create(body);
            answer = co_await std::move(retry);
        }
        // Counts only answers that actually arrived.
        ++turns;
        account(answer, bytes);

        // The reply joins the conversation as sent back to the API later:
        // empty text blocks are refused there, so they are left out.
        Json stored = Json::array();
        AssistantMessage message;
        message.model = answer.value("model", options.model);
        std::vector<ToolUseBlock> calls;
        if (answer.contains("content") && answer["content"].is_array()) {
            for (const auto& block : answer["content"]) {
                const std::string type = block.value("type", "");
                if (type == "text") {
                    std::string text = block.value("text", "");
                    if (text.empty()) continue;
                    message.content.emplace_back(TextBlock{text});
                    stored.push_back(text_block(std::move(text)));
                } else if (type == "tool_use") {
                    ToolUseBlock call{block.value("id", ""), block.value("name", ""),
                                      block.contains("input") ? block["input"] : Json::object()};
                    message.content.emplace_back(call);
                    calls.push_back(call);
                    Json b = Json::object();
                    b["type"] = "tool_use";
                    b["id"] = call.id;
                    b["name"] = call.name;
                    b["input"] = call.input;
                    stored.push_back(std::move(b));
                } else if (type == "thinking" || type == "redacted_thinking") {
                    stored.push_back(block);  // must be sent back unchanged
                }
            }
        }
        // The API refuses an assistant message with no content, so a placeholder stands in.
        if (stored.empty()) stored.push_back(text_block("(pas de texte)"));
        Json assistant = Json::object();
        assistant["role"] = "assistant";
        assistant["content"] = std::move(stored);
        history.push_back(std::move(assistant));
        // The caller is shown the message only when it holds text or tool calls.
        if (!message.content.empty()) queue.emplace_back(std::move(message));

        const std::string stop_reason = answer.value("stop_reason", "");
        if (stop_reason == "tool_use" && !calls.empty()) {
            // Example with max_turns 10: if the tenth answer asks for tools, they get error
            // answers and the reply ends with error_max_turns.
            if (turns >= options.max_turns) {
                owe_error_answers(calls, "Limite de tours atteinte: outil non execute.");
                finish("error_max_turns", stop_reason);
            } else {
                pending_calls = std::move(calls);
            }
        } else {
            // Tool calls under another stop reason, such as a length cut, are answered as errors
            // rather than run.
            if (!calls.empty())
                owe_error_answers(calls, "Reponse coupee (" + stop_reason +
                                             "): outil non execute.");
            finish("success", stop_reason);
        }
    }

    // Takes the call by value so the coroutine frame owns it. Tools are looked up by bare name:
    // "mcp__srv__get" becomes "get", the search for "__" starting after the prefix.
    static core::Task<Json> run_one_tool(Impl* self, ToolUseBlock call) {
        std::string name = call.name;
        if (name.rfind("mcp__", 0) == 0) {  // mcp__<server>__<tool>
            const auto pos = name.find("__", 5);
            if (pos != std::string::npos) name = name.substr(pos + 2);
        }
        const auto it = self->tools.find(name);
        if (it == self->tools.end())
            co_return tool_result_block(call.id, "Outil inconnu: " + call.name, true);
        Json args = call.input.is_object() ? call.input : Json::object();
        try {
            auto run = it->second.handler(std::move(args));
            Json envelope = co_await std::move(run);
            // Either spelling of the error flag is accepted.
            const bool is_error = envelope.is_object() && (envelope.value("is_error", false) ||
                                                           envelope.value("isError", false));
            co_return tool_result_block(
                call.id, cut_text(envelope_text(envelope), self->options.max_tool_result_chars),
                is_error);
        } catch (const core::OperationCancelled&) {
            // Cancellation is rethrown, not turned into a tool answer.
            throw;
        } catch (const std::exception& e) {
            logger()->warn("Outil {} en echec: {}", call.name, e.what());
            // A handler's exception becomes an error answer of at most 4000 characters.
            co_return tool_result_block(call.id, cut_text(e.what(), 4000), true);
        } catch (...) {
            co_return tool_result_block(call.id, "echec inconnu", true);
        }
    }

    core::Task<void> run_tools() {
        std::vector<ToolUseBlock> calls = std::move(pending_calls);
        pending_calls.clear();
        std::vector<core::Task<Json>> tasks;
        tasks.reserve(calls.size());
        for (const auto& c : calls) tasks.push_back(run_one_tool(this, c));
        // Runs all calls under one tool_timeout and yields one outcome for each task, in the same
        // order.
        auto gather = core::gather_with_deadline(std::move(tasks), options.tool_timeout, clock());
        auto outcomes = co_await std::move(gather);
        // Answers owed from earlier come first in the same user message.
        Json blocks = std::move(pending_user_blocks);
        pending_user_blocks = Json::array();
        if (!blocks.is_array()) blocks = Json::array();
        // One block per call, in call order, so each tool_use gets exactly one tool_result whether
        // it succeeded, timed out or failed.
        for (std::size_t i = 0; i < calls.size(); ++i) {
            auto& o = outcomes[i];
            if (o.ok() && o.value) {
                blocks.push_back(std::move(*o.value));
            } else if (o.status == core::Outcome<Json>::Status::TimedOut) {
                blocks.push_back(tool_result_block(
                    calls[i].id, "Outil " + calls[i].name + ": delai depasse", true));
            } else {
                blocks.push_back(tool_result_block(calls[i].id, o.error, true));
            }
        }
        Json user = Json::object();
        user["role"] = "user";
        user["content"] = std::move(blocks);
        history.push_back(std::move(user));
    }
};

ClaudeSDKClient::ClaudeSDKClient(ClaudeAgentOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

ClaudeSDKClient::~ClaudeSDKClient() = default;

core::Task<void> ClaudeSDKClient::query(std::string text) {
    Impl& s = *impl_;
    // Calls must follow the order query, then receive until nullopt; anything else throws.
    if (s.closed) throw std::logic_error("query on a closed session");
    if (s.in_reply) throw std::logic_error("query before the previous reply was read");
    // Messages left unread from a previous reply are dropped.
    s.queue.clear();
    // Answers still owed to earlier tool uses go before the new text.
    Json content = std::move(s.pending_user_blocks);
    s.pending_user_blocks = Json::array();
    if (!content.is_array()) content = Json::array();
    // An empty query becomes "(vide)", since the API refuses empty text blocks.
    content.push_back(text_block(text.empty() ? std::string("(vide)") : std::move(text)));
    if (!s.history.empty() && s.history.back().value("role", "") == "user") {
        // A request that failed left our last message unanswered: this one
        // joins it rather than break the user/assistant alternation.
        for (auto& b : content) s.history.back()["content"].push_back(std::move(b));
    } else {
        Json user = Json::object();
        user["role"] = "user";
        user["content"] = std::move(content);
        s.history.push_back(std::move(user));
    }
    s.in_reply = true;
    // Per-reply counters start again here; total_cost keeps accumulating over the session.
    s.turns = 0;
    s.usage_seen = false;
    s.sum_input = s.sum_output = s.sum_cache_write = s.sum_cache_read = 0;
    s.reply_start = s.clock().steady_now();
    co_return;
}

// Queued messages come out first. While a reply is open and the queue is empty, it runs pending
// tools, then makes one request, and loops; nullopt comes once the reply has finished and
// everything has been read.
core::Task<std::optional<Message>> ClaudeSDKClient::receive_message() {
    Impl& s = *impl_;
    while (true) {
        if (!s.queue.empty()) {
            Message m = std::move(s.queue.front());
            s.queue.pop_front();
            co_return m;
        }
        if (!s.in_reply || s.closed) co_return std::nullopt;
        if (!s.pending_calls.empty()) {
            auto tools = s.run_tools();
            co_await std::move(tools);
        }
        auto step = s.request_once();
        co_await std::move(step);
    }
}

// Collects every message of the reply, the final ResultMessage included.
core::Task<std::vector<Message>> ClaudeSDKClient::receive_response() {
    std::vector<Message> out;
    while (true) {
        auto next = receive_message();
        auto m = co_await std::move(next);
        if (!m) break;
        out.push_back(std::move(*m));
    }
    co_return out;
}

// Afterwards query throws and receive_message returns nullopt.
void ClaudeSDKClient::close() {
    impl_->closed = true;
    impl_->in_reply = false;
    impl_->queue.clear();
}

MessagesApiOneShot::MessagesApiOneShot(TransportOptions transport, std::string model,
                                       int max_tokens)
    : api_([&] {
          // One-shot callers wait on the answer: a minute, as for `claude`.
          transport.request_timeout = std::min(transport.request_timeout, kOneShotTimeout);
          // The by-value transport is capped before api_ is built: timeout at most
          // kOneShotTimeout, at most one retry.
          transport.max_retries = std::min(transport.max_retries, 1);
          return transport;
      }()),
      model_(std::move(model)),
      max_tokens_(max_tokens) {}

// Sends one user message with no system prompt and no tools. All text blocks are joined and
// trimmed: "  Oui\n" gives "Oui". A blank answer throws empty_answer.
core::Task<std::string> MessagesApiOneShot::ask(std::string prompt) {
    Json body = Json::object();
    body["model"] = model_;
    body["max_tokens"] = max_tokens_;
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = Json::array({text_block(prompt.empty() ? std::string(" ") : prompt)});
    body["messages"] = Json::array({std::move(message)});
    auto call = api_.create(std::move(body));
    const Json answer = co_await std::move(call);
    std::string text;
    if (answer.contains("content") && answer["content"].is_array())
        for (const auto& block : answer["content"])
            if (block.value("type", "") == "text") text += block.value("text", "");
    const auto b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) throw LlmError(200, "empty_answer", "Anthropic: reponse vide");
    const auto e = text.find_last_not_of(" \t\r\n");
    co_return text.substr(b, e - b + 1);
}

core::Task<OneShotReply> MessagesApiOneShot::reply(std::string prompt) {
    OneShotReply out;
    try {
        auto pending = ask(std::move(prompt));
        out.text = co_await std::move(pending);
        out.kind = OneShotReply::Kind::Answer;
    } catch (const LlmError& e) {
        // A blank answer becomes NoOutput with empty text; other API errors become Failed with
        // their message.
        out.kind = e.type() == "empty_answer" ? OneShotReply::Kind::NoOutput
                                              : OneShotReply::Kind::Failed;
        out.text = out.kind == OneShotReply::Kind::NoOutput ? std::string() : e.what();
    } catch (const core::OperationCancelled&) {
        // Cancellation is passed on rather than reported as a failed reply.
        throw;
    } catch (const std::exception& e) {
        out.kind = OneShotReply::Kind::Failed;
        out.text = e.what();
    }
    co_return out;
}

std::unique_ptr<OneShot> default_one_shot(const std::filesystem::path& agent_dir) {
    return make_one_shot(agent_dir, []() -> std::unique_ptr<OneShot> {
        return std::make_unique<MessagesApiOneShot>(transport_from_environment());
    });
}

// Read-only views of session state, for monitoring and tests.
double ClaudeSDKClient::total_cost_usd() const { return impl_->total_cost; }
std::size_t ClaudeSDKClient::history_size() const { return impl_->history.size(); }
std::int64_t ClaudeSDKClient::compactions() const { return impl_->compaction_count; }
std::int64_t ClaudeSDKClient::last_estimated_tokens() const { return impl_->last_estimate; }

}  // namespace orvane::agent::host
