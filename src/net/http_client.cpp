#include "net/http_client.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <mutex>

#include <curl/curl.h>
#include <openssl/crypto.h>

#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/url.hpp"

namespace orvane::net {

namespace {

using Outcome = HttpResponse::Outcome;

void ensure_curl_initialised() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)rc;
}

// Initialised at load time on the main thread, not on the first worker that
// makes a request. OpenSSL is initialised first without its exit clean-up
// (see core/crypto.cpp): curl would otherwise register one that runs while
// worker threads still hold OpenSSL thread state.
const bool g_curl_initialised_at_load =
    (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_CONFIG, nullptr),
     ensure_curl_initialised(), true);

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                      std::string_view::npos;
    });
}

bool is_header_value(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Everything one transfer's callbacks share.
struct Transfer {
    const HttpRequest* request = nullptr;
    HttpResponse* response = nullptr;
    const std::atomic<bool>* abort = nullptr;
    // The request has been handed to the connection (the pre-request hook
    // ran): from here on a failure leaves the outcome unknown.
    bool sent = false;
    // A status line arrived since the request was last sent.
    bool answer_started = false;
    bool over_cap = false;
    // curl wanted to send the request a second time on a new connection.
    bool resend_refused = false;
};

std::size_t on_body(char* data, std::size_t, std::size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    auto& body = t.response->body;
    const std::size_t cap = t.request->max_body_bytes;
    const std::size_t room = cap > body.size() ? cap - body.size() : 0;
    if (n > room) {
        body.append(data, room);
        t.over_cap = true;
        return 0;  // anything but n aborts the transfer
    }
    body.append(data, n);
    return n;
}

std::size_t on_header(char* data, std::size_t, std::size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::string_view line = trim(std::string_view(data, n));
    if (line.starts_with("HTTP/")) {
        // A new answer (after a redirect or an interim 1xx): forget the last.
        t.answer_started = true;
        t.response->headers.clear();
        t.response->body.clear();
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return n;
    t.response->headers.emplace_back(lower(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
    return n;
}

// Runs right before every sending of the request. curl sends a request again
// on its own when a reused connection turns out dead before any answer byte;
// the first copy may well have reached the server, so that second sending is
// refused here and the outcome left unknown.
int on_pre_request(void* user, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.abort != nullptr && t.abort->load()) return CURL_PREREQFUNC_ABORT;
    if (t.sent && !t.answer_started) {
        t.resend_refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    t.sent = true;
    t.answer_started = false;
    return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    return t.abort != nullptr && t.abort->load() ? 1 : 0;
}

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

// curl's own messages name hosts and ports, not paths; this is a second
// guard should a future version quote the address.
std::string scrub(std::string text, const HttpRequest& request) {
    auto replace_all = [&text](std::string_view what, std::string_view with) {
        if (what.size() < 2) return;
        for (auto at = text.find(what); at != std::string::npos;
             at = text.find(what, at + with.size()))
            text.replace(at, what.size(), with);
    };
    replace_all(request.url, core::redact_url(request.url));
    if (auto parsed = core::parse_url(request.url)) replace_all(parsed->target, "/…");
    return text;
}

long clamp_ms(std::chrono::milliseconds d) {
    // Zero would mean "no limit" to curl.
    return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(d.count(), 1, 86'400'000));
}

}  // namespace

// ------------------------------------------------------------------ response

std::optional<std::string> HttpResponse::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name) return value;
    return std::nullopt;
}

bool HttpResponse::ok() const {
    return outcome == Outcome::Answered && status >= 200 && status < 300;
}

// ------------------------------------------------------------------- client

// Idle easy handles, each keeping its connections, DNS and TLS session caches
// alive between requests. A handle goes back to the origin it last served so
// that the next request there finds the connection. (curl's shared connection
// cache is not meant for concurrent threads, hence handles rather than a share.)
struct HttpClient::Impl {
    static constexpr std::size_t kMaxIdle = 16;

    struct Idle {
        std::string origin;
        CURL* handle;
    };

    std::mutex mutex;
    std::deque<Idle> idle;  // most recently used at the back

    ~Impl() {
        for (auto& i : idle)
            curl_easy_cleanup(i.handle);
    }

    CURL* acquire(const std::string& origin) {
        {
            std::lock_guard lock(mutex);
            for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
                if (it->origin != origin) continue;
                CURL* h = it->handle;
                idle.erase(std::next(it).base());
                curl_easy_reset(h);  // options go, connections and caches stay
                return h;
            }
        }
        return curl_easy_init();
    }

    void release(std::string origin, CURL* handle) {
        CURL* evicted = nullptr;
        {
            std::lock_guard lock(mutex);
            idle.push_back({std::move(origin), handle});
            if (idle.size() > kMaxIdle) {
                evicted = idle.front().handle;
                idle.pop_front();
            }
        }
        if (evicted != nullptr) curl_easy_cleanup(evicted);
    }

    HttpResponse perform(const HttpRequest& request, const std::atomic<bool>* abort);
};

HttpResponse HttpClient::Impl::perform(const HttpRequest& request, const std::atomic<bool>* abort) {
    ensure_curl_initialised();
    const auto started = std::chrono::steady_clock::now();
    HttpResponse response;
    auto log = core::get_logger("xlm.net");
    auto finish = [&](HttpResponse& r) -> HttpResponse {
        r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        if (log->should_log(spdlog::level::debug)) {
            const char* outcome = r.outcome == Outcome::Answered  ? "answered"
                                  : r.outcome == Outcome::NotSent ? "not sent"
                                                                  : "unknown";
            log->debug("{} {} -> {} {} in {} ms{}{}", request.method, core::redact_url(request.url),
                       outcome, r.status, r.elapsed.count(), r.error.empty() ? "" : ": ", r.error);
        }
        return std::move(r);
    };
    auto refuse = [&](std::string why) {
        response.outcome = Outcome::NotSent;
        response.error = std::move(why);
        return finish(response);
    };

    // The policy checks use curl's own reading of the address, so that what
    // is checked is what gets connected to.
    std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
    if (!url) return refuse("out of memory");
    if (curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), CURLU_DISALLOW_USER) !=
        CURLUE_OK)
        return refuse("invalid URL");
    const auto scheme = lower(url_part(url.get(), CURLUPART_SCHEME).value_or(""));
    const auto host = lower(url_part(url.get(), CURLUPART_HOST).value_or(""));
    const auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
    if (scheme != "http" && scheme != "https") return refuse("only http and https are supported");
    if (host.empty()) return refuse("invalid URL");
    if (scheme == "http" && !request.allow_plain_http && !core::is_loopback_host(host))
        return refuse("plain http is only allowed to loopback hosts");
    if (!is_token(request.method)) return refuse("invalid method");

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    bool has_expect = false;
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name) || !is_header_value(value))
            return refuse("invalid header " + (is_token(name) ? name : std::string("name")));
        has_expect = has_expect || lower(name) == "expect";
        // "Name;" is curl's way to send a header with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next == nullptr) return refuse("out of memory");
        (void)headers.release();
        headers.reset(next);
    }
    if (!has_expect) {
        // No "100-continue" round trip before large bodies.
        curl_slist* next = curl_slist_append(headers.get(), "Expect:");
        if (next == nullptr) return refuse("out of memory");
        (void)headers.release();
        headers.reset(next);
    }

    const std::string origin = scheme + "://" + host + ":" + port;
    CURL* h = acquire(origin);
    if (h == nullptr) return refuse("cannot create a transfer");

    Transfer t;
    t.request = &request;
    t.response = &response;
    t.abort = abort;
    char error_buffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_CURLU, url.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(request.connect_timeout));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, clamp_ms(request.total_timeout));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!request.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
    if (request.fresh_connection) {
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }
    if (request.follow_redirects) {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                         request.allow_plain_http ? "http,https" : "https");
    }
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // the body cap counts decoded bytes
    curl_easy_setopt(h, CURLOPT_USERAGENT, "orvane");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    if (request.method == "GET" && request.body.empty()) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH" ||
               !request.body.empty()) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        if (request.method != "POST")
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_pre_request);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    if (abort != nullptr) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = t.answer_started || rc == CURLE_OK ? static_cast<int>(status) : 0;

    // The handle must not keep pointers into this frame while it waits idle.
    curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    release(origin, h);

    if (rc == CURLE_OK) {
        response.outcome = Outcome::Answered;
    } else if (request.follow_redirects && t.answer_started &&
               (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_TOO_MANY_REDIRECTS)) {
        // The redirect was complete; going where it points is what was refused.
        response.outcome = Outcome::Answered;
        response.error = "redirect not followed";
    } else if (t.over_cap) {
        response.outcome = Outcome::Unknown;
        response.truncated = true;
        response.error = "body larger than " + std::to_string(request.max_body_bytes) + " bytes";
    } else if (!t.sent) {
        response.outcome = Outcome::NotSent;
        response.error = abort != nullptr && abort->load() ? std::string("cancelled")
                                                           : std::string(curl_easy_strerror(rc));
    } else {
        response.outcome = Outcome::Unknown;
        response.truncated = t.answer_started;
        if (t.resend_refused)
            response.error = "connection lost before any answer (not sent again)";
        else if (abort != nullptr && abort->load())
            response.error = "cancelled";
        else
            response.error = curl_easy_strerror(rc);
    }
    if (rc != CURLE_OK && !t.resend_refused && error_buffer[0] != '\0' && !t.over_cap)
        response.error += std::string(": ") + error_buffer;
    response.error = scrub(std::move(response.error), request);
    return finish(response);
}

HttpClient::HttpClient() : impl_(std::make_shared<Impl>()) {
    ensure_curl_initialised();
}

HttpClient::~HttpClient() = default;

HttpResponse HttpClient::perform(const HttpRequest& request) {
    return impl_->perform(request, nullptr);
}

core::Task<HttpResponse> HttpClient::request(HttpRequest request) {
    // The worker keeps the pool alive even should this client go first, and
    // learns through `abort` that nobody waits for its answer any more.
    auto impl = impl_;
    auto abort = std::make_shared<std::atomic<bool>>(false);
    // Built outside the co_await expression: g++ 12 destroys temporaries
    // passed by value inside one twice.
    auto work = [impl, abort](const HttpRequest& r) { return impl->perform(r, abort.get()); };
    auto pending = core::run_sync(std::move(work), std::move(request));
    try {
        HttpResponse response = co_await std::move(pending);
        co_return response;
    } catch (const core::OperationCancelled&) {
        abort->store(true);
        throw;
    }
}

HttpClient& http_client() {
    static HttpClient* const client = new HttpClient();
    return *client;
}

HttpRequest get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return r;
}

HttpRequest post_json(std::string url, const nlohmann::ordered_json& body) {
    HttpRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = core::dump_safe(body);
    return r;
}

}  // namespace orvane::net
