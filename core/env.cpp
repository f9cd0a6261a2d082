/*
 * Turns an unset variable into empty text, so one emptiness test drives the fallback search.
 */
#include "core/env.h"

#include <cstdlib>

namespace quenor {

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    // A std::string cannot be built from getenv's null.
    return value ? std::string(value) : std::string();
}

std::string first_env_text(std::initializer_list<const char*> names, std::string (*clean)(std::string)) {
    for (const char* name : names) {
        std::string value = clean ? clean(env_text(name)) : env_text(name);
        if (!value.empty())
            return value;
    }
    return {};
}

} // namespace quenor
