#pragma once
// The price of a job. The annotation pane's estimate, the job record and the local router all
// charge by this one rule, so the figure a user is shown is the figure the wallet is charged.

namespace quenor {

inline constexpr long long TOKENS_PER_RATE_UNIT = 1000; // the rate is in cents per 1,000 tokens

// tokens × rate ÷ 1,000 rounded up to a whole cent; exact for every pair of 64-bit inputs whose
// result fits, and saturating otherwise (a hostile token count must not wrap to a refund).
long long cost_cents(long long tokens, long long rate_cents_per_1k);

} // namespace quenor
