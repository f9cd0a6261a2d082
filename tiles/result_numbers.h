#pragma once
// Number handling shared by the join, the chain and the history page. Rounding works on the
// exact binary value, half-to-even, like a correctly rounded decimal conversion: 2.675 is
// stored as 2.67499999... and becomes 2.67, never 2.68 as x*100-then-round would give.
#include "core/json_forms.h"
#include "core/text_util.h" // fixed_decimals: the written form of the same rounding

#include <optional>
#include <string>

namespace quenor::tiles {

// x rounded to `decimals` places (non-finite values pass through unchanged).
double round_decimals(double x, int decimals);

// A JSON number, or a text that holds one number and nothing else (blanks around it allowed).
// Booleans, other texts, containers and null give nullopt.
std::optional<double> read_number(const Json& value);

// read_number, with 0.0 for anything unreadable.
double number_or_zero(const Json& value);

// Whole-number conversion that cuts fractions toward zero; texts must hold an integer.
std::optional<long long> read_whole_number(const Json& value);

// Text member of an object: the text itself, "" when missing or null, the compact JSON of
// any other value. Never throws, also when `object` is not an object.
std::string text_member(const Json& object, const char* key);

} // namespace quenor::tiles
