/*
 * Reads numbers and text out of loosely typed JSON members, giving nullopt, 0.0 or an empty string
 * where a value is unusable. read_number takes numbers and numeric text and number_or_zero builds
 * on it, while read_whole_number has its own rules for booleans, fractions and digits. Rounding
 * goes through decimal text and back, so a rounded value matches its written form.
 */
#include "tiles/result_numbers.h"

#include "core/text_util.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace quenor::tiles {

double round_decimals(double x, int decimals) {
    if (!std::isfinite(x)) {
        return x;
    }
    return parse_decimal(fixed_decimals(x, decimals)).value_or(x);
}

namespace {

std::optional<double> number_from_text(const std::string& raw) {
    return parse_decimal(trim(raw));
}

} // namespace

std::optional<double> read_number(const Json& value) {
    if (value.is_number()) {
        return value.get<double>();
    }
    if (value.is_string()) {
        return number_from_text(value.get<std::string>());
    }
    return std::nullopt;
}

double number_or_zero(const Json& value) {
    return read_number(value).value_or(0.0);
}

// 3.9 gives 3, -3.9 gives -3 and true gives 1, but the text "3.9" gives nullopt.
std::optional<long long> read_whole_number(const Json& value) {
    if (value.is_number_integer()) {
        return value.get<long long>();
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        // The bound lies just under 2^63, about 9.22e18, beyond which the cast would be undefined.
        if (!std::isfinite(d) || std::fabs(d) > 9.0e18) {
            return std::nullopt;
        }
        return static_cast<long long>(d);
    }
    if (value.is_string()) {
        const std::string text = trim(value.get<std::string>());
        if (text.empty()) {
            return std::nullopt;
        }
        std::size_t start = (text[0] == '+' || text[0] == '-') ? 1 : 0;
        if (start == text.size()) {
            return std::nullopt;
        }
        for (std::size_t i = start; i < text.size(); ++i) {
            if (text[i] < '0' || text[i] > '9') {
                return std::nullopt;
            }
        }
        // strtoll signals overflow through errno and does not clear it on success, so an old
        // ERANGE must go first.
        errno = 0;
        const long long v = std::strtoll(text.c_str(), nullptr, 10);
        if (errno == ERANGE) {
            return std::nullopt;
        }
        return v;
    }
    return std::nullopt;
}

std::string text_member(const Json& object, const char* key) {
    if (!object.is_object()) {
        return {};
    }
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return {};
    }
    if (it->is_string()) {
        return it->get<std::string>();
    }
    // The replace handler substitutes invalid UTF-8, where dump would throw by default.
    return it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace quenor::tiles
