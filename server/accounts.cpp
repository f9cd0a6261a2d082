/*
 * Turns a name and password into a stored record and later checks a password against that record.
 * Both paths meet in one PBKDF2 helper: creating draws a fresh salt and a fixed hash length, while
 * checking takes the salt, iteration count and hash length from the record. The two validators
 * stand apart from the hashing, so their rules hold only where a caller applies them first.
 */
#include "server/accounts.h"

#include <QByteArray>
#include <QChar>
#include <QString>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace quenor::server {
namespace {

constexpr std::size_t MIN_USERNAME_CHARS = 3;
constexpr int MIN_PASSWORD_CHARS = 8;

std::string pbkdf2(const std::string& password, const std::string& salt, int iterations, std::size_t length) {
    std::string out(length, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), static_cast<int>(length),
                          reinterpret_cast<unsigned char*>(out.data())) != 1)
        throw std::runtime_error("PBKDF2 failed");
    return out;
}

} // namespace

bool is_valid_username(const std::string& username) {
    if (username.size() < MIN_USERNAME_CHARS || username.size() > MAX_USERNAME_CHARS)
        return false;
    // Bytes of a multi-byte UTF-8 character are 0x80 or above and fail every range, so an accepted
    // name has one byte per character.
    for (unsigned char c : username) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

bool is_valid_password(const std::string& password) {
    if (password.size() > MAX_PASSWORD_BYTES)
        return false;
    const QString text = QString::fromStdString(password);
    bool upper = false, lower = false, digit = false;
    int chars = 0;
    // Counts code points, not UTF-16 units: seven letters and one emoji make 8 characters here,
    // although the QString holds 9 units.
    for (auto it = text.cbegin(); it != text.cend(); ++it) {
        char32_t cp = it->unicode();
        if (it->isHighSurrogate() && it + 1 != text.cend() && (it + 1)->isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(*it, *(it + 1));
            ++it;
        }
        ++chars;
        upper = upper || (cp >= 'A' && cp <= 'Z');
        lower = lower || (cp >= 'a' && cp <= 'z');
        // Any Unicode decimal digit counts, as on the login screen.
        digit = digit || QChar::isDigit(cp);
    }
    return chars >= MIN_PASSWORD_CHARS && upper && lower && digit;
}

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("the cryptographic random source failed");
    return out;
}

std::string to_hex(const std::string& bytes) {
    return QByteArray::fromStdString(bytes).toHex().toStdString();
}

UserRecord make_user_record(const std::string& username, const std::string& password, int iterations) {
    UserRecord user;
    user.user_id = username;
    user.algorithm = PASSWORD_ALGORITHM;
    user.iterations = iterations;
    user.salt = random_bytes(SALT_BYTES);
    user.hash = pbkdf2(password, user.salt, iterations, HASH_BYTES);
    return user;
}

bool verify_password(const UserRecord& user, const std::string& password) {
    // An empty hash has to be refused here: the comparison below would cover zero bytes and report
    // a match for whatever password was given.
    if (user.algorithm != PASSWORD_ALGORITHM || user.hash.empty() || user.iterations <= 0)
        return false;
    // Deriving exactly as many bytes as the record holds gives both buffers the same length for
    // the comparison.
    const std::string computed = pbkdf2(password, user.salt, user.iterations, user.hash.size());
    return CRYPTO_memcmp(computed.data(), user.hash.data(), computed.size()) == 0;
}

} // namespace quenor::server
