/*
 * Turns whole cents into the wallet's display strings; the balance label is put together from the
 * other two texts.
 */
#include "wallet/money.h"

#include "core/text_util.h"

#include <cstdlib>

namespace quenor::wallet {

std::string _money(long long cents) {
    return "$" + cents_text(cents);
}

std::string _rate_str(long long rate_cents_per_1k) {
    // A negative rate also takes this branch, so -5 reads "-5¢ / 1K tok".
    if (rate_cents_per_1k < 100)
        return std::to_string(rate_cents_per_1k) + "¢ / 1K tok";
    return "$" + cents_text(rate_cents_per_1k, false) + " / 1K tok";
}

std::string balance_label_text(long long balance_cents, long long rate_cents_per_1k) {
    return "💳 Balance: " + _money(balance_cents) + " (" + _rate_str(rate_cents_per_1k) + ")";
}

} // namespace quenor::wallet
