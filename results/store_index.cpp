// Reading the store file: one pass and no tree, so that a store of tens of thousands of samples
// opens quickly. Only a file in our own form is indexed here; store_file.cpp reads any other the
// long way.
#include "results/results_store.h"

#include "results/store_internals.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenor {

namespace {

constexpr std::string_view SELECTIONS_HEAD = "{\n    \"selections\": ";
constexpr std::size_t RECORD_PLAIN_FRAME = 16; // {"selections": ...} around the list
// No entry takes fewer bytes in our form than this ("{}" with its line break and indent).
constexpr std::size_t SAMPLE_BYTES_AT_LEAST = 8;
const std::string SPACES(2 * (json::MAX_NESTING_DEPTH + 2), ' ');

} // namespace

// Reads the file text as the store's own writer lays it out, and only so: indent 2, ": " after
// names, "," at line ends, strings with exactly the writer's escapes, numbers in the writer's
// form, no repeated names, every record exactly {"selections": [...]}. This is a strict subset of
// JSON, so a text that passes is valid JSON that the tree reader reads to the same values (and a
// record's span parses later to exactly its record). Anything else fails the scan, and the
// caller reads the file the long way. One pass, no tree: per record its key, span, memory figure
// (the one-line form's size, counted while scanning) and the text of each entry.
class StoreIndexer {
  public:
    StoreIndexer(std::string_view text, ResultsStore& out)
        : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()), out_(out),
          names_(json::MAX_NESTING_DEPTH + 1) {}

    bool run() {
        if (lit("{}"))
            return p_ == end_;
        if (!lit("{"))
            return false;
        std::string key;
        do {
            std::size_t ignored = 0;
            key.clear();
            if (!newline(1) || !string_token(ignored, &key) || !lit(": ") || !record(key))
                return false;
        } while (lit(","));
        return newline(0) && lit("}") && p_ == end_;
    }

  private:
    // What an entry of "selections" says about its "text" member.
    struct Entry {
        bool is_object = false;
        bool text_is_string = false;
        bool odd = false; // a text that is neither a string nor null: shown as its JSON text
        std::uint64_t text_begin = 0;
        std::uint32_t text_size = 0;
    };

    bool record(const std::string& key) {
        if (out_.slots_.count(key))
            return false;
        ResultsStore::Record r;
        r.begin = static_cast<std::uint64_t>(p_ - begin_);
        r.first_sample = static_cast<std::uint32_t>(out_.samples_.size());
        r.listed = true;
        std::size_t plain = 0;
        if (!lit(SELECTIONS_HEAD))
            return false;
        if (lit("[]")) {
            plain += 2;
        } else {
            if (!lit("["))
                return false;
            std::int32_t index = 0;
            do {
                Entry entry;
                if (!newline(3) || !value(3, plain, &entry) || entry.odd)
                    return false;
                ResultsStore::SampleInfo info;
                info.index = index++;
                info.is_object = entry.is_object;
                info.text_is_string = entry.text_is_string;
                info.text_begin = entry.text_begin;
                info.text_size = entry.text_size;
                out_.samples_.push_back(info);
                plain += 2;
            } while (lit(","));
            if (!newline(2) || !lit("]"))
                return false;
        }
        if (!newline(1) || !lit("}"))
            return false;
        r.end = static_cast<std::uint64_t>(p_ - begin_);
        r.figure = RECORD_PLAIN_FRAME + plain;
        r.sample_count = static_cast<std::uint32_t>(out_.samples_.size()) - r.first_sample;
        out_.slots_.emplace(key, out_.records_.size());
        r.key = key;
        out_.records_.push_back(std::move(r));
        return true;
    }

    // One value at depth (its first byte at p_); entry: the value is an entry of "selections".
    bool value(int depth, std::size_t& plain, Entry* entry) {
        if (p_ == end_)
            return false;
        switch (*p_) {
        case '{':
            return object(depth, plain, entry);
        case '[':
            return array(depth, plain);
        case '"':
            return string_token(plain, nullptr);
        case 't':
            return atom("true", plain);
        case 'f':
            return atom("false", plain);
        case 'n':
            return atom("null", plain);
        default:
            return number(plain);
        }
    }

    bool object(int depth, std::size_t& plain, Entry* entry) {
        if (depth >= static_cast<int>(json::MAX_NESTING_DEPTH))
            return false;
        if (entry)
            entry->is_object = true;
        if (lit("{}")) {
            plain += 2;
            return true;
        }
        ++p_;
        std::vector<std::string_view>& names = names_at(depth);
        names.clear();
        do {
            if (!newline(depth + 1))
                return false;
            const char* name = p_;
            if (!string_token(plain, nullptr))
                return false;
            names.emplace_back(name, static_cast<std::size_t>(p_ - name));
            if (!lit(": "))
                return false;
            plain += 4;
            if (entry && names.back() == "\"text\"") {
                if (p_ != end_ && *p_ == '"') {
                    entry->text_is_string = true;
                    entry->text_begin = out_.texts_.size();
                    if (!string_token(plain, &out_.texts_))
                        return false;
                    entry->text_size = static_cast<std::uint32_t>(out_.texts_.size() - entry->text_begin);
                    continue;
                }
                if (!(p_ != end_ && *p_ == 'n'))
                    entry->odd = true;
            }
            if (!value(depth + 1, plain, nullptr))
                return false;
        } while (lit(","));
        if (repeats(names))
            return false;
        return newline(depth) && lit("}");
    }

    bool array(int depth, std::size_t& plain) {
        if (depth >= static_cast<int>(json::MAX_NESTING_DEPTH))
            return false;
        if (lit("[]")) {
            plain += 2;
            return true;
        }
        ++p_;
        do {
            if (!newline(depth + 1) || !value(depth + 1, plain, nullptr))
                return false;
            plain += 2;
        } while (lit(","));
        return newline(depth) && lit("]");
    }

    bool atom(std::string_view word, std::size_t& plain) {
        plain += word.size();
        return lit(word);
    }

    // A number as the writer writes it: integers that fit 64 bits (never "-0"), and other
    // numbers as format_double writes the double they read as.
    bool number(std::size_t& plain) {
        const char* start = p_;
        const char* q = p_;
        if (q != end_ && *q == '-')
            ++q;
        if (q == end_ || *q < '0' || *q > '9')
            return false;
        // Moves past a run of digits; false when there is none.
        const auto digits = [&q, this] {
            const char* first = q;
            while (q != end_ && *q >= '0' && *q <= '9')
                ++q;
            return q != first;
        };
        if (*q == '0')
            ++q;
        else
            digits();
        bool integer = true;
        if (q != end_ && *q == '.') {
            integer = false;
            ++q;
            if (!digits())
                return false;
        }
        if (q != end_ && (*q == 'e' || *q == 'E')) {
            integer = false;
            ++q;
            if (q != end_ && (*q == '+' || *q == '-'))
                ++q;
            if (!digits())
                return false;
        }
        const std::string_view token(start, static_cast<std::size_t>(q - start));
        if (integer) {
            if (token == "-0")
                return false;
            std::int64_t i = 0;
            std::uint64_t u = 0;
            const bool fits =
                std::from_chars(token.data(), token.data() + token.size(), i).ec == std::errc() ||
                (token[0] != '-' &&
                 std::from_chars(token.data(), token.data() + token.size(), u).ec == std::errc());
            if (!fits)
                return false;
        } else {
            double d = 0;
            const auto r = std::from_chars(token.data(), token.data() + token.size(), d);
            if (r.ec != std::errc() || r.ptr != token.data() + token.size() ||
                json::format_double(d) != token)
                return false;
        }
        p_ = q;
        plain += token.size();
        return true;
    }

    // A string with exactly the writer's escapes ('"', '\\', and controls: \n \r \t \b \f, else
    // \u00xx lower-case), everything else raw. decoded: where its text is appended, if wanted.
    bool string_token(std::size_t& plain, std::string* decoded) {
        const char* start = p_;
        if (p_ == end_ || *p_ != '"')
            return false;
        ++p_;
        const char* run = p_;
        for (;;) {
            if (p_ == end_)
                return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"')
                break;
            if (c < 0x20)
                return false;
            if (c != '\\') {
                ++p_;
                continue;
            }
            if (end_ - p_ < 2)
                return false;
            char plain_char = 0;
            std::size_t length = 2;
            switch (p_[1]) {
            case '"':
                plain_char = '"';
                break;
            case '\\':
                plain_char = '\\';
                break;
            case 'n':
                plain_char = '\n';
                break;
            case 'r':
                plain_char = '\r';
                break;
            case 't':
                plain_char = '\t';
                break;
            case 'b':
                plain_char = '\b';
                break;
            case 'f':
                plain_char = '\f';
                break;
            case 'u': {
                if (end_ - p_ < 6 || p_[2] != '0' || p_[3] != '0' || (p_[4] != '0' && p_[4] != '1'))
                    return false;
                const char h = p_[5];
                const int low = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1;
                if (low < 0)
                    return false;
                const int code = (p_[4] - '0') * 16 + low;
                if (code == '\n' || code == '\r' || code == '\t' || code == '\b' || code == '\f')
                    return false;
                plain_char = static_cast<char>(code);
                length = 6;
                break;
            }
            default:
                return false;
            }
            if (decoded) {
                decoded->append(run, static_cast<std::size_t>(p_ - run));
                decoded->push_back(plain_char);
            }
            p_ += length;
            run = p_;
        }
        if (decoded)
            decoded->append(run, static_cast<std::size_t>(p_ - run));
        ++p_;
        plain += static_cast<std::size_t>(p_ - start);
        return true;
    }

    // Names are compared as written: the writer's escaping is one text per string.
    static bool repeats(std::vector<std::string_view>& names) {
        if (names.size() < 2)
            return false;
        if (names.size() <= 16) {
            for (std::size_t i = 1; i < names.size(); ++i)
                for (std::size_t j = 0; j < i; ++j)
                    if (names[i] == names[j])
                        return true;
            return false;
        }
        std::sort(names.begin(), names.end());
        return std::adjacent_find(names.begin(), names.end()) != names.end();
    }

    // Sized once for the deepest nesting: an outer object's list stays where it is.
    std::vector<std::string_view>& names_at(int depth) { return names_[static_cast<std::size_t>(depth)]; }

    bool lit(std::string_view s) {
        if (static_cast<std::size_t>(end_ - p_) < s.size() || std::memcmp(p_, s.data(), s.size()) != 0)
            return false;
        p_ += s.size();
        return true;
    }

    bool newline(int depth) {
        const std::size_t width = STORE_INDENT * static_cast<std::size_t>(depth);
        if (width > SPACES.size() || p_ == end_ || *p_ != '\n')
            return false;
        ++p_;
        return lit(std::string_view(SPACES.data(), width));
    }

    const char* p_;
    const char* begin_;
    const char* end_;
    ResultsStore& out_;
    std::vector<std::vector<std::string_view>> names_; // per depth, so nested objects keep theirs
};

bool ResultsStore::index_exact(std::string_view text, bool padded, ResultsStore& into) {
    (void)padded;
    // Strings are taken as they are: the text must be UTF-8 throughout, as the tree reader wants.
    if (!simdjson::validate_utf8(text.data(), text.size()))
        return false;
    ResultsStore indexed;
    // Room reserved, not touched: only what the texts fill becomes resident, and the arena is
    // never copied while it grows.
    indexed.texts_.reserve(text.size());
    indexed.samples_.reserve(text.size() / SAMPLE_BYTES_AT_LEAST);
    if (!StoreIndexer(text, indexed).run())
        return false;
    into = std::move(indexed);
    return true;
}

bool ResultsStore::index_file(std::string_view text, bool padded, int fd) {
    if (!index_exact(text, padded, *this))
        return false;
    auto source = std::make_shared<Source>();
    source->adopt(fd);
    source_ = std::move(source);
    return true;
}

bool ResultsStore::index_text(std::string text) {
    const bool padded = text.capacity() - text.size() >= simdjson::SIMDJSON_PADDING;
    if (!index_exact(text, padded, *this))
        return false;
    source_ = std::make_shared<Source>();
    source_->memory = std::move(text);
    return true;
}

bool ResultsStore::reads_file() const {
    return source_ && source_->fd >= 0;
}

} // namespace quenor
