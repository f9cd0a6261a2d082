#pragma once
// The capture bridge's checks, apart from the web channel so that they can be tried directly.
#include <QVariant>

#include <string>

namespace quenor::annotations {

// Length window of a captured highlight, in code points after trimming.
inline constexpr std::size_t MIN_CAPTURE_CODE_POINTS = 10;
inline constexpr std::size_t MAX_CAPTURE_CODE_POINTS = 1000;

// The trimmed member "text" of a JSON object payload ("" when missing). Throws
// std::runtime_error for text that is not JSON, JSON that is not an object, or a "text" member
// that is not a string.
std::string selection_text_from_payload(const std::string& payload);
bool within_capture_window(const std::string& trimmed_text);
// A position sent by a page script: a whole number, a number (cut toward zero) or a text
// holding a whole number. Throws std::runtime_error for anything else.
long long index_from_script(const QVariant& value);

} // namespace quenor::annotations
