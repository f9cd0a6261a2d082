#pragma once
// One compiled tokenizer rule, matched by PCRE2 itself rather than through QRegularExpression,
// which allocates a match object, a match context and match data for every match: on a text's
// first pass that bookkeeping was a quarter of the rules' cost. The pattern is compiled as
// QRegularExpression compiles it with UseUnicodePropertiesOption (UTF and UCP, no compile
// context) and matched with the same options, so subjects that are not valid UTF-16 (lone
// surrogates) still fail to match rather than being read as something else.
//
// Only the tokenizer's own sources include this: it brings in pcre2.h with 16-bit code units.
// The matching calls stay inline here because every chunk the cache has not seen runs them.
#include <QString>
#include <QStringView>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

namespace quenor::annotations {

class Pcre2Regex {
  public:
    struct Span {
        qsizetype start = -1; // -1: no match
        qsizetype end = -1;
    };

    // Throws std::runtime_error naming file (the rules file the pattern came from) when the
    // pattern does not compile.
    Pcre2Regex(const QString& pattern, const QString& file);

    // For a pattern whose every alternative starts with "^": learns which code units below 255 can
    // begin a match, by asking PCRE2 whether the unit alone is a match or the start of one
    // (a hard partial match). PCRE2 tries an anchored alternation's alternatives one by one,
    // and most chunks begin with a letter that no prefix can begin with.
    void learn_first_units();

    // The match at the start of s, for a pattern anchored by its alternatives.
    Span find_at_start(QStringView s) const {
        if (has_first_units_ && !s.isEmpty()) {
            // Code units above 255 share the table's last bit, as in PCRE2.
            const unsigned c = std::min<unsigned>(s.front().unicode(), 255);
            if ((first_units_[c / 8] & (1u << (c % 8))) == 0)
                return {};
        }
        return find(s);
    }

    // The first match in s starting at or after offset; look-behinds see s before offset too.
    // One match at a time: the match data is reused (the tokenizer is used on one thread).
    Span find(QStringView s, qsizetype offset = 0) const {
        static const PCRE2_UCHAR none = 0; // PCRE2 refuses a null subject even when empty
        const PCRE2_SPTR subject = s.utf16() ? reinterpret_cast<PCRE2_SPTR>(s.utf16()) : &none;
        if (pcre2_match(code_.get(), subject, static_cast<PCRE2_SIZE>(s.size()),
                        static_cast<PCRE2_SIZE>(offset), 0, data_.get(), context_.get()) < 0)
            return {};
        const PCRE2_SIZE* at = pcre2_get_ovector_pointer(data_.get());
        return {static_cast<qsizetype>(at[0]), static_cast<qsizetype>(at[1])};
    }

  private:
    template <auto Free> struct Deleter {
        template <typename T> void operator()(T* p) const { Free(p); }
    };
    std::unique_ptr<pcre2_code, Deleter<pcre2_code_free>> code_;
    std::unique_ptr<pcre2_match_data, Deleter<pcre2_match_data_free>> data_;
    std::unique_ptr<pcre2_match_context, Deleter<pcre2_match_context_free>> context_;
    std::unique_ptr<pcre2_jit_stack, Deleter<pcre2_jit_stack_free>> stack_;
    std::array<std::uint8_t, 32> first_units_{};
    bool has_first_units_ = false;
};

} // namespace quenor::annotations
