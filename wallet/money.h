#pragma once
// The wallet's texts. Amounts are whole cents; the rate is cents per 1,000 tokens.
#include <string>

namespace quenor::wallet {

// "$1,234,567.89"; a negative amount keeps its minus after the "$" ("$-1.50").
std::string _money(long long cents);
// "50¢ / 1K tok" below 100 cents, "$1.50 / 1K tok" from 100 cents up.
std::string _rate_str(long long rate_cents_per_1k);
// "💳 Balance: $0.00 (50¢ / 1K tok)".
std::string balance_label_text(long long balance_cents, long long rate_cents_per_1k);

} // namespace quenor::wallet
