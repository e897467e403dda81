#include "core/crypto.hpp"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "support/temp_dir.hpp"

namespace orvane::core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string unhex(std::string_view hex) {
    auto bytes = from_hex(hex);
    if (!bytes) throw std::invalid_argument("bad hex in test data");
    return *bytes;
}

// ---- OpenSSL helpers: keys made independently of the code under test --------

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free_all(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct SigFree {
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey generate_ec(const char* curve) {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
    if (!key) throw std::runtime_error("test key generation failed");
    return key;
}

enum class PemKind { Pkcs8Private, Sec1Private, Public };

std::string to_pem(EVP_PKEY* key, PemKind kind) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    int ok = 0;
    switch (kind) {
        case PemKind::Pkcs8Private:
            ok = PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
            break;
        case PemKind::Sec1Private:
            ok = PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                      nullptr);
            break;
        case PemKind::Public:
            ok = PEM_write_bio_PUBKEY(bio.get(), key);
            break;
    }
    if (ok != 1) throw std::runtime_error("test PEM encoding failed");
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

// Checks a raw r||s JWS signature with plain OpenSSL calls, so a mistake made
// symmetrically in es256_jwt and es256_verify_jwt (swapped halves, wrong
// signing input) cannot hide.
bool openssl_accepts_raw_es256(EVP_PKEY* public_key, std::string_view signing_input,
                               std::string_view raw) {
    if (raw.size() != 64) return false;
    std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
    auto bytes = reinterpret_cast<const unsigned char*>(raw.data());
    ECDSA_SIG_set0(sig.get(), BN_bin2bn(bytes, 32, nullptr), BN_bin2bn(bytes + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    const bool ok =
        EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, public_key) == 1 &&
        EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(der_len),
                         reinterpret_cast<const unsigned char*>(signing_input.data()),
                         signing_input.size()) == 1;
    OPENSSL_free(der);
    return ok;
}

bool all_of_chars(std::string_view text, std::string_view allowed) {
    return text.find_first_not_of(allowed) == std::string_view::npos;
}

std::vector<std::string> split_dots(const std::string& jwt) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    for (std::size_t dot; (dot = jwt.find('.', begin)) != std::string::npos; begin = dot + 1) {
        parts.push_back(jwt.substr(begin, dot - begin));
    }
    parts.push_back(jwt.substr(begin));
    return parts;
}

std::string escape_newlines(std::string pem) {
    std::string out;
    for (char c : pem) {
        if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

class TempFile {
  public:
    TempFile() : path_(std::filesystem::temp_directory_path() / ("orvane-crypto-" + uuid4())) {}
    ~TempFile() { std::filesystem::remove(path_); }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// ---- HMAC / SHA-256 ---------------------------------------------------------

TEST(CryptoHmac, MatchesPublishedVectors) {
    struct Case {
        const char* name;
        std::string key;
        std::string message;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"rfc4231 case 1", std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"rfc4231 case 2", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"rfc4231 case 3", std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"rfc4231 case 4", unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
         std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"rfc4231 case 6: key longer than a block", std::string(131, '\xaa'),
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"rfc4231 case 7: key and data longer than a block", std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {"binance signed endpoint example",
         "NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j",
         "symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=0.1&recvWindow=5000&"
         "timestamp=1499827319559",
         "c8db56825ae71d6d79447849e617115f4a920fa2acdcab2b053c4b2838bd6b71"},
        {"empty key and message", "", "",
         "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hmac_sha256_hex(c.key, c.message), c.expected);
        EXPECT_EQ(hmac_sha256(c.key, c.message), unhex(c.expected));
    }
}

TEST(CryptoSha256, MatchesFips180Vectors) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(CryptoSha256, FileDigestSpansManyChunks) {
    TempFile file;
    {
        std::ofstream out(file.path(), std::ios::binary);
        out << std::string(1'000'000, 'a');
    }
    EXPECT_EQ(sha256_file_hex(file.path()),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

    std::ofstream(file.path(), std::ios::binary | std::ios::trunc).close();
    EXPECT_EQ(sha256_file_hex(file.path()), sha256_hex(""));
}

TEST(CryptoSha256, UnreadableFileThrowsNamingIt) {
    const auto missing = std::filesystem::temp_directory_path() / ("orvane-missing-" + uuid4());
    for (const auto& path : {missing, std::filesystem::temp_directory_path()}) {
        SCOPED_TRACE(path.string());
        try {
            sha256_file_hex(path);
            ADD_FAILURE() << "expected an exception";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr(path.string()));
        }
    }
}

// ---- Hex and base64 ---------------------------------------------------------

// Start-up sets up OpenSSL's base only; the configuration file is left to
// the library, which must still read it before the first operation. In a
// fresh process (the death test runs the test again in a new one), a file
// that admits no algorithm makes the very first MAC and digest fail.
TEST(CryptoOpenSsl, ConfigurationFileGovernsTheFirstOperation) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir dir;
    dir.write("openssl.cnf",
              "openssl_conf = openssl_init\n"
              "[openssl_init]\n"
              "alg_section = evp_properties\n"
              "[evp_properties]\n"
              "default_properties = fips=yes\n");
    test::ScopedEnv conf("OPENSSL_CONF", (dir / "openssl.cnf").string());
    auto refused = [](auto operation) {
        try {
            operation();
        } catch (const std::exception&) {
            std::_Exit(3);
        }
        std::_Exit(0);
    };
    EXPECT_EXIT(refused([] { hmac_sha256("key", "message"); }), ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(refused([] { sha256_hex("message"); }), ::testing::ExitedWithCode(3), "");
}

TEST(CryptoHex, RoundTripsEveryByteAndRejectsMalformedText) {
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    const std::string hex = to_hex(all);
    EXPECT_THAT(hex, StartsWith("000102"));
    EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
    EXPECT_EQ(from_hex(hex), all);
    EXPECT_EQ(from_hex("DEADbeef"), std::string("\xde\xad\xbe\xef"));
    EXPECT_EQ(from_hex(""), std::string());

    for (const char* bad : {"0", "abc", "0g", "0x00", " 00", "00 ", "zz", "-1"}) {
        EXPECT_EQ(from_hex(bad), std::nullopt) << bad;
    }
}

TEST(CryptoBase64, EncodesRfc4648VectorsInBothAlphabets) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(base64_encode(plain), encoded);
        EXPECT_EQ(base64_decode_strict(encoded), plain);
        const std::string unpadded = encoded.substr(0, encoded.find('='));
        EXPECT_EQ(base64url_encode(plain), unpadded);
        EXPECT_EQ(base64url_decode(unpadded), plain);
        EXPECT_EQ(base64url_decode(encoded), plain);
    }
    // The alphabets differ only in the last two characters.
    const std::string high("\xfb\xff\xfe", 3);
    EXPECT_EQ(base64_encode(high), "+//+");
    EXPECT_EQ(base64_encode(high, Base64Alphabet::UrlSafe), "-__-");
    EXPECT_EQ(base64_decode_strict("-__-", Base64Alphabet::UrlSafe), high);
}

TEST(CryptoBase64, StrictDecoderRejectsNonCanonicalText) {
    using A = Base64Alphabet;
    using P = Base64Padding;
    struct Case {
        const char* text;
        A alphabet;
        P padding;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"Zg=", A::Standard, P::Required, "incomplete padding"},
        {"Zg", A::Standard, P::Required, "padding missing"},
        {"Zg===", A::Standard, P::Optional, "too much padding"},
        {"====", A::Standard, P::Optional, "padding only"},
        {"Zg==Zg==", A::Standard, P::Required, "padding inside"},
        {"Z=g=", A::Standard, P::Required, "padding inside"},
        {"Zg==", A::UrlSafe, P::Forbidden, "padding where none is allowed"},
        {"Zg=", A::UrlSafe, P::Optional, "incomplete padding"},
        {"Z", A::UrlSafe, P::Optional, "single dangling character"},
        {"Zm9vY", A::UrlSafe, P::Optional, "single dangling character"},
        {"Zh==", A::Standard, P::Required, "non-zero trailing bits after one byte"},
        {"Zm9=", A::Standard, P::Required, "non-zero trailing bits after two bytes"},
        {"Zh", A::UrlSafe, P::Forbidden, "non-zero trailing bits unpadded"},
        {"Zm 9v", A::Standard, P::Required, "whitespace"},
        {"Zm9v\n", A::Standard, P::Required, "trailing newline"},
        {"Zm9v!A==", A::Standard, P::Required, "character outside every alphabet"},
        {"-__-", A::Standard, P::Required, "url-safe characters in standard text"},
        {"+//+", A::UrlSafe, P::Optional, "standard characters in url-safe text"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_decode_strict(c.text, c.alphabet, c.padding), std::nullopt)
            << c.text << ": " << c.why;
    }
}

TEST(CryptoBase64, RandomDataRoundTripsForEveryLengthAndMode) {
    for (std::size_t len = 0; len <= 70; ++len) {
        const std::string data = random_bytes(len);
        for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
            const std::string padded = base64_encode(data, alphabet, true);
            const std::string bare = base64_encode(data, alphabet, false);
            ASSERT_EQ(padded.size() % 4, 0u);
            ASSERT_EQ(padded.substr(0, bare.size()), bare);
            EXPECT_EQ(base64_decode_strict(padded, alphabet, Base64Padding::Required), data);
            EXPECT_EQ(base64_decode_strict(bare, alphabet, Base64Padding::Forbidden), data);
            EXPECT_EQ(base64_decode_strict(padded, alphabet, Base64Padding::Optional), data);
            EXPECT_EQ(base64_decode_strict(bare, alphabet, Base64Padding::Optional), data);
        }
    }
}

// ---- Ed25519 ----------------------------------------------------------------

struct Ed25519Vector {
    const char* name;
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
};

// RFC 8032 section 7.1, tests 1 and 2.
const Ed25519Vector kRfc8032[] = {
    {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(CryptoEd25519, MatchesRfc8032Vectors) {
    for (const auto& v : kRfc8032) {
        SCOPED_TRACE(v.name);
        const std::string seed = unhex(v.seed);
        const std::string message = unhex(v.message);
        EXPECT_EQ(to_hex(ed25519_public_from_private(seed)), v.public_key);
        EXPECT_EQ(to_hex(ed25519_sign(seed, message)), v.signature);
        EXPECT_TRUE(ed25519_verify(unhex(v.public_key), message, unhex(v.signature)));
    }
}

TEST(CryptoEd25519, VerifyRejectsTamperingAndWrongSizesWithoutThrowing) {
    const auto& v = kRfc8032[1];
    const std::string pub = unhex(v.public_key);
    const std::string message = unhex(v.message);
    const std::string sig = unhex(v.signature);

    std::string flipped_sig = sig;
    flipped_sig[10] ^= 0x01;
    std::string other_pub = unhex(kRfc8032[0].public_key);

    EXPECT_FALSE(ed25519_verify(pub, "\x73", sig));
    EXPECT_FALSE(ed25519_verify(pub, message, flipped_sig));
    EXPECT_FALSE(ed25519_verify(other_pub, message, sig));
    EXPECT_FALSE(ed25519_verify(pub.substr(1), message, sig));
    EXPECT_FALSE(ed25519_verify(pub, message, sig.substr(0, 63)));
    EXPECT_FALSE(ed25519_verify(pub, message, sig + "x"));
    EXPECT_FALSE(ed25519_verify("", message, ""));
}

TEST(CryptoEd25519, GeneratedKeyPairsAreConsistentAndDistinct) {
    const Ed25519KeyPair a = ed25519_generate();
    const Ed25519KeyPair b = ed25519_generate();
    ASSERT_EQ(a.private_seed.size(), 32u);
    ASSERT_EQ(a.public_key.size(), 32u);
    EXPECT_NE(a.private_seed, b.private_seed);
    EXPECT_EQ(ed25519_public_from_private(a.private_seed), a.public_key);

    const std::string sig = ed25519_sign(a.private_seed, "timestamp=1700000000000");
    EXPECT_EQ(sig.size(), 64u);
    EXPECT_TRUE(ed25519_verify(a.public_key, "timestamp=1700000000000", sig));
    EXPECT_FALSE(ed25519_verify(b.public_key, "timestamp=1700000000000", sig));
}

TEST(CryptoEd25519, WrongSeedSizeThrowsWithoutEchoingTheSeed) {
    const std::string seed_31(31, 'Q');
    for (auto call : {+[](std::string_view s) { (void)ed25519_sign(s, "m"); },
                      +[](std::string_view s) { (void)ed25519_public_from_private(s); },
                      +[](std::string_view s) { (void)ed25519_private_to_pem(s); }}) {
        try {
            call(seed_31);
            ADD_FAILURE() << "expected an exception";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr("32 bytes"));
            EXPECT_THAT(e.what(), Not(HasSubstr("QQQ")));
        }
    }
}

TEST(CryptoEd25519, PemUsesStandardEncodingsAndRoundTrips) {
    const auto& v = kRfc8032[0];
    const std::string seed = unhex(v.seed);
    const std::string pub = unhex(v.public_key);

    // PKCS#8 and SubjectPublicKeyInfo DER for Ed25519 are a fixed prefix plus
    // the raw key (RFC 8410), which is what other tools expect to read.
    const std::string pkcs8 = base64_encode(unhex("302e020100300506032b657004220420") + seed);
    const std::string spki = base64_encode(unhex("302a300506032b6570032100") + pub);
    const std::string private_pem = ed25519_private_to_pem(seed);
    const std::string public_pem = ed25519_public_to_pem(pub);
    EXPECT_EQ(private_pem,
              "-----BEGIN PRIVATE KEY-----\n" + pkcs8 + "\n-----END PRIVATE KEY-----\n");
    EXPECT_EQ(public_pem, "-----BEGIN PUBLIC KEY-----\n" + spki + "\n-----END PUBLIC KEY-----\n");

    EXPECT_EQ(ed25519_private_from_pem(private_pem), seed);
    EXPECT_EQ(ed25519_public_from_pem(public_pem), pub);
    EXPECT_EQ(ed25519_private_from_pem(escape_newlines(private_pem)), seed);
    EXPECT_EQ(ed25519_public_from_pem(escape_newlines(public_pem)), pub);
}

TEST(CryptoEd25519, PemReadersRejectOtherKeysAndGarbage) {
    const Pkey ec = generate_ec("P-256");
    const std::string ec_private = to_pem(ec.get(), PemKind::Pkcs8Private);
    const std::string ec_public = to_pem(ec.get(), PemKind::Public);
    const std::string ed_private = ed25519_private_to_pem(unhex(kRfc8032[0].seed));

    EXPECT_THROW(ed25519_private_from_pem(ec_private), std::runtime_error);
    EXPECT_THROW(ed25519_public_from_pem(ec_public), std::runtime_error);
    EXPECT_THROW(ed25519_public_from_pem(ed_private), std::runtime_error);
    EXPECT_THROW(ed25519_private_from_pem("not a key"), std::runtime_error);
    EXPECT_THROW(ed25519_private_from_pem(""), std::runtime_error);
}

// ---- ES256 JWT --------------------------------------------------------------

class CryptoEs256 : public ::testing::Test {
  protected:
    CryptoEs256()
        : key_(generate_ec("P-256")),
          pkcs8_(to_pem(key_.get(), PemKind::Pkcs8Private)),
          sec1_(to_pem(key_.get(), PemKind::Sec1Private)),
          public_(to_pem(key_.get(), PemKind::Public)) {}

    nlohmann::ordered_json header_ = {
        {"alg", "ES256"}, {"kid", "organizations/x/apiKeys/y"}, {"typ", "JWT"}, {"nonce", "n1"}};
    nlohmann::ordered_json payload_ = {{"sub", "organizations/x/apiKeys/y"},
                                       {"iss", "cdp"},
                                       {"nbf", 1700000000},
                                       {"exp", 1700000120},
                                       {"uri", "GET api.coinbase.com/api/v3/brokerage/accounts"}};
    Pkey key_;
    std::string pkcs8_;
    std::string sec1_;
    std::string public_;
};

TEST_F(CryptoEs256, TokenHasCompactJsonSegmentsAndRawSignature) {
    ASSERT_THAT(sec1_, StartsWith("-----BEGIN EC PRIVATE KEY-----"));
    ASSERT_THAT(pkcs8_, StartsWith("-----BEGIN PRIVATE KEY-----"));

    for (const std::string& pem :
         {pkcs8_, sec1_, escape_newlines(sec1_), escape_newlines(pkcs8_)}) {
        const std::string jwt = es256_jwt(header_, payload_, pem);
        const auto parts = split_dots(jwt);
        ASSERT_EQ(parts.size(), 3u) << jwt;
        EXPECT_EQ(parts[0].find('='), std::string::npos);
        EXPECT_EQ(base64url_decode(parts[0]), header_.dump());
        EXPECT_EQ(base64url_decode(parts[1]), payload_.dump());
        const auto raw =
            base64_decode_strict(parts[2], Base64Alphabet::UrlSafe, Base64Padding::Forbidden);
        ASSERT_TRUE(raw.has_value());
        EXPECT_EQ(raw->size(), 64u);
        EXPECT_TRUE(openssl_accepts_raw_es256(key_.get(), parts[0] + "." + parts[1], *raw));
        EXPECT_TRUE(es256_verify_jwt(jwt, public_));
        EXPECT_TRUE(es256_verify_jwt(jwt, escape_newlines(public_)));
    }
}

// r or s has a leading zero byte in about one signature in 128; enough
// signatures make sure the padding to 32 bytes is exercised.
TEST_F(CryptoEs256, EverySignatureIsFixedWidthAndValid) {
    for (int i = 0; i < 400; ++i) {
        payload_["nonce"] = i;
        const std::string jwt = es256_jwt(header_, payload_, sec1_);
        const auto parts = split_dots(jwt);
        const auto raw = base64url_decode(parts.at(2));
        ASSERT_TRUE(raw && raw->size() == 64u) << jwt;
        ASSERT_TRUE(openssl_accepts_raw_es256(key_.get(), parts[0] + "." + parts[1], *raw)) << i;
    }
}

TEST_F(CryptoEs256, VerifyRejectsAlteredOrMalformedTokens) {
    const std::string jwt = es256_jwt(header_, payload_, pkcs8_);
    const auto parts = split_dots(jwt);

    auto other_payload = payload_;
    other_payload["uri"] = "POST api.coinbase.com/api/v3/brokerage/orders";
    const std::string swapped_payload =
        parts[0] + "." + base64url_encode(other_payload.dump()) + "." + parts[2];

    const std::string raw_sig = *base64url_decode(parts[2]);
    const std::string halves_swapped = parts[0] + "." + parts[1] + "." +
                                       base64url_encode(raw_sig.substr(32) + raw_sig.substr(0, 32));

    auto hs256_header = header_;
    hs256_header["alg"] = "HS256";
    const std::string other_alg =
        base64url_encode(hs256_header.dump()) + "." + parts[1] + "." + parts[2];

    const Pkey stranger = generate_ec("P-256");

    EXPECT_FALSE(es256_verify_jwt(swapped_payload, public_));
    EXPECT_FALSE(es256_verify_jwt(halves_swapped, public_));
    EXPECT_FALSE(es256_verify_jwt(other_alg, public_));
    EXPECT_FALSE(es256_verify_jwt(jwt, to_pem(stranger.get(), PemKind::Public)));
    EXPECT_FALSE(es256_verify_jwt(jwt + "=", public_));
    EXPECT_FALSE(es256_verify_jwt(jwt + ".x", public_));
    EXPECT_FALSE(es256_verify_jwt(parts[0] + "." + parts[1], public_));
    EXPECT_FALSE(es256_verify_jwt(parts[0] + "." + parts[1] + ".", public_));
    EXPECT_FALSE(es256_verify_jwt("", public_));
}

TEST_F(CryptoEs256, RejectsKeysThatAreNotP256WithoutLeakingThem) {
    const Pkey p384 = generate_ec("P-384");
    const std::string ed25519 = ed25519_private_to_pem(ed25519_generate().private_seed);
    const std::string garbage =
        "-----BEGIN EC PRIVATE KEY-----\nSECRETSECRETSECRET\n-----END EC PRIVATE KEY-----\n";
    for (const std::string& pem :
         {to_pem(p384.get(), PemKind::Pkcs8Private), ed25519, garbage, public_}) {
        try {
            (void)es256_jwt(header_, payload_, pem);
            ADD_FAILURE() << "expected an exception";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr("es256_jwt"));
            EXPECT_THAT(e.what(), Not(HasSubstr("SECRET")));
            // No line of the key's base64 body may appear in the message.
            const std::string body = pem.substr(pem.find('\n') + 1, 20);
            EXPECT_THAT(e.what(), Not(HasSubstr(body)));
        }
    }
    EXPECT_THROW(es256_verify_jwt("a.b.c", to_pem(p384.get(), PemKind::Public)),
                 std::runtime_error);
}

// ---- Randomness and comparison ----------------------------------------------

TEST(CryptoRandom, BytesTokensAndUuidsHaveTheRightShape) {
    for (std::size_t n : {0u, 1u, 33u, 4096u})
        EXPECT_EQ(random_bytes(n).size(), n);
    EXPECT_NE(random_bytes(32), random_bytes(32));

    const std::string_view urlsafe =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (std::size_t n : {0u, 1u, 16u, 32u, 64u}) {
        const std::string token = token_urlsafe(n);
        EXPECT_EQ(token.size(), (n * 4 + 2) / 3) << n;
        EXPECT_TRUE(all_of_chars(token, urlsafe)) << token;
        EXPECT_EQ(base64url_decode(token).value_or("?").size(), n);
    }
    EXPECT_EQ(token_urlsafe().size(), 43u);

    std::set<std::string> seen;
    for (int i = 0; i < 500; ++i) {
        const std::string id = uuid4();
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t dash : {8u, 13u, 18u, 23u})
            ASSERT_EQ(id[dash], '-') << id;
        std::string digits = id;
        std::erase(digits, '-');
        ASSERT_EQ(digits.size(), 32u) << id;
        ASSERT_TRUE(all_of_chars(digits, "0123456789abcdef")) << id;
        EXPECT_EQ(id[14], '4') << id;                                         // version
        EXPECT_THAT(std::string("89ab"), HasSubstr(id.substr(19, 1))) << id;  // variant
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 500u);
}

TEST(CryptoCompare, ConstantTimeEqualIsPlainEquality) {
    const std::string token = token_urlsafe();
    std::string last_differs = token;
    last_differs.back() ^= 0x01;
    EXPECT_TRUE(constant_time_equal(token, std::string(token)));
    EXPECT_TRUE(constant_time_equal("", ""));
    EXPECT_TRUE(constant_time_equal(std::string_view(), ""));
    EXPECT_FALSE(constant_time_equal(token, last_differs));
    EXPECT_FALSE(constant_time_equal(token, token.substr(0, token.size() - 1)));
    EXPECT_FALSE(constant_time_equal(token, token + '\0'));
    EXPECT_FALSE(constant_time_equal("", "a"));
}

}  // namespace
}  // namespace orvane::core
