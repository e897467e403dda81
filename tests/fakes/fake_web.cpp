/*
 * Serves fixed pages and a DuckDuckGo-style results page on a FakeServer, building the results
 * HTML from hit structs. The last query is read back from the server's request log. Each page is
 * rendered once when it is set and copied into every answer.
 */
#include "fakes/fake_web.hpp"

#include <memory>
#include <mutex>

namespace orvane::test {

std::string FakeWeb::search_page(const std::vector<FakeSearchHit>& hits) {
    // The structure of html.duckduckgo.com/html/: one result__body per hit,
    // the title anchor first, the snippet anchor below it.
    std::string html =
        "<!DOCTYPE html>\n<html><head><title>DuckDuckGo</title></head><body>\n"
        "<div class=\"serp__results\"><div id=\"links\" class=\"results\">\n";
    // Title, url and snippet are inserted as written, with no escaping, so markup in a title
    // reaches the page unchanged.
    for (const auto& h : hits) {
        html += "<div class=\"result results_links results_links_deep web-result \">\n"
                "  <div class=\"links_main links_deep result__body\">\n"
                "    <h2 class=\"result__title\">\n"
                "      <a rel=\"nofollow\" class=\"result__a\" href=\"" + h.url + "\">" + h.title +
                "</a>\n    </h2>\n";
        if (!h.snippet.empty())
            html += "    <a class=\"result__snippet\" href=\"" + h.url + "\">" + h.snippet +
                    "</a>\n";
        html += "  </div>\n</div>\n";
    }
    html += "</div></div></body></html>\n";
    return html;
}

// Installs an empty result list so that /html/ answers from the start.
FakeWeb::FakeWeb() { set_search_hits({}); }

void FakeWeb::set_page(const std::string& path, std::string body, int status,
                       std::string content_type) {
    auto page = std::make_shared<FakeResponse>(
        FakeResponse::text(std::move(body), status, std::move(content_type)));
    server_.route("GET", path, [page](const FakeRequest&) { return *page; });
}

void FakeWeb::set_search_hits(std::vector<FakeSearchHit> hits) {
    auto page = std::make_shared<std::string>(search_page(hits));
    // Registered for any HTTP method, so a GET or a POST search gets the same page.
    server_.route("*", "/html/", [page](const FakeRequest&) {
        return FakeResponse::text(*page, 200, "text/html; charset=UTF-8");
    });
}

std::string FakeWeb::last_query() const {
    const auto r = server_.last_request("/html/");
    // Empty when no search has arrived or the last one carried no q.
    if (!r) return {};
    const auto it = r->params.find("q");
    return it == r->params.end() ? std::string() : it->second;
}

}  // namespace orvane::test
