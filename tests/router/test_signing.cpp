/*
 * Checks the auth token, a line of seven colon-separated fields: timestamp, nonce, ttl, method,
 * path, body digest and signature. The usual route is sign() with a fixed secret, split_token() to
 * take the result apart, and router_signature() to recompute the last field from the other six.
 * Timestamp and nonce change between calls, so the tests check their form and range and never a
 * whole token. The digest functions are held against fixed values at the end.
 */
#include "router/signing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

using namespace quenor;
using namespace quenor::router;

namespace {

constexpr const char* SECRET = "per-login-secret";
// The digest of zero bytes, expected wherever a request has no body.
constexpr const char* EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The fields stay text, in the order they have in the token, so the tests see them exactly as
// sent.
struct Token {
    std::string ts, nonce, ttl, method, path, body_sha256, signature;
};

// Splits by position, so a colon inside the path would shift the later fields; the paths used here
// have none. getline yields nothing after a final colon, so a token with an empty signature counts
// as six fields and is reported.
Token split_token(const std::string& token) {
    std::vector<std::string> fields;
    std::stringstream in(token);
    for (std::string field; std::getline(in, field, ':');)
        fields.push_back(field);
    EXPECT_EQ(fields.size(), 7u) << token;
    // The check above does not stop the test, so the list is brought to seven to keep the indexing
    // in bounds.
    fields.resize(7);
    return {fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6]};
}

// Recomputed here with OpenSSL directly, as the router does, not with the code under test.
std::string router_signature(const Token& t, const std::string& secret) {
    // The signed message joins the first six fields with | where the token uses colons.
    const std::string message =
        t.ts + "|" + t.nonce + "|" + t.ttl + "|" + t.method + "|" + t.path + "|" + t.body_sha256;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The secret is passed with its length, not as a C string. HMAC writes the digest size to
    // length, 32 bytes for SHA-256, which gives 64 hex digits.
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
    std::string hex;
    char byte[3];
    for (unsigned int i = 0; i < length; ++i) {
        // The buffer holds two digits and the terminator; the zero padding turns a byte of 10 into
        // "0a".
        std::snprintf(byte, sizeof byte, "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}

std::string sign(const TokenRequest& request) {
    return generate_auth_token(request, std::string(SECRET));
}

} // namespace

// One request and the text expected in the token. The request is filled in the order method, path,
// body, body bytes, ttl.
struct FieldCase {
    const char* name;
    TokenRequest request;
    const char* ttl;
    const char* method;
    const char* path;
    const char* body_sha256;
};

TEST(Signing, fieldsAreNormalisedAndSigned) {
    const Json body = {{"b", 1}, {"a", "x"}};
    // A missing or zero ttl becomes 60, and other values are held between 10 and 300: 5 and -30
    // give 10, 1000 gives 300. The method is trimmed and upper-cased, with POST for a blank one.
    // The path is trimmed and gets a leading slash, so an empty one becomes "/". Body bytes win
    // over the body even when they are empty, as the last row shows.
    const std::vector<FieldCase> cases = {
        {"defaults",
         {"POST", "/route", std::nullopt, std::nullopt, 60},
         "60",
         "POST",
         "/route",
         EMPTY_SHA256},
        {"ttl missing",
         {"POST", "/route", std::nullopt, std::nullopt, std::nullopt},
         "60",
         "POST",
         "/route",
         EMPTY_SHA256},
        {"ttl zero", {"POST", "/route", std::nullopt, std::nullopt, 0}, "60", "POST", "/route", EMPTY_SHA256},
        {"ttl below range",
         {"POST", "/route", std::nullopt, std::nullopt, 5},
         "10",
         "POST",
         "/route",
         EMPTY_SHA256},
        {"ttl negative",
         {"POST", "/route", std::nullopt, std::nullopt, -30},
         "10",
         "POST",
         "/route",
         EMPTY_SHA256},
        {"ttl above range",
         {"POST", "/route", std::nullopt, std::nullopt, 1000},
         "300",
         "POST",
         "/route",
         EMPTY_SHA256},
        {"ttl in range",
         {"POST", "/route", std::nullopt, std::nullopt, 120},
         "120",
         "POST",
         "/route",
         EMPTY_SHA256},
        {"ttl bounds",
         {"POST", "/route", std::nullopt, std::nullopt, 300},
         "300",
         "POST",
         "/route",
         EMPTY_SHA256},
        {"lower-case method",
         {"get", "/result/s1", std::nullopt, std::nullopt, 60},
         "60",
         "GET",
         "/result/s1",
         EMPTY_SHA256},
        {"blank method",
         {"  ", "/route", std::nullopt, std::nullopt, 60},
         "60",
         "POST",
         "/route",
         EMPTY_SHA256},
        {"padded method",
         {" post\t", "/route", std::nullopt, std::nullopt, 60},
         "60",
         "POST",
         "/route",
         EMPTY_SHA256},
        {"path without slash",
         {"POST", "checkout", std::nullopt, std::nullopt, 60},
         "60",
         "POST",
         "/checkout",
         EMPTY_SHA256},
        {"empty path", {"POST", "", std::nullopt, std::nullopt, 60}, "60", "POST", "/", EMPTY_SHA256},
        {"padded path",
         {"GET", "  /base/result/a%2Fb ", std::nullopt, std::nullopt, 60},
         "60",
         "GET",
         "/base/result/a%2Fb",
         EMPTY_SHA256},
        {"body bytes",
         {"POST", "/route", std::nullopt, std::string("abc"), 60},
         "60",
         "POST",
         "/route",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"body bytes win over body",
         {"POST", "/route", body, std::string("abc"), 60},
         "60",
         "POST",
         "/route",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"empty body bytes",
         {"POST", "/route", body, std::string(), 60},
         "60",
         "POST",
         "/route",
         EMPTY_SHA256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clock readings on both sides of the call bracket the timestamp, so the test holds even
        // if the second changes in between.
        const long long before = std::time(nullptr);
        const Token t = split_token(sign(c.request));
        const long long after = std::time(nullptr);
        EXPECT_EQ(t.ttl, c.ttl);
        EXPECT_EQ(t.method, c.method);
        EXPECT_EQ(t.path, c.path);
        EXPECT_EQ(t.body_sha256, c.body_sha256);
        EXPECT_TRUE(std::regex_match(t.ts, std::regex("[1-9][0-9]*"))) << t.ts;
        EXPECT_GE(std::stoll(t.ts), before);
        EXPECT_LE(std::stoll(t.ts), after);
        EXPECT_EQ(t.signature, router_signature(t, SECRET));
    }
}

TEST(Signing, bodyIsHashedInCanonicalFormWithRawUtf8) {
    // Keys are out of order at both levels. The canonical form sorts them to a, m, z and inside m
    // to a, b, while the array keeps its order.
    const Json body = Json::parse(R"({"z":[1,2.5,"x"],"a":"café \"q\"\n","m":{"b":true,"a":null}})");
    const std::string canonical_bytes = R"({"a":"café \"q\"\n","m":{"a":null,"b":true},"z":[1,2.5,"x"]})";
    // The same JSON value with é written as an escape. The raw literal keeps the six characters of
    // the escape as they are, so the bytes, and with them the digest, differ.
    const std::string escaped_bytes = R"({"a":"caf\u00e9 \"q\"\n","m":{"a":null,"b":true},"z":[1,2.5,"x"]})";

    const Token from_body = split_token(sign({"POST", "/route", body, std::nullopt, 60}));
    const Token from_bytes = split_token(sign({"POST", "/route", std::nullopt, canonical_bytes, 60}));
    EXPECT_EQ(from_body.body_sha256, from_bytes.body_sha256);
    // Comparing against the written-out text as well pins down the canonical form itself, not just
    // that both routes agree.
    EXPECT_EQ(from_body.body_sha256, sha256_hex(canonical_bytes));
    EXPECT_NE(from_body.body_sha256, sha256_hex(escaped_bytes));
}

TEST(Signing, nonceIsFreshUrlSafeAndUnpadded) {
    // 22 characters is the length of 16 bytes in base64 once the two padding signs are dropped.
    // The URL-safe alphabet has no colon or |, so a nonce cannot break either separator.
    const std::regex alphabet("[A-Za-z0-9_-]{22}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string nonce = random_nonce();
        EXPECT_TRUE(std::regex_match(nonce, alphabet)) << nonce;
        seen.insert(nonce);
    }
    // A set drops repeats, so a size of 200 means that no nonce came up twice.
    EXPECT_EQ(seen.size(), 200u);

    // Two equal requests may fall in the same second; the nonce still makes their signatures
    // differ.
    const Token first = split_token(sign({"POST", "/route", std::nullopt, std::nullopt, 60}));
    const Token second = split_token(sign({"POST", "/route", std::nullopt, std::nullopt, 60}));
    EXPECT_TRUE(std::regex_match(first.nonce, alphabet));
    EXPECT_NE(first.nonce, second.nonce);
    EXPECT_NE(first.signature, second.signature);
}

TEST(Signing, missingSecretIsRefused) {
    // An absent secret and an empty one must be refused alike.
    for (const std::optional<std::string>& secret :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        // Written out with try and catch because the message is checked as well as the type.
        try {
            generate_auth_token({"POST", "/route", std::nullopt, std::nullopt, 60}, secret);
            ADD_FAILURE() << "no error raised";
        } catch (const AuthError& error) {
            EXPECT_STREQ(error.what(), "No auth secret bound; user must log in first");
        }
    }
}

TEST(Signing, digestsMatchPublishedVectors) {
    // Other tests here use sha256_hex for their expected values, so it is tied to fixed digests.
    EXPECT_EQ(sha256_hex(""), EMPTY_SHA256);
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231, test case 2.
    EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}
