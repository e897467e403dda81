#include "core/crypto.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

namespace orvane::core {
namespace {

// OpenSSL's base is initialised at load time, on the main thread, without its
// exit clean-up: worker threads that used it may still be running when the
// process ends, and a clean-up that runs first would strand their per-thread
// state. (The process is ending; the memory goes back with it.) The
// configuration file is left to the library, which reads it once, before
// the first operation that needs it: reading it here cost the idle daemon
// about 1.5 MB of pages for a signature or a digest it may never make.
const bool g_openssl_initialised_at_load =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

template <auto Free>
struct OsslDeleter {
    template <typename T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};

using BioPtr = std::unique_ptr<BIO, OsslDeleter<BIO_free_all>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OsslDeleter<EVP_MD_CTX_free>>;
using MacPtr = std::unique_ptr<EVP_MAC, OsslDeleter<EVP_MAC_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, OsslDeleter<EVP_MAC_CTX_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, OsslDeleter<ECDSA_SIG_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OsslDeleter<BN_free>>;

void openssl_free(void* p) noexcept {
    OPENSSL_free(p);
}
using OsslBytesPtr = std::unique_ptr<unsigned char, OsslDeleter<openssl_free>>;

constexpr std::size_t kEd25519KeySize = 32;
constexpr std::size_t kEd25519SigSize = 64;
constexpr std::size_t kP256ScalarSize = 32;

// OpenSSL wants non-null pointers even for empty input; a default-constructed
// string_view has none.
const unsigned char* bytes_of(std::string_view s) noexcept {
    static const unsigned char empty = 0;
    return s.data() != nullptr ? reinterpret_cast<const unsigned char*>(s.data()) : &empty;
}

unsigned char* bytes_of(std::string& s) noexcept {
    return reinterpret_cast<unsigned char*>(s.data());
}

// Drains this thread's OpenSSL error queue, so the next failure reports only
// its own reasons.
std::string take_openssl_errors() {
    std::string out;
    std::array<char, 256> buf{};
    while (unsigned long code = ERR_get_error()) {
        ERR_error_string_n(code, buf.data(), buf.size());
        if (!out.empty()) out += "; ";
        out += buf.data();
    }
    return out.empty() ? std::string("no reason given by OpenSSL") : out;
}

[[noreturn]] void throw_openssl(std::string_view operation) {
    std::string message(operation);
    message += " failed: ";
    message += take_openssl_errors();
    throw std::runtime_error(message);
}

[[noreturn]] void throw_invalid(std::string_view operation, std::string_view why) {
    ERR_clear_error();
    std::string message(operation);
    message += ": ";
    message += why;
    throw std::runtime_error(message);
}

void require_size(std::string_view operation, std::string_view what, std::string_view value,
                  std::size_t expected) {
    if (value.size() != expected) {
        throw_invalid(operation, std::string(what) + " must be " + std::to_string(expected) +
                                     " bytes, got " + std::to_string(value.size()));
    }
}

// Keys pasted into environment variables usually carry their line breaks as
// the two characters '\' 'n'.
std::string normalize_pem(std::string_view pem) {
    std::string out;
    out.reserve(pem.size());
    for (std::size_t i = 0; i < pem.size(); ++i) {
        if (pem[i] == '\\' && i + 1 < pem.size() && (pem[i + 1] == 'n' || pem[i + 1] == 'r')) {
            if (pem[i + 1] == 'n') out += '\n';
            ++i;
        } else {
            out += pem[i];
        }
    }
    return out;
}

// Without an explicit callback OpenSSL would prompt on the terminal for the
// passphrase of an encrypted key and block the daemon.
int refuse_passphrase(char*, int, int, void*) {
    return 0;
}

BioPtr bio_reading(const std::string& text, std::string_view operation) {
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) throw_openssl(operation);
    return bio;
}

PkeyPtr read_private_pem(std::string_view pem, std::string_view operation) {
    const std::string text = normalize_pem(pem);
    BioPtr bio = bio_reading(text, operation);
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_passphrase, nullptr));
    if (!key) throw_openssl(std::string(operation) + " (reading private key PEM)");
    return key;
}

PkeyPtr read_public_pem(std::string_view pem, std::string_view operation) {
    const std::string text = normalize_pem(pem);
    BioPtr bio = bio_reading(text, operation);
    PkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, refuse_passphrase, nullptr));
    if (!key) throw_openssl(std::string(operation) + " (reading public key PEM)");
    return key;
}

std::string bio_contents(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    if (size <= 0 || data == nullptr) return {};
    return std::string(data, static_cast<std::size_t>(size));
}

void require_p256(EVP_PKEY* key, std::string_view operation) {
    if (EVP_PKEY_is_a(key, "EC") != 1) throw_invalid(operation, "key is not an EC key");
    std::array<char, 64> group{};
    std::size_t len = 0;
    if (EVP_PKEY_get_group_name(key, group.data(), group.size(), &len) != 1) {
        throw_openssl(std::string(operation) + " (reading EC curve)");
    }
    const std::string_view name(group.data(), len);
    if (name != SN_X9_62_prime256v1 && name != "P-256") {
        throw_invalid(operation, "EC key is not on curve P-256");
    }
}

// ---- base64 tables --------------------------------------------------------

constexpr std::string_view kB64Standard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kB64UrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<signed char, 256>;

constexpr DecodeTable make_decode_table(std::string_view alphabet) {
    DecodeTable table{};
    for (auto& v : table)
        v = -1;
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    }
    return table;
}

constexpr DecodeTable kDecodeStandard = make_decode_table(kB64Standard);
constexpr DecodeTable kDecodeUrlSafe = make_decode_table(kB64UrlSafe);

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// ---- Digests and MACs -------------------------------------------------------

std::string hmac_sha256(std::string_view key, std::string_view message) {
    constexpr std::string_view op = "hmac_sha256";
    MacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) throw_openssl(op);
    MacCtxPtr ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) throw_openssl(op);
    char digest_name[] = "SHA256";
    const std::array<OSSL_PARAM, 2> params{
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx.get(), bytes_of(key), key.size(), params.data()) != 1 ||
        EVP_MAC_update(ctx.get(), bytes_of(message), message.size()) != 1) {
        throw_openssl(op);
    }
    std::string out(EVP_MAX_MD_SIZE, '\0');
    std::size_t len = 0;
    if (EVP_MAC_final(ctx.get(), bytes_of(out), &len, out.size()) != 1) throw_openssl(op);
    out.resize(len);
    return out;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
    return to_hex(hmac_sha256(key, message));
}

std::string sha256_hex(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    if (EVP_Digest(bytes_of(data), data.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) {
        throw_openssl("sha256_hex");
    }
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), len));
}

std::string sha256_file_hex(const std::filesystem::path& path) {
    constexpr std::string_view op = "sha256_file_hex";
    auto io_error = [&](std::string_view what, int err) {
        return std::runtime_error(std::string(op) + ": cannot " + std::string(what) + " '" +
                                  path.string() +
                                  "': " + std::error_code(err, std::generic_category()).message());
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw io_error("open", errno);
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};

    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw_openssl(op);
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw io_error("read", errno);
        }
        if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1) {
            throw_openssl(op);
        }
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) throw_openssl(op);
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), len));
}

// ---- Text encodings ---------------------------------------------------------

std::string to_hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = kDigits[b >> 4];
        out[2 * i + 1] = kDigits[b & 0x0f];
    }
    return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_value(hex[2 * i]);
        const int lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<char>((hi << 4) | lo);
    }
    return out;
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, bool pad) {
    const std::string_view table = alphabet == Base64Alphabet::UrlSafe ? kB64UrlSafe : kB64Standard;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
    };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = at(i) << 16;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode_strict(std::string_view text, Base64Alphabet alphabet,
                                                Base64Padding padding) {
    const DecodeTable& table =
        alphabet == Base64Alphabet::UrlSafe ? kDecodeUrlSafe : kDecodeStandard;

    std::size_t pad_count = 0;
    while (pad_count < text.size() && text[text.size() - 1 - pad_count] == '=')
        ++pad_count;
    const std::string_view data = text.substr(0, text.size() - pad_count);

    if (pad_count > 2) return std::nullopt;
    if (pad_count > 0) {
        if (padding == Base64Padding::Forbidden) return std::nullopt;
        // Padding must complete the last group exactly.
        if (text.size() % 4 != 0) return std::nullopt;
    } else if (padding == Base64Padding::Required && data.size() % 4 != 0) {
        return std::nullopt;
    }
    if (data.size() % 4 == 1) return std::nullopt;

    std::string out;
    out.reserve(data.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const int v = table[static_cast<unsigned char>(data[i])];
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        if (i % 4 == 3) {
            out += static_cast<char>((acc >> 16) & 0xff);
            out += static_cast<char>((acc >> 8) & 0xff);
            out += static_cast<char>(acc & 0xff);
            acc = 0;
        }
    }
    switch (data.size() % 4) {
        case 2:  // 12 bits carry one byte; the low 4 must be zero
            if ((acc & 0x0f) != 0) return std::nullopt;
            out += static_cast<char>((acc >> 4) & 0xff);
            break;
        case 3:  // 18 bits carry two bytes; the low 2 must be zero
            if ((acc & 0x03) != 0) return std::nullopt;
            out += static_cast<char>((acc >> 10) & 0xff);
            out += static_cast<char>((acc >> 2) & 0xff);
            break;
        default:
            break;
    }
    return out;
}

std::string base64url_encode(std::string_view bytes) {
    return base64_encode(bytes, Base64Alphabet::UrlSafe, false);
}

std::optional<std::string> base64url_decode(std::string_view text) {
    return base64_decode_strict(text, Base64Alphabet::UrlSafe, Base64Padding::Optional);
}

// ---- Ed25519 ------------------------------------------------------------------

namespace {

PkeyPtr ed25519_private_key(std::string_view seed, std::string_view operation) {
    require_size(operation, "Ed25519 private seed", seed, kEd25519KeySize);
    PkeyPtr key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes_of(seed), seed.size()));
    if (!key) throw_openssl(operation);
    return key;
}

std::string raw_private(EVP_PKEY* key, std::string_view operation) {
    std::string out(kEd25519KeySize, '\0');
    std::size_t len = out.size();
    if (EVP_PKEY_get_raw_private_key(key, bytes_of(out), &len) != 1) throw_openssl(operation);
    out.resize(len);
    return out;
}

std::string raw_public(EVP_PKEY* key, std::string_view operation) {
    std::string out(kEd25519KeySize, '\0');
    std::size_t len = out.size();
    if (EVP_PKEY_get_raw_public_key(key, bytes_of(out), &len) != 1) throw_openssl(operation);
    out.resize(len);
    return out;
}

}  // namespace

Ed25519KeyPair ed25519_generate() {
    constexpr std::string_view op = "ed25519_generate";
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) throw_openssl(op);
    return Ed25519KeyPair{raw_private(key.get(), op), raw_public(key.get(), op)};
}

std::string ed25519_public_from_private(std::string_view private_seed32) {
    constexpr std::string_view op = "ed25519_public_from_private";
    PkeyPtr key = ed25519_private_key(private_seed32, op);
    return raw_public(key.get(), op);
}

std::string ed25519_sign(std::string_view private_seed32, std::string_view message) {
    constexpr std::string_view op = "ed25519_sign";
    PkeyPtr key = ed25519_private_key(private_seed32, op);
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        throw_openssl(op);
    }
    std::string signature(kEd25519SigSize, '\0');
    std::size_t len = signature.size();
    if (EVP_DigestSign(ctx.get(), bytes_of(signature), &len, bytes_of(message), message.size()) !=
        1) {
        throw_openssl(op);
    }
    signature.resize(len);
    return signature;
}

bool ed25519_verify(std::string_view public32, std::string_view message,
                    std::string_view signature64) noexcept {
    if (public32.size() != kEd25519KeySize || signature64.size() != kEd25519SigSize) return false;
    PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(public32),
                                            public32.size()));
    MdCtxPtr ctx(key ? EVP_MD_CTX_new() : nullptr);
    const bool ok = ctx &&
                    EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                    EVP_DigestVerify(ctx.get(), bytes_of(signature64), signature64.size(),
                                     bytes_of(message), message.size()) == 1;
    // A rejected signature leaves reasons queued; they must not surface in the
    // message of some later, unrelated failure on this thread.
    ERR_clear_error();
    return ok;
}

std::string ed25519_private_to_pem(std::string_view private_seed32) {
    constexpr std::string_view op = "ed25519_private_to_pem";
    PkeyPtr key = ed25519_private_key(private_seed32, op);
    // Secure-heap memory BIO: the key text is wiped when the BIO is freed.
    BioPtr bio(BIO_new(BIO_s_secmem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1) {
        throw_openssl(op);
    }
    return bio_contents(bio.get());
}

std::string ed25519_private_from_pem(std::string_view pem) {
    constexpr std::string_view op = "ed25519_private_from_pem";
    PkeyPtr key = read_private_pem(pem, op);
    if (EVP_PKEY_is_a(key.get(), "ED25519") != 1) throw_invalid(op, "key is not an Ed25519 key");
    return raw_private(key.get(), op);
}

std::string ed25519_public_to_pem(std::string_view public32) {
    constexpr std::string_view op = "ed25519_public_to_pem";
    require_size(op, "Ed25519 public key", public32, kEd25519KeySize);
    PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(public32),
                                            public32.size()));
    if (!key) throw_openssl(op);
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) throw_openssl(op);
    return bio_contents(bio.get());
}

std::string ed25519_public_from_pem(std::string_view pem) {
    constexpr std::string_view op = "ed25519_public_from_pem";
    PkeyPtr key = read_public_pem(pem, op);
    if (EVP_PKEY_is_a(key.get(), "ED25519") != 1) throw_invalid(op, "key is not an Ed25519 key");
    return raw_public(key.get(), op);
}

// ---- ES256 JWT ----------------------------------------------------------------

std::string es256_jwt(const nlohmann::ordered_json& header, const nlohmann::ordered_json& payload,
                      std::string_view ec_private_key_pem) {
    constexpr std::string_view op = "es256_jwt";
    PkeyPtr key = read_private_pem(ec_private_key_pem, op);
    require_p256(key.get(), op);

    std::string token = base64url_encode(header.dump());
    token += '.';
    token += base64url_encode(payload.dump());

    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        throw_openssl(op);
    }
    std::size_t der_len = 0;
    if (EVP_DigestSign(ctx.get(), nullptr, &der_len, bytes_of(token), token.size()) != 1) {
        throw_openssl(op);
    }
    std::string der(der_len, '\0');
    if (EVP_DigestSign(ctx.get(), bytes_of(der), &der_len, bytes_of(token), token.size()) != 1) {
        throw_openssl(op);
    }

    // JWS wants the fixed-width r||s form, not the DER SEQUENCE OpenSSL emits.
    const unsigned char* p = bytes_of(der);
    EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
    if (!sig) throw_openssl(op);
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    std::string raw(2 * kP256ScalarSize, '\0');
    if (BN_bn2binpad(r, bytes_of(raw), kP256ScalarSize) != static_cast<int>(kP256ScalarSize) ||
        BN_bn2binpad(s, bytes_of(raw) + kP256ScalarSize, kP256ScalarSize) !=
            static_cast<int>(kP256ScalarSize)) {
        throw_openssl(op);
    }
    token += '.';
    token += base64url_encode(raw);
    return token;
}

bool es256_verify_jwt(std::string_view jwt, std::string_view ec_public_key_pem) {
    constexpr std::string_view op = "es256_verify_jwt";
    PkeyPtr key = read_public_pem(ec_public_key_pem, op);
    require_p256(key.get(), op);

    const std::size_t first_dot = jwt.find('.');
    if (first_dot == std::string_view::npos) return false;
    const std::size_t second_dot = jwt.find('.', first_dot + 1);
    if (second_dot == std::string_view::npos) return false;
    if (jwt.find('.', second_dot + 1) != std::string_view::npos) return false;

    const std::string_view signing_input = jwt.substr(0, second_dot);
    const auto header_text = base64_decode_strict(jwt.substr(0, first_dot), Base64Alphabet::UrlSafe,
                                                  Base64Padding::Forbidden);
    const auto payload_text =
        base64_decode_strict(jwt.substr(first_dot + 1, second_dot - first_dot - 1),
                             Base64Alphabet::UrlSafe, Base64Padding::Forbidden);
    const auto raw_sig = base64_decode_strict(jwt.substr(second_dot + 1), Base64Alphabet::UrlSafe,
                                              Base64Padding::Forbidden);
    if (!header_text || !payload_text || !raw_sig || raw_sig->size() != 2 * kP256ScalarSize) {
        return false;
    }
    // A token naming another algorithm is not ours to accept, whatever its bytes.
    const auto header = nlohmann::json::parse(*header_text, nullptr, false);
    if (header.is_discarded() || !header.is_object() || !header.contains("alg") ||
        header["alg"] != "ES256") {
        return false;
    }

    BignumPtr r(BN_bin2bn(bytes_of(*raw_sig), kP256ScalarSize, nullptr));
    BignumPtr s(BN_bin2bn(bytes_of(*raw_sig) + kP256ScalarSize, kP256ScalarSize, nullptr));
    EcdsaSigPtr sig(ECDSA_SIG_new());
    if (!r || !s || !sig) throw_openssl(op);
    ECDSA_SIG_set0(sig.get(), r.release(), s.release());

    unsigned char* der_raw = nullptr;
    const int der_len = i2d_ECDSA_SIG(sig.get(), &der_raw);
    OsslBytesPtr der(der_raw);
    if (der_len <= 0) throw_openssl(op);

    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        throw_openssl(op);
    }
    const bool ok = EVP_DigestVerify(ctx.get(), der.get(), static_cast<std::size_t>(der_len),
                                     bytes_of(signing_input), signing_input.size()) == 1;
    ERR_clear_error();
    return ok;
}

// ---- Randomness and comparison ----------------------------------------------

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    std::size_t done = 0;
    while (done < n) {
        const int chunk = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX));
        if (RAND_bytes(bytes_of(out) + done, chunk) != 1) throw_openssl("random_bytes");
        done += static_cast<std::size_t>(chunk);
    }
    return out;
}

std::string uuid4() {
    std::string b = random_bytes(16);
    b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);  // RFC 4122 variant
    const std::string hex = to_hex(b);
    std::string out;
    out.reserve(36);
    out.append(hex, 0, 8).append(1, '-');
    out.append(hex, 8, 4).append(1, '-');
    out.append(hex, 12, 4).append(1, '-');
    out.append(hex, 16, 4).append(1, '-');
    out.append(hex, 20, 12);
    return out;
}

std::string token_urlsafe(std::size_t nbytes) {
    return base64url_encode(random_bytes(nbytes));
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orvane::core
