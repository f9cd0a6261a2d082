#include "annotations/pcre2_regex.h"

#include <iterator>
#include <new>
#include <stdexcept>
#include <string>

namespace quenor::annotations {

Pcre2Regex::Pcre2Regex(const QString& pattern, const QString& file) {
    int error = 0;
    PCRE2_SIZE error_at = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.utf16()),
                              static_cast<PCRE2_SIZE>(pattern.size()), PCRE2_UTF | PCRE2_UCP, &error,
                              &error_at, nullptr));
    if (!code_) {
        PCRE2_UCHAR message[256];
        if (pcre2_get_error_message(error, message, std::size(message)) < 0)
            message[0] = 0;
        throw std::runtime_error(
            "bad pattern in tokenizer rules file " + file.toStdString() + ": " +
            QString::fromUtf16(reinterpret_cast<const char16_t*>(message)).toStdString() + " at offset " +
            std::to_string(error_at));
    }
    // Without JIT code (no JIT on this machine) pcre2_match interprets, with the same answers.
    pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE);
    data_.reset(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
    context_.reset(pcre2_match_context_create(nullptr));
    // QRegularExpression lets the compiled code grow its stack to 512 KiB before giving up.
    stack_.reset(pcre2_jit_stack_create(32 * 1024, 512 * 1024, nullptr));
    if (!data_ || !context_ || !stack_)
        throw std::bad_alloc();
    pcre2_jit_stack_assign(context_.get(), nullptr, stack_.get());
}

void Pcre2Regex::learn_first_units() {
    for (unsigned c = 0; c < 255; ++c) {
        const PCRE2_UCHAR unit = static_cast<PCRE2_UCHAR>(c);
        if (pcre2_match(code_.get(), &unit, 1, 0, PCRE2_PARTIAL_HARD, data_.get(), context_.get()) !=
            PCRE2_ERROR_NOMATCH)
            first_units_[c / 8] |= static_cast<std::uint8_t>(1u << (c % 8));
    }
    first_units_[255 / 8] |= 1u << (255 % 8); // 255 and every unit above it: not worked out
    has_first_units_ = true;
}

} // namespace quenor::annotations
