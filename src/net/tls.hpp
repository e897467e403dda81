// Client-side TLS set-up shared by the HTTP and WebSocket clients.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace orvane::net {

// Verifies peers, TLS 1.2 at least, trusts the system's CA store plus
// `ca_file` when one is given. Null, with OpenSSL's reason in `error`, when
// ca_file cannot be loaded.
std::unique_ptr<boost::asio::ssl::context> make_client_tls_context(const std::string& ca_file,
                                                                   std::string& error);

// Names what the peer's certificate must prove (an address, or a DNS name
// with no partial wildcards) and, for names, sends it as SNI. False when
// OpenSSL refuses the value.
bool expect_peer(SSL* handle, const std::string& host);

}  // namespace orvane::net
