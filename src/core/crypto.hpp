// Cryptographic primitives shared by the exchange clients, the control API and
// the key store, all on OpenSSL 3.
//
// Conventions:
//  - Byte strings travel as std::string / std::string_view holding raw bytes.
//  - Failures of the crypto library, unusable keys and unreadable files throw
//    std::runtime_error naming the operation (plus OpenSSL's reason). Messages
//    never contain key material.
//  - Parsers of untrusted text (from_hex, base64_decode_strict) return
//    std::nullopt instead of throwing; malformed input is an expected outcome
//    there, not an error.
//  - Verifiers (ed25519_verify, es256_verify_jwt) answer false for every bad
//    signature or malformed token and never throw for them.
//
// Every function is safe to call from several threads at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane::core {

// ---- Digests and MACs -------------------------------------------------------

// HMAC-SHA256, raw 32 bytes.
std::string hmac_sha256(std::string_view key, std::string_view message);
// HMAC-SHA256 as 64 lower-case hex digits (the Binance REST signature format).
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

std::string sha256_hex(std::string_view data);
// Reads the file in chunks, so size does not matter. Throws std::runtime_error
// if the file cannot be opened or read (missing, directory, permissions).
std::string sha256_file_hex(const std::filesystem::path& path);

// ---- Text encodings ---------------------------------------------------------

// Lower-case hex.
std::string to_hex(std::string_view bytes);
// Accepts an even number of hex digits of either case and nothing else (no
// "0x", no whitespace); std::nullopt otherwise.
std::optional<std::string> from_hex(std::string_view hex);

enum class Base64Alphabet {
    Standard,  // RFC 4648 section 4: '+' and '/'
    UrlSafe,   // RFC 4648 section 5: '-' and '_'
};

enum class Base64Padding {
    Required,   // length must be a multiple of 4, '=' fills the last group
    Forbidden,  // no '=' at all (JWT segments)
    Optional,   // either of the above, but padding that is present must be complete
};

std::string base64_encode(std::string_view bytes,
                          Base64Alphabet alphabet = Base64Alphabet::Standard, bool pad = true);

// Decodes only the canonical encoding: characters outside the alphabet
// (whitespace included), misplaced or incomplete padding, a dangling single
// character, and unused trailing bits that are not zero all give std::nullopt.
// So every accepted text re-encodes to itself, and a signature or token cannot
// be given several spellings.
std::optional<std::string> base64_decode_strict(std::string_view text,
                                                Base64Alphabet alphabet = Base64Alphabet::Standard,
                                                Base64Padding padding = Base64Padding::Required);

// URL-safe alphabet without padding, as in JWTs and token_urlsafe().
std::string base64url_encode(std::string_view bytes);
// URL-safe alphabet; padding accepted when present and complete.
std::optional<std::string> base64url_decode(std::string_view text);

// ---- Ed25519 (raw 32-byte keys, as Binance API keys use them) ---------------

struct Ed25519KeyPair {
    std::string private_seed;  // 32 bytes (RFC 8032 "secret key")
    std::string public_key;    // 32 bytes
};

Ed25519KeyPair ed25519_generate();
// Throws std::runtime_error unless the seed is 32 bytes.
std::string ed25519_public_from_private(std::string_view private_seed32);
// 64-byte signature. Throws std::runtime_error unless the seed is 32 bytes.
std::string ed25519_sign(std::string_view private_seed32, std::string_view message);
// False for a wrong signature and for keys or signatures of the wrong size.
bool ed25519_verify(std::string_view public32, std::string_view message,
                    std::string_view signature64) noexcept;

// PEM readers below take the text as it comes from a file or from an
// environment variable, where newlines often arrive as the two characters
// '\' 'n'; both forms are accepted.

// PKCS#8 "-----BEGIN PRIVATE KEY-----", unencrypted.
std::string ed25519_private_to_pem(std::string_view private_seed32);
// Returns the 32-byte seed. Throws std::runtime_error for unreadable PEM or a
// key of another type.
std::string ed25519_private_from_pem(std::string_view pem);
// SubjectPublicKeyInfo "-----BEGIN PUBLIC KEY-----".
std::string ed25519_public_to_pem(std::string_view public32);
// Returns the 32-byte public key; throws like ed25519_private_from_pem.
std::string ed25519_public_from_pem(std::string_view pem);

// ---- ES256 JWT (Coinbase-style API authentication) --------------------------

// Returns "b64url(header).b64url(payload).b64url(r||s)" with the JSON dumped
// compactly in the given key order and r and s as 32 bytes each. The header is
// used as given (callers set "alg":"ES256" and their "kid"). The key must be a
// P-256 private key in SEC1 ("EC PRIVATE KEY") or PKCS#8 ("PRIVATE KEY") PEM;
// anything else throws std::runtime_error.
std::string es256_jwt(const nlohmann::ordered_json& header, const nlohmann::ordered_json& payload,
                      std::string_view ec_private_key_pem);
// Checks the signature of a compact JWS against a P-256 public key in
// SubjectPublicKeyInfo PEM. Throws std::runtime_error only when the key itself
// is unusable; any defect of the token yields false.
bool es256_verify_jwt(std::string_view jwt, std::string_view ec_public_key_pem);

// ---- Randomness and comparison ----------------------------------------------

// n bytes from OpenSSL's CSPRNG; throws std::runtime_error if it fails.
std::string random_bytes(std::size_t n);
// RFC 4122 version 4, lower case, e.g. "3f2b8c1e-9d4a-4e7b-8f21-0c5d6e7f8a9b".
std::string uuid4();
// Like Python's secrets.token_urlsafe: nbytes random bytes, base64url, no padding.
std::string token_urlsafe(std::size_t nbytes = 32);

// Equality whose running time does not depend on where the inputs differ, for
// API tokens and MACs. Only the lengths are compared in variable time: they
// are not secret.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace orvane::core
