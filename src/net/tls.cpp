#include "net/tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/address.hpp>

namespace orvane::net {

namespace ssl = boost::asio::ssl;

std::unique_ptr<ssl::context> make_client_tls_context(const std::string& ca_file,
                                                      std::string& error) {
    // Once per process (later calls return at once): TLS and the
    // configuration file, left out of start-up (see http_client.cpp).
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_CONFIG, nullptr);
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_verify_mode(ssl::verify_peer);
    boost::system::error_code ec;
    ctx->set_default_verify_paths(ec);  // an empty system store still allows ca_file
    if (!ca_file.empty()) {
        ctx->load_verify_file(ca_file, ec);
        if (ec) {
            error = ec.message();
            return nullptr;
        }
    }
    return ctx;
}

bool expect_peer(SSL* handle, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(handle);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    return !ec ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
               // SNI carries names only, never addresses.
               : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1 &&
                     SSL_set_tlsext_host_name(handle, host.c_str()) == 1;
}

}  // namespace orvane::net
