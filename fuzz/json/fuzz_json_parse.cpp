// The JSON reader on arbitrary bytes, and the writers on whatever it accepts: every written form must
// read back, and the canonical form must be a fixed point.
#include "core/json_forms.h"

#include <cstdlib>

using quenor::Json;
namespace json = quenor::json;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    Json value;
    try {
        value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
        return 0;
    }
    try {
        const Json copy = value; // copying recurses once per level, as writing does
        const std::string canonical = json::canonical(copy);
        if (json::canonical(json::parse(canonical)) != canonical)
            std::abort();
        json::parse(json::compact_ascii(value));
        json::parse(json::indented(value));
        json::parse(json::indented(value, true));
        json::parse(json::plain_line(value));
    } catch (const std::exception&) {
        std::abort();
    }
    return 0;
}
