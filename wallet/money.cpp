#include "wallet/money.h"

#include <cstdlib>

namespace quenor::wallet {
namespace {

std::string two_digits(long long value) {
    return std::string(1, static_cast<char>('0' + value / 10)) + static_cast<char>('0' + value % 10);
}

std::string dollars_text(unsigned long long cents, bool grouped) {
    std::string whole = std::to_string(cents / 100);
    if (grouped) {
        for (int i = static_cast<int>(whole.size()) - 3; i > 0; i -= 3)
            whole.insert(static_cast<std::size_t>(i), ",");
    }
    return whole + "." + two_digits(static_cast<long long>(cents % 100));
}

// Integer arithmetic keeps every cent exact, also beyond what a double holds.
unsigned long long magnitude(long long value) {
    return value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
}

} // namespace

std::string _money(long long cents) {
    return std::string("$") + (cents < 0 ? "-" : "") + dollars_text(magnitude(cents), true);
}

std::string _rate_str(long long rate_cents_per_1k) {
    if (rate_cents_per_1k < 100)
        return std::to_string(rate_cents_per_1k) + "¢ / 1K tok";
    return "$" + dollars_text(magnitude(rate_cents_per_1k), false) + " / 1K tok";
}

std::string balance_label_text(long long balance_cents, long long rate_cents_per_1k) {
    return "💳 Balance: " + _money(balance_cents) + " (" + _rate_str(rate_cents_per_1k) + ")";
}

} // namespace quenor::wallet
