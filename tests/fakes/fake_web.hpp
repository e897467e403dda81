// Loopback stand-in for the open web: arbitrary pages (status, content type,
// raw bytes) and DuckDuckGo's HTML search page at "/html/" with its real
// result markup, so web_fetch and web_search are tested on what they parse
// in production.
#pragma once

#include <string>
#include <vector>

#include "support/fake_server.hpp"

namespace orvane::test {

struct FakeSearchHit {
    std::string title;    // may hold markup (<b>...</b>) as DuckDuckGo sends it
    std::string url;      // the href as written (DuckDuckGo's redirect form)
    std::string snippet;  // empty: no snippet anchor for this hit
};

class FakeWeb {
  public:
    FakeWeb();

    std::string base_url() const { return server_.http_url(); }
    FakeServer& server() { return server_; }

    // A page at `path` (exact).
    void set_page(const std::string& path, std::string body, int status = 200,
                  std::string content_type = "text/html; charset=utf-8");
    // The search page answers these hits for any query.
    void set_search_hits(std::vector<FakeSearchHit> hits);
    // The HTML the search page sends for `hits` (tests of the parser).
    static std::string search_page(const std::vector<FakeSearchHit>& hits);

    // The last search request's decoded `q`.
    std::string last_query() const;

  private:
    FakeServer server_;
};

}  // namespace orvane::test
