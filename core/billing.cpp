#include "core/billing.h"

#include <limits>

namespace quenor {

long long cost_cents(long long tokens, long long rate_cents_per_1k) {
    const __int128 product = static_cast<__int128>(tokens) * rate_cents_per_1k;
    // Division truncates toward zero, which already rounds a negative product up.
    __int128 q = product / TOKENS_PER_RATE_UNIT;
    if (product % TOKENS_PER_RATE_UNIT != 0 && product > 0)
        ++q;
    if (q > std::numeric_limits<long long>::max())
        return std::numeric_limits<long long>::max();
    if (q < std::numeric_limits<long long>::min())
        return std::numeric_limits<long long>::min();
    return static_cast<long long>(q);
}

} // namespace quenor
