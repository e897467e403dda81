/*
 * Turns a concept's written rule into a strategy and runs it over candles. parse_rule_text splits
 * "si ... alors/then ..." text into conditions and a direction. rewrite_condition maps each
 * condition into a small rule language, which RuleExpression tokenizes, parses by recursive
 * descent into a flat node vector and evaluates on a BarContext. StrategyDesigner::design keeps
 * only the conditions that parse and adds exit rules and expected metrics. build_strategy_fn
 * parses the rules once and returns a backtest that computes indicators, simulates long trades bar
 * by bar and fills figures through fill_trade_figures.
 */
#include "learning/edge/strategy_designer.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "core/crypto.hpp"
#include "core/logging.hpp"
#include "core/numbers.hpp"

namespace orvane::learning::edge {

// ============================================================ rule language

struct RuleExpression::Node {
    // Children are indices into the same flat vector and are always added before their parent, so
    // the root has the highest index among its subtree.
    enum Kind { Number, Name, Negate, Not, Arith, And, Or, Compare } kind = Number;
    double value = 0;
    int field = -1;    // index into the bar context; -1 for an unknown name
    std::string name;  // for the failure text
    char op = 0;       // + - * /
    // Arith has two operands, Negate and Not have one, and And, Or and Compare have any number.
    std::vector<std::size_t> operands;
    // Compare holds one operator fewer than operands: "a < b <= c" stores [a, b, c] and ["<",
    // "<="].
    std::vector<std::string> comparisons;  // between successive operands
};

namespace {

auto log() { return core::get_logger("xlm.edge.design"); }

using Node = RuleExpression::Node;

struct Token {
    enum Kind { Number, Name, Op, LParen, RParen, End } kind = End;
    std::string text;
    double value = 0;
};

bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Splits rule text into numbers, names, operators and parentheses, and ends with one End token so
// the parser can always peek. Any other character throws RuleError.
std::vector<Token> tokenize(std::string_view s) {
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (digit(c) || (c == '.' && i + 1 < s.size() && digit(s[i + 1]))) {
            const std::size_t b = i;
            while (i < s.size() && digit(s[i])) ++i;
            if (i < s.size() && s[i] == '.') {
                ++i;
                while (i < s.size() && digit(s[i])) ++i;
            }
            // An exponent is consumed only when a digit follows the e and its optional sign.
            // Otherwise the e stays and the check below rejects it.
            if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
                std::size_t j = i + 1;
                if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
                if (j < s.size() && digit(s[j])) {
                    i = j;
                    while (i < s.size() && digit(s[i])) ++i;
                }
            }
            // A number glued to a letter, digit or underscore, as in "3x" or "1e", is rejected.
            // The message shows the text up to and including that character.
            if (i < s.size() && name_char(s[i]))
                throw RuleError("nombre invalide: " + std::string(s.substr(b, i - b + 1)));
            const auto v = core::parse_number(s.substr(b, i - b));
            if (!v || !std::isfinite(*v)) throw RuleError("nombre invalide");
            out.push_back({Token::Number, std::string(s.substr(b, i - b)), *v});
        } else if (name_start(c)) {
            const std::size_t b = i;
            while (i < s.size() && name_char(s[i])) ++i;
            out.push_back({Token::Name, std::string(s.substr(b, i - b)), 0});
        } else if (c == '(') {
            out.push_back({Token::LParen, "(", 0});
            ++i;
        } else if (c == ')') {
            out.push_back({Token::RParen, ")", 0});
            ++i;
        } else if (c == '<' || c == '>' || c == '=' || c == '!') {
            if (i + 1 < s.size() && s[i + 1] == '=') {
                out.push_back({Token::Op, std::string(s.substr(i, 2)), 0});
                i += 2;
            } else if (c == '<' || c == '>') {
                out.push_back({Token::Op, std::string(1, c), 0});
                ++i;
            } else {
                throw RuleError(std::string("operateur invalide: ") + c);
            }
        } else if (c == '+' || c == '-' || c == '*' || c == '/') {
            out.push_back({Token::Op, std::string(1, c), 0});
            ++i;
        } else {
            throw RuleError("caractere invalide dans la regle");
        }
    }
    out.push_back({Token::End, "", 0});
    return out;
}

bool is_comparison(const Token& t) {
    return t.kind == Token::Op && (t.text == "<" || t.text == "<=" || t.text == ">" ||
                                   t.text == ">=" || t.text == "==" || t.text == "!=");
}
bool is_word(const Token& t, const char* w) { return t.kind == Token::Name && t.text == w; }

// Recursive descent, Python's precedence: or < and < not < comparisons <
// + - < * / < leading minus.
class Parser {
  public:
    Parser(std::vector<Token> tokens, std::vector<Node>& nodes)
        : tokens_(std::move(tokens)), nodes_(nodes) {}

    // Tokens left after a complete expression, as in "rsi < 30 40", throw rather than being
    // ignored.
    std::size_t parse() {
        const std::size_t root = or_expr();
        if (peek().kind != Token::End) throw RuleError("texte en trop: " + peek().text);
        return root;
    }

  private:
    // Counts nesting on or-expressions, not, leading minus and parentheses. Past kMaxRuleDepth it
    // throws RuleError, so nested text fails before deep recursion. The destructor restores the
    // count on every exit, including throws.
    struct Depth {
        explicit Depth(std::size_t& d) : d_(d) {
            if (++d_ > kMaxRuleDepth) throw RuleError("regle trop imbriquee");
        }
        ~Depth() { --d_; }
        std::size_t& d_;
    };

    const Token& peek() const { return tokens_[pos_]; }
    Token take() {
        const Token t = tokens_[pos_];
        // End is never consumed, so peek stays valid after the last token.
        if (t.kind != Token::End) ++pos_;
        return t;
    }
    std::size_t add(Node n) {
        nodes_.push_back(std::move(n));
        return nodes_.size() - 1;
    }

    std::size_t or_expr() {
        Depth guard(depth_);
        std::size_t left = and_expr();
        // A lone operand is returned as it is. An Or node is made only when an "or" follows, and
        // it collects every following "or" operand flat.
        if (!is_word(peek(), "or")) return left;
        Node n;
        n.kind = Node::Or;
        n.operands.push_back(left);
        while (is_word(peek(), "or")) {
            take();
            n.operands.push_back(and_expr());
        }
        return add(std::move(n));
    }
    std::size_t and_expr() {
        std::size_t left = not_expr();
        if (!is_word(peek(), "and")) return left;
        Node n;
        n.kind = Node::And;
        n.operands.push_back(left);
        while (is_word(peek(), "and")) {
            take();
            n.operands.push_back(not_expr());
        }
        return add(std::move(n));
    }
    std::size_t not_expr() {
        if (is_word(peek(), "not")) {
            Depth guard(depth_);
            take();
            Node n;
            n.kind = Node::Not;
            n.operands.push_back(not_expr());
            return add(std::move(n));
        }
        return comparison();
    }
    std::size_t comparison() {
        std::size_t left = sum();
        if (!is_comparison(peek())) return left;
        Node n;
        n.kind = Node::Compare;
        n.operands.push_back(left);
        // Chained comparisons build one node, as in Python: "20 < rsi < 40" is one Compare over
        // three operands.
        while (is_comparison(peek())) {
            n.comparisons.push_back(take().text);
            n.operands.push_back(sum());
        }
        return add(std::move(n));
    }
    std::size_t sum() {
        std::size_t left = term();
        // Left-associative: "a - b - c" becomes (a - b) - c.
        while (peek().kind == Token::Op && (peek().text == "+" || peek().text == "-")) {
            Node n;
            n.kind = Node::Arith;
            n.op = take().text[0];
            n.operands = {left, term()};
            left = add(std::move(n));
        }
        return left;
    }
    std::size_t term() {
        std::size_t left = unary();
        while (peek().kind == Token::Op && (peek().text == "*" || peek().text == "/")) {
            Node n;
            n.kind = Node::Arith;
            n.op = take().text[0];
            n.operands = {left, unary()};
            left = add(std::move(n));
        }
        return left;
    }
    std::size_t unary() {
        if (peek().kind == Token::Op && peek().text == "-") {
            Depth guard(depth_);
            take();
            Node n;
            n.kind = Node::Negate;
            n.operands.push_back(unary());
            return add(std::move(n));
        }
        return primary();
    }
    std::size_t primary() {
        const Token t = take();
        if (t.kind == Token::Number) {
            Node n;
            n.kind = Node::Number;
            n.value = t.value;
            return add(std::move(n));
        }
        if (t.kind == Token::Name) {
            // Keywords cannot be operands, so "rsi < and" fails here.
            if (t.text == "and" || t.text == "or" || t.text == "not")
                throw RuleError("mot inattendu: " + t.text);
            Node n;
            n.kind = Node::Name;
            n.name = t.text;
            // An unknown name still parses, with field -1, and fails only when evaluated, so
            // is_valid accepts it.
            for (std::size_t k = 0; k < kBarNames.size(); ++k)
                if (kBarNames[k] == t.text) n.field = static_cast<int>(k);
            return add(std::move(n));
        }
        if (t.kind == Token::LParen) {
            Depth guard(depth_);
            const std::size_t inner = or_expr();
            // No node is made for the parentheses; the index of the inner expression is returned.
            if (take().kind != Token::RParen) throw RuleError("parenthese non fermee");
            return inner;
        }
        throw RuleError(t.kind == Token::End ? "regle incomplete" : "symbole inattendu: " + t.text);
    }

    std::vector<Token> tokens_;
    std::vector<Node>& nodes_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
};

// Every value is a double. Comparisons and not yield 1.0 or 0.0, and any non-zero value counts as
// true.
double eval_node(const std::vector<Node>& nodes, std::size_t at, const BarContext& bar) {
    const Node& n = nodes[at];
    switch (n.kind) {
        case Node::Number: return n.value;
        case Node::Name:
            if (n.field < 0) throw RuleError("nom inconnu dans la regle: " + n.name);
            return bar[static_cast<std::size_t>(n.field)];
        case Node::Negate: return -eval_node(nodes, n.operands[0], bar);
        case Node::Not: return eval_node(nodes, n.operands[0], bar) == 0.0 ? 1.0 : 0.0;
        case Node::Arith: {
            const double a = eval_node(nodes, n.operands[0], bar);
            const double b = eval_node(nodes, n.operands[1], bar);
            switch (n.op) {
                case '+': return a + b;
                case '-': return a - b;
                case '*': return a * b;
                default:
                    // Division by exactly zero throws instead of producing an infinity.
                    if (b == 0.0) throw RuleError("division par zero dans la regle");
                    return a / b;
            }
        }
        // Short-circuits as in Python. And returns 0 at the first zero operand, or else the last
        // value; Or returns the first non-zero value.
        case Node::And: {
            double v = 0;
            for (std::size_t k : n.operands) {
                v = eval_node(nodes, k, bar);
                if (v == 0.0) return v;
            }
            return v;
        }
        case Node::Or: {
            double v = 0;
            for (std::size_t k : n.operands) {
                v = eval_node(nodes, k, bar);
                if (v != 0.0) return v;
            }
            return v;
        }
        case Node::Compare: {
            double left = eval_node(nodes, n.operands[0], bar);
            for (std::size_t k = 0; k < n.comparisons.size(); ++k) {
                const double right = eval_node(nodes, n.operands[k + 1], bar);
                const std::string& op = n.comparisons[k];
                const bool ok = op == "<"    ? left < right
                                : op == "<=" ? left <= right
                                : op == ">"  ? left > right
                                : op == ">=" ? left >= right
                                : op == "==" ? left == right
                                             : left != right;
                // The previous right side becomes the next left side: with rsi 25, "20 < rsi < 40"
                // checks 20 < 25, then 25 < 40, and gives 1.0.
                if (!ok) return 0.0;
                left = right;
            }
            return 1.0;
        }
    }
    return 0.0;
}

}  // namespace

RuleExpression RuleExpression::parse(std::string_view text) {
    // The length cap is checked before any tokenizing.
    if (text.size() > kMaxRuleLength) throw RuleError("regle trop longue");
    // Nodes go into a fresh shared vector, and the expression takes it only after parsing
    // succeeds.
    auto nodes = std::make_shared<std::vector<Node>>();
    Parser parser(tokenize(text), *nodes);
    RuleExpression e;
    e.root_ = parser.parse();
    e.text_ = std::string(text);
    e.nodes_ = std::move(nodes);
    return e;
}

// Only RuleError counts as invalid; other exceptions propagate to the caller.
bool RuleExpression::is_valid(std::string_view text) {
    try {
        parse(text);
        return true;
    } catch (const RuleError&) {
        return false;
    }
}

double RuleExpression::evaluate(const BarContext& bar) const {
    // An expression that was never parsed has no nodes and throws.
    if (!nodes_) throw RuleError("regle vide");
    return eval_node(*nodes_, root_, bar);
}

// ============================================================ design

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(const std::string& s, bool underscores = false) {
    auto strip = [&](char c) { return blank(c) || (underscores && c == '_'); };
    std::size_t b = 0, e = s.size();
    while (b < e && strip(s[b])) ++b;
    while (e > b && strip(s[e - 1])) --e;
    return s.substr(b, e - b);
}

void replace_all(std::string& s, const std::string& what, const std::string& with) {
    // The search resumes after the inserted text, so a replacement that contains the searched text
    // does not loop.
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
}

// A letter, digit or underscore (any non-ASCII byte counts as part of a
// letter, as accented letters are word characters).
bool word_byte(char c) {
    return name_char(c) || (static_cast<unsigned char>(c) & 0x80) != 0;
}

}  // namespace

// Normalises one condition into the rule language by lower-casing it, deleting filler words and
// replacing comparison words with symbols. E.g. "RSI est inférieur 30" becomes "rsi inférieur 30",
// then "rsi < 30". Text that ends up empty gives the default "rsi < 40".
std::string rewrite_condition(const std::string& condition) {
    std::string s = core::utf8_lower(trim(condition));
    // These deletions match anywhere in the text, not only whole words.
    for (const char* w : {"l'", "la ", "le ", "doit être ", "est "}) replace_all(s, w, "");
    replace_all(s, "inférieur", "<");
    replace_all(s, "supérieur", ">");
    replace_all(s, "égale", "==");
    replace_all(s, "croise au-dessus", "cross_bullish");
    replace_all(s, "croise en-dessous", "cross_bearish");
    {
        // Each brace group, with the blanks around it, becomes one blank.
        std::string out;
        std::size_t i = 0;
        while (i < s.size()) {
            // An unclosed "{" is kept as a plain character.
            const auto close = s[i] == '{' ? s.find('}', i) : std::string::npos;
            if (close == std::string::npos) {
                out += s[i++];
                continue;
            }
            while (!out.empty() && blank(out.back())) out.pop_back();
            i = close + 1;
            while (i < s.size() && blank(s[i])) ++i;
            out += ' ';
        }
        s = std::move(out);
    }
    {
        std::string out;
        for (std::size_t i = 0; i < s.size();) {
            // An underscore followed by blanks becomes one blank, and an underscore before a digit
            // becomes a blank: "rsi_ 30" and "rsi_30" both give "rsi 30".
            if (s[i] == '_' && i + 1 < s.size() && blank(s[i + 1])) {
                while (i + 1 < s.size() && blank(s[i + 1])) ++i;
                out += ' ';
                ++i;
            } else if (s[i] == '_' && i + 1 < s.size() && digit(s[i + 1])) {
                out += ' ';
                ++i;
            } else {
                out += s[i++];
            }
        }
        s = std::move(out);
    }
    {
        // "and" glued between word characters is the connective.
        std::string out;
        for (std::size_t i = 0; i < s.size();) {
            // E.g. "x>1andy<2" becomes "x>1 and y<2". A word byte is needed on both sides, so
            // "and" at the very start is handled by the step below.
            if (i > 0 && i + 3 < s.size() && s.compare(i, 3, "and") == 0 && word_byte(s[i - 1]) &&
                word_byte(s[i + 3])) {
                out += " and ";
                i += 3;
            } else {
                out += s[i++];
            }
        }
        s = std::move(out);
    }
    // A leading "and" is split from what follows, e.g. "andrsi" becomes "and rsi" after the trim.
    if (s.rfind("and", 0) == 0) s = " and " + s.substr(3);
    // Blank runs are collapsed first, then blanks and underscores are stripped from both ends.
    s = trim(core::utf8_collapse_spaces(s), true);
    return s.empty() ? "rsi < 40" : s;
}

// Splits "si <conditions> alors|then <action>" into conditions joined by " et " and a direction.
// E.g. "Si rsi inférieur 30 et volume supérieur 1000 alors achat" gives two conditions and BUY.
// Text without "si " or without "alors"/"then" returns an empty ParsedRule.
ParsedRule parse_rule_text(const std::string& rule_text) {
    ParsedRule r;
    const std::string text = trim(core::utf8_lower(rule_text));
    if (text.find("si ") == std::string::npos) return r;
    // "alors" is searched for first; "then" is used only when "alors" is absent.
    std::size_t cut = text.find("alors");
    std::size_t cut_len = 5;
    if (cut == std::string::npos) {
        cut = text.find("then");
        cut_len = 4;
    }
    if (cut == std::string::npos) return r;
    std::string head = trim(text.substr(0, cut));
    const std::string tail = text.substr(cut + cut_len);
    if (head.rfind("si ", 0) == 0) head = head.substr(3);
    std::size_t from = 0;
    while (true) {
        const auto at = head.find(" et ", from);
        const std::string piece = trim(head.substr(from, at == std::string::npos ? std::string::npos : at - from));
        // Empty pieces, as from doubled " et ", are dropped.
        if (!piece.empty()) r.conditions.push_back(piece);
        if (at == std::string::npos) break;
        from = at + 4;
    }
    const bool buy = tail.find("buy") != std::string::npos ||
                     tail.find("achat") != std::string::npos ||
                     tail.find("achete") != std::string::npos;
    // Any tail without a buy word, including an empty tail, gives SELL.
    r.direction = buy ? "BUY" : "SELL";
    return r;
}

Json Strategy::to_dict() const {
    Json d = Json::object();
    d["strategy_id"] = strategy_id;
    d["concept_id"] = concept_id;
    d["entry_rules"] = entry_rules;
    d["exit_rules"] = exit_rules;
    d["sizing"] = Json{{"kelly_fraction", sizing.kelly_fraction},
                       {"max_position_pct", sizing.max_position_pct},
                       {"stop_loss_atr_mult", sizing.stop_loss_atr_mult},
                       {"take_profit_rr", sizing.take_profit_rr}};
    d["expected_metrics"] = Json{{"sharpe", expected_sharpe},
                                 {"win_rate", expected_win_rate},
                                 {"max_dd", expected_max_dd}};
    return d;
}

StrategyDesigner::StrategyDesigner(StrategySizing sizing) : sizing_(sizing) {}

Strategy StrategyDesigner::design(const Concept& concept_) const {
    Strategy s;
    s.concept_id = concept_.concept_id;
    // The first 8 hex characters of the hash of the concept id, so the same concept always yields
    // the same strategy id.
    s.strategy_id = "strat_" + core::sha256_hex(concept_.concept_id).substr(0, 8);
    s.sizing = sizing_;
    const ParsedRule parsed = parse_rule_text(concept_.rule_text);
    for (const auto& c : parsed.conditions) {
        std::string expr = rewrite_condition(c);
        // Conditions that do not parse are logged and dropped. If none remain, "rsi < 40" is used
        // below.
        if (RuleExpression::is_valid(expr))
            s.entry_rules.push_back(std::move(expr));
        else
            log()->debug("Condition invalide ignoree: {}", expr);
    }
    if (s.entry_rules.empty()) s.entry_rules.push_back("rsi < 40");
    // Exit rules depend only on the direction: BUY exits on high rsi or band position, and any
    // other direction on low ones.
    if (parsed.direction == "BUY")
        s.exit_rules = {"rsi > 70", "bb_pct_b > 0.9"};
    else
        s.exit_rules = {"rsi < 30", "bb_pct_b < 0.1"};
    // A stored concept without a confidence counts as a coin flip.
    const double c = concept_.avg_confidence > 0 ? concept_.avg_confidence : 0.5;
    // E.g. confidence 0.7 gives sharpe 0.2 x 3 = 0.6 and max drawdown 0.3 x 0.3 = 0.09. Confidence
    // 0.4 gives sharpe 0 (clamped) and drawdown 0.18.
    s.expected_sharpe = core::py_round(std::max(0.0, (c - 0.5) * 3), 4);
    s.expected_max_dd = core::py_round((1 - c) * 0.3, 4);
    s.expected_win_rate = c;
    return s;
}

// ============================================================ strategy function

BarIndicators compute_bar_indicators(const backtest::PriceHistory& candles) {
    const std::size_t n = candles.size();
    const auto& close = candles.close;
    BarIndicators ind;
    // RSI stays 50 for the first 14 bars, and for every bar of a series of 15 bars or fewer.
    ind.rsi.assign(n, 50.0);
    if (n > 14) {
        // The seed is the mean gain and mean loss over the first 14 changes. From bar 14 on, each
        // is smoothed with weight 13/14 on the previous value, and a zero smoothed loss gives 100.
        double gain = 0, loss = 0;
        for (std::size_t i = 1; i <= 14; ++i) {
            const double ch = close[i] - close[i - 1];
            gain += std::max(ch, 0.0);
            loss += std::max(-ch, 0.0);
        }
        gain /= 14;
        loss /= 14;
        for (std::size_t i = 14; i < n; ++i) {
            const double ch = close[i] - close[i - 1];
            gain = (gain * 13 + std::max(ch, 0.0)) / 14;
            loss = (loss * 13 + std::max(-ch, 0.0)) / 14;
            const double v = loss == 0 ? 100.0 : 100.0 - 100.0 / (1.0 + gain / loss);
            ind.rsi[i] = std::clamp(v, 0.0, 100.0);
        }
    }
    auto ema = [](const std::vector<double>& x, int p) {
        std::vector<double> e(x.size());
        const double k = 2.0 / (p + 1);
        // Seeded with the first value, so every EMA starts at its first input without a warm-up
        // gap.
        for (std::size_t i = 0; i < x.size(); ++i) e[i] = i == 0 ? x[0] : x[i] * k + e[i - 1] * (1 - k);
        return e;
    };
    ind.ema12 = ema(close, 12);
    ind.ema26 = ema(close, 26);
    ind.macd_line.resize(n);
    for (std::size_t i = 0; i < n; ++i) ind.macd_line[i] = ind.ema12[i] - ind.ema26[i];
    ind.macd_signal = ema(ind.macd_line, 9);
    const auto middle = ema(close, 20);
    // Before bar 20 the bands sit at close[0] and %b is 0.5.
    ind.bb_lower.assign(n, n ? close[0] : 0.0);
    ind.bb_upper.assign(n, n ? close[0] : 0.0);
    ind.bb_pct_b.assign(n, 0.5);
    for (std::size_t i = 20; i < n; ++i) {
        double mean = 0;
        // The deviation uses the 20 closes before bar i, bar i excluded, around their plain mean.
        // The band centre is the 20-period EMA at bar i.
        for (std::size_t k = i - 20; k < i; ++k) mean += close[k];
        mean /= 20;
        double var = 0;
        for (std::size_t k = i - 20; k < i; ++k) var += (close[k] - mean) * (close[k] - mean);
        const double sd = std::sqrt(var / 20);
        ind.bb_upper[i] = middle[i] + 2 * sd;
        ind.bb_lower[i] = middle[i] - 2 * sd;
        const double width = ind.bb_upper[i] - ind.bb_lower[i];
        // Zero width, as with 20 equal closes, gives %b 0.5 instead of a division by zero.
        ind.bb_pct_b[i] = width > 0 ? (close[i] - ind.bb_lower[i]) / width : 0.5;
    }
    ind.atr.assign(n, 0.0);
    std::vector<double> tr(n, 0.0);
    for (std::size_t i = 1; i < n; ++i) {
        const double h = candles.high[i], l = candles.low[i], pc = close[i - 1];
        // True range is the largest of high minus low and the two gaps to the previous close; bar
        // 0 keeps 0.
        tr[i] = std::max({h - l, std::abs(h - pc), std::abs(l - pc)});
    }
    if (n > 14) {
        double a = 0;
        for (std::size_t i = 1; i <= 14; ++i) a += tr[i];
        a /= 14;
        // ATR starts at bar 14 as the mean of the first 14 true ranges, then uses the same 13/14
        // smoothing as RSI.
        ind.atr[14] = a;
        for (std::size_t i = 15; i < n; ++i) ind.atr[i] = (ind.atr[i - 1] * 13 + tr[i]) / 14;
    }
    // The floor keeps every ATR positive, including the zeros before bar 14.
    for (auto& v : ind.atr) v = std::max(v, 1e-8);
    return ind;
}

BarContext bar_context(const backtest::PriceHistory& candles, const BarIndicators& ind,
                       std::size_t i) {
    // Each cross field is 1.0 only on the bar where the MACD line moves above (or below) its
    // signal after not being above (below) on the previous bar. At bar 0 any side counts as a
    // cross.
    const bool above = ind.macd_line[i] > ind.macd_signal[i];
    const bool below = ind.macd_line[i] < ind.macd_signal[i];
    const bool was_above = i > 0 && ind.macd_line[i - 1] > ind.macd_signal[i - 1];
    const bool was_below = i > 0 && ind.macd_line[i - 1] < ind.macd_signal[i - 1];
    return BarContext{ind.rsi[i],
                      ind.rsi[i],
                      ind.macd_line[i],
                      ind.macd_signal[i],
                      above && !was_above ? 1.0 : 0.0,
                      below && !was_below ? 1.0 : 0.0,
                      ind.ema12[i],
                      ind.ema26[i],
                      ind.bb_lower[i],
                      ind.bb_upper[i],
                      ind.bb_pct_b[i],
                      ind.atr[i],
                      candles.close[i],
                      candles.high[i],
                      candles.low[i],
                      candles.volume[i]};
}

backtest::BacktestResult run_rule_strategy(const backtest::PriceHistory& candles,
                                           const std::vector<RuleExpression>& entry,
                                           const std::vector<RuleExpression>& exit,
                                           const StrategySizing& sizing) {
    const std::size_t n = candles.size();
    backtest::BacktestResult r;
    std::vector<double> pnls;
    auto close_trade = [&](std::size_t entry_idx, std::size_t exit_idx) {
        const double e = candles.close[entry_idx], x = candles.close[exit_idx];
        // The return is the fractional change from entry close to exit close: entry 100 and exit
        // 103 give 0.03.
        const double pnl = (x - e) / e;
        pnls.push_back(pnl);
        Json t = Json::object();
        t["entry_idx"] = entry_idx;
        t["exit_idx"] = exit_idx;
        t["entry_price"] = e;
        t["exit_price"] = x;
        t["pnl"] = pnl;
        t["side"] = "LONG";
        r.trades.push_back(std::move(t));
    };
    // With 50 bars or fewer there are no trades, the figures are those of an empty list and the
    // equity curve is [1.0].
    if (n > 50) {
        const BarIndicators ind = compute_bar_indicators(candles);
        std::optional<std::size_t> open;
        // Bars before 50 are skipped as warm-up for the indicators.
        for (std::size_t i = 50; i < n; ++i) {
            const double c = candles.close[i];
            // With no position open, every entry rule must hold on the bar. The position opens at
            // that bar's close, and exits are checked from the next bar on.
            if (!open) {
                if (entry.empty()) continue;
                const BarContext bar = bar_context(candles, ind, i);
                bool all = true;
                for (const auto& rule : entry)
                    if (!rule.holds(bar)) {
                        all = false;
                        break;
                    }
                if (all) open = i;
                continue;
            }
            const double e = candles.close[*open];
            // Stop and target are measured from the entry close using the current bar's ATR: entry
            // 100, ATR 2, stop multiple 1.5 and take-profit 3 give a stop of 97 and a target of
            // 106.
            const double stop = e - sizing.stop_loss_atr_mult * ind.atr[i];
            const double target = e + sizing.take_profit_rr * ind.atr[i];
            // A trade also leaves after being held more than 100 bars.
            bool leave = c <= stop || c >= target || i - *open > 100;
            if (!leave) {
                const BarContext bar = bar_context(candles, ind, i);
                for (const auto& rule : exit)
                    if (rule.holds(bar)) {
                        leave = true;
                        break;
                    }
            }
            if (leave) {
                close_trade(*open, i);
                open.reset();
            }
        }
        // A position still open at the end is closed at the last close.
        if (open) close_trade(*open, n - 1);
    }

    fill_trade_figures(r, pnls);
    double growth = 1.0;
    r.equity_curve.push_back(1.0);
    // Returns compound: pnls 0.1 and -0.05 give a curve of 1, 1.1, 1.045 and a total return of
    // 4.5%.
    for (double p : pnls) {
        growth *= 1 + p;
        r.equity_curve.push_back(core::py_round(growth, 6));
    }
    r.total_return_pct = pnls.empty() ? 0.0 : core::py_round((growth - 1) * 100, 4);
    return r;
}

void fill_trade_figures(backtest::BacktestResult& r, const std::vector<double>& pnls) {
    const std::size_t k = pnls.size();
    r.n_trades = static_cast<long long>(k);
    // Zero-pnl trades count as neither wins nor losses, yet they still count in the win rate's
    // denominator.
    double sum = 0, wins = 0, win_sum = 0, loss_sum = 0, n_loss = 0;
    std::vector<double> equity{1.0};
    for (double p : pnls) {
        sum += p;
        equity.push_back(equity.back() * (1 + p));
        if (p > 0) {
            ++wins;
            win_sum += p;
        } else if (p < 0) {
            ++n_loss;
            loss_sum += p;
        }
    }
    double sharpe = 0;
    if (k >= 2) {
        const double mean = sum / static_cast<double>(k);
        double var = 0;
        for (double p : pnls) var += (p - mean) * (p - mean);
        const double sd = std::sqrt(var / static_cast<double>(k - 1));
        // The per-trade mean over the sample deviation, scaled by the square root of
        // kTradingDaysPerYear. It needs at least two trades and a non-zero spread, else it is 0.
        if (sd > 0) sharpe = mean / sd * std::sqrt(backtest::kTradingDaysPerYear);
    }
    r.sharpe_ratio = core::py_round(sharpe, 4);
    r.max_drawdown_pct = core::py_round(backtest::max_drawdown_pct(equity), 4);
    r.win_rate = core::py_round(wins / std::max(1.0, static_cast<double>(k)), 4);
    r.avg_win_pct = wins ? core::py_round(win_sum / wins * 100, 4) : 0.0;
    r.avg_loss_pct = n_loss ? core::py_round(loss_sum / n_loss * 100, 4) : 0.0;
    // With no losses, the 1e-8 floor makes the profit factor very large instead of dividing by
    // zero.
    r.profit_factor = core::py_round(win_sum / std::max(1e-8, std::abs(loss_sum)), 4);
}

backtest::StrategyFn StrategyDesigner::build_strategy_fn(const Strategy& strategy) const {
    std::vector<RuleExpression> entry, exit;
    // All rules are parsed here, so a rule that fails throws RuleError when the function is built,
    // not during a backtest.
    for (const auto& t : strategy.entry_rules) entry.push_back(RuleExpression::parse(t));
    for (const auto& t : strategy.exit_rules) exit.push_back(RuleExpression::parse(t));
    const StrategySizing sizing = strategy.sizing;
    // The closure owns the parsed rules and a copy of the sizing, so it does not depend on the
    // strategy staying alive.
    return [entry = std::move(entry), exit = std::move(exit),
            sizing](const backtest::PriceHistory& candles) {
        return run_rule_strategy(candles, entry, exit, sizing);
    };
}

}  // namespace orvane::learning::edge
