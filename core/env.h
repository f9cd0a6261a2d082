#pragma once
// Reading the environment. A variable that is set but empty reads as unset: every rule here is
// "this variable, else the next, else a default", and an empty value would only hide the next.
#include <initializer_list>
#include <string>

namespace quenor {

// The variable's bytes as they are, or "" when it is unset.
std::string env_text(const char* name);

// The first of names whose value, after clean (when given), is not empty; "" when none is.
std::string first_env_text(std::initializer_list<const char*> names,
                           std::string (*clean)(std::string) = nullptr);

} // namespace quenor
