#pragma once
// Account rules and password hashing. The name and password rules are the login screen's, so an
// account that the screen accepts is one the router accepts, and the router does not rely on the screen.
#include "server/storage.h"

#include <cstddef>
#include <string>

namespace quenor::server {

inline constexpr const char* PASSWORD_ALGORITHM = "pbkdf2-sha256";
inline constexpr std::size_t SALT_BYTES = 16;
inline constexpr std::size_t HASH_BYTES = 32;
// Longer inputs are refused before hashing, so a request cannot buy unbounded work.
inline constexpr std::size_t MAX_USERNAME_CHARS = 64;
inline constexpr std::size_t MAX_PASSWORD_BYTES = 1024;

inline constexpr const char* USERNAME_RULE =
    "Username must be at least 3 characters and contain only letters, numbers, or underscores.";
inline constexpr const char* PASSWORD_RULE =
    "Password must be at least 8 characters and include uppercase, lowercase, and a number.";

bool is_valid_username(const std::string& username); // ^[a-zA-Z0-9_]{3,}$ and at most 64
bool is_valid_password(const std::string& password);

// A fresh random salt and the PBKDF2 hash of password under it.
UserRecord make_user_record(const std::string& username, const std::string& password, int iterations);
// Recomputes with the record's own parameters and compares in constant time.
bool verify_password(const UserRecord& user, const std::string& password);

// n bytes from the system's cryptographic random source.
std::string random_bytes(std::size_t n);
std::string to_hex(const std::string& bytes);

} // namespace quenor::server
