#include "core/results_index.h"

#include "core/atomic_file.h"

#include <simdjson.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace quenor {

// Where the bytes of unchanged records are read from: the file the store was indexed from,
// held open so that a later save (a new file renamed over the name) cannot pull it away, or a
// text in memory when the store was not read from a file in our form.
struct ResultsStore::Source {
    int fd = -1;
    std::string memory;
    // The file as it was indexed. Another program that writes into it in place (instead of
    // replacing it) moves the records away from where the index says they are: copying from it
    // then would write a broken store over the user's results, so every read checks this first.
    struct stat indexed {};

    ~Source() {
        if (fd >= 0)
            ::close(fd);
    }

    // A descriptor that cannot be examined keeps an empty stamp, which no later check matches.
    void adopt(int descriptor) noexcept {
        fd = descriptor;
        if (::fstat(fd, &indexed) != 0)
            indexed = {};
    }

    void check_unchanged() const {
        struct stat now {};
        if (::fstat(fd, &now) != 0 || now.st_size != indexed.st_size ||
            now.st_mtim.tv_sec != indexed.st_mtim.tv_sec || now.st_mtim.tv_nsec != indexed.st_mtim.tv_nsec)
            throw std::runtime_error("the results store file was changed by another program");
    }

    std::string read(std::uint64_t begin, std::uint64_t end) const {
        if (fd < 0)
            return memory.substr(begin, end - begin);
        check_unchanged();
        std::string out(end - begin, '\0');
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n =
                ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(begin + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw std::runtime_error("the results store file was changed by another program");
            done += static_cast<std::size_t>(n);
        }
        return out;
    }
};

namespace {

constexpr std::string_view SELECTIONS_HEAD = "{\n    \"selections\": ";
constexpr std::size_t RECORD_PLAIN_FRAME = 16; // {"selections": ...} around the list
constexpr std::size_t INDENT = 2;
// No entry takes fewer bytes in our form than this ("{}" with its line break and indent).
constexpr std::size_t SAMPLE_BYTES_AT_LEAST = 8;
const std::string SPACES(2 * (json::MAX_NESTING_DEPTH + 2), ' ');

// A record's own indented text sits one level deep in the file: every line break gains one indent.
void append_nested(std::string& out, const std::string& text) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n')
            continue;
        out.append(text, run, i + 1 - run);
        out.append(INDENT, ' ');
        run = i + 1;
    }
    out.append(text, run, std::string::npos);
}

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
        const std::size_t width = INDENT * static_cast<std::size_t>(depth);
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

ResultsStore::ResultsStore() = default;
ResultsStore::~ResultsStore() = default;
ResultsStore::ResultsStore(ResultsStore&&) noexcept = default;
ResultsStore& ResultsStore::operator=(ResultsStore&&) noexcept = default;

ResultsStore::ResultsStore(const Json& records) {
    *this = records;
}

ResultsStore& ResultsStore::operator=(const Json& records) {
    settle();
    ResultsStore fresh;
    if (records.is_object())
        for (const auto& [key, value] : records.get_ref<const Json::object_t&>())
            fresh.append(key, std::make_unique<Json>(value));
    return *this = std::move(fresh);
}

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

std::vector<std::string> ResultsStore::keys() const {
    settle();
    std::vector<std::string> out;
    out.reserve(records_.size());
    for (const Record& r : records_)
        out.push_back(r.key);
    return out;
}

std::string ResultsStore::latest_key() const {
    settle();
    const Record* best = nullptr;
    for (const Record& r : records_)
        if (!best || r.key > best->key)
            best = &r;
    return best ? best->key : std::string();
}

const Json& ResultsStore::parsed(const Record& r) const {
    if (!r.parsed)
        r.parsed = std::make_unique<Json>(json::parse(source_->read(r.begin, r.end)));
    return *r.parsed;
}

const Json* ResultsStore::find(const std::string& key) const {
    settle();
    const auto it = slots_.find(key);
    return it == slots_.end() ? nullptr : &parsed(records_[it->second]);
}

Json& ResultsStore::operator[](const std::string& key) {
    settle();
    const auto it = slots_.find(key);
    if (it == slots_.end()) {
        append(key, std::make_unique<Json>());
        return *records_.back().parsed;
    }
    Record& r = records_[it->second];
    parsed(r);
    r.changed = true;
    return *r.parsed;
}

void ResultsStore::append(std::string key, std::unique_ptr<Json> record) {
    slots_.emplace(key, records_.size());
    Record r;
    r.key = std::move(key);
    r.changed = true;
    r.parsed = std::move(record);
    records_.push_back(std::move(r));
}

bool ResultsStore::erase(const std::string& key) {
    settle();
    const auto it = slots_.find(key);
    if (it == slots_.end())
        return false;
    const std::size_t slot = it->second;
    slots_.erase(it);
    records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(slot));
    for (std::size_t i = slot; i < records_.size(); ++i)
        slots_[records_[i].key] = i;
    return true;
}

std::size_t ResultsStore::position(const std::string& key) const {
    settle();
    const auto it = slots_.find(key);
    return it == slots_.end() ? static_cast<std::size_t>(-1) : it->second;
}

bool ResultsStore::insert(std::size_t position, const std::string& key, Json record) {
    settle();
    if (slots_.count(key))
        return false;
    const std::size_t slot = std::min(position, records_.size());
    Record r;
    r.key = key;
    r.changed = true;
    r.parsed = std::make_unique<Json>(std::move(record));
    records_.insert(records_.begin() + static_cast<std::ptrdiff_t>(slot), std::move(r));
    for (std::size_t i = slot; i < records_.size(); ++i)
        slots_[records_[i].key] = i;
    return true;
}

Json ResultsStore::to_json() const {
    settle();
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    for (const Record& r : records_)
        members.Json::object_t::Container::emplace_back(r.key, parsed(r));
    return out;
}

std::vector<ResultsStore::Sample> ResultsStore::samples() const {
    settle();
    std::vector<const Record*> order;
    order.reserve(records_.size());
    for (const Record& r : records_)
        order.push_back(&r);
    std::sort(order.begin(), order.end(), [](const Record* a, const Record* b) { return a->key < b->key; });
    std::vector<Sample> out;
    out.reserve(samples_.size());
    for (const Record* r : order) {
        if (r->parsed) {
            const Json& record = *r->parsed;
            if (!record.is_object())
                continue;
            const auto list = record.find("selections");
            if (list == record.end() || !list->is_array())
                continue;
            int index = 0;
            for (const Json& entry : *list) {
                Sample s;
                s.key = &r->key;
                s.index = index++;
                s.entry = &entry;
                s.is_object = entry.is_object();
                out.push_back(std::move(s));
            }
            continue;
        }
        for (std::uint32_t i = 0; i < r->sample_count; ++i) {
            const SampleInfo& info = samples_[r->first_sample + i];
            Sample s;
            s.key = &r->key;
            s.index = info.index;
            s.is_object = info.is_object;
            s.text_is_string = info.text_is_string;
            s.text.assign(texts_, info.text_begin, info.text_size);
            out.push_back(std::move(s));
        }
    }
    return out;
}

std::size_t ResultsStore::memory_figure() const {
    settle();
    std::size_t total = 0;
    for (const Record& r : records_)
        total += r.changed ? json::plain_line(*r.parsed).size() : r.figure;
    return total;
}

ResultsStore::Layout ResultsStore::layout() const {
    Layout out;
    if (records_.empty()) {
        out.own = "{}";
        out.pieces.push_back({true, 0, 2});
        out.size = 2;
        return out;
    }
    const bool from_file = source_ && source_->fd >= 0;
    std::uint64_t limit = 0;
    if (from_file) {
        source_->check_unchanged();
        limit = file_size();
    } else if (source_) {
        limit = source_->memory.size();
    }
    const auto own = [&](std::string_view text) {
        if (!out.pieces.empty() && out.pieces.back().own &&
            out.pieces.back().offset + out.pieces.back().length == out.own.size())
            out.pieces.back().length += text.size();
        else
            out.pieces.push_back({true, out.own.size(), text.size()});
        out.own.append(text);
        out.size += text.size();
    };
    own("{");
    out.spans.reserve(records_.size());
    bool previous_copied = false;
    std::string head;
    for (std::size_t i = 0; i < records_.size(); ++i) {
        const Record& r = records_[i];
        head.assign(i ? ",\n  " : "\n  ");
        head.append(json::indented(Json(r.key)));
        head.append(": ");
        if (!r.changed) {
            if (r.end > limit || r.begin > r.end)
                throw std::runtime_error("the results store file was changed by another program");
            // In our form the bytes between two neighbouring records are exactly the second one's
            // separator and name, so a run of records kept in file order is one range of the file.
            if (previous_copied && r.begin == records_[i - 1].end + head.size()) {
                out.pieces.back().length += head.size() + (r.end - r.begin);
                out.size += head.size();
            } else {
                own(head);
                out.pieces.push_back({false, r.begin, r.end - r.begin});
            }
            out.spans.emplace_back(out.size, out.size + (r.end - r.begin));
            out.size += r.end - r.begin;
            previous_copied = true;
        } else {
            own(head);
            std::string nested;
            append_nested(nested, json::indented(*r.parsed));
            out.spans.emplace_back(out.size, out.size + nested.size());
            own(nested);
            previous_copied = false;
        }
    }
    own("\n}");
    return out;
}

std::string ResultsStore::write_text(std::vector<std::pair<std::uint64_t, std::uint64_t>>* spans) const {
    Layout layout = this->layout();
    std::string out;
    out.reserve(layout.size);
    for (const Layout::Piece& piece : layout.pieces) {
        if (piece.own)
            out.append(layout.own, piece.offset, piece.length);
        else if (source_->fd >= 0)
            out.append(source_->read(piece.offset, piece.offset + piece.length));
        else
            out.append(source_->memory, piece.offset, piece.length);
    }
    if (spans)
        *spans = std::move(layout.spans);
    return out;
}

std::uint64_t ResultsStore::file_size() const {
    struct stat st {};
    if (!source_ || source_->fd < 0 || ::fstat(source_->fd, &st) != 0)
        return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

std::string ResultsStore::indented() const {
    settle();
    return write_text(nullptr);
}

ResultsStore::Saved ResultsStore::save(const std::string& path) {
    settle();
    std::error_code ec;
    if (records_.empty() && !std::filesystem::exists(path, ec))
        return Saved::SkippedEmpty;
    Layout layout = this->layout();
    std::vector<FilePiece> pieces;
    pieces.reserve(layout.pieces.size());
    for (const Layout::Piece& piece : layout.pieces) {
        if (piece.own)
            pieces.push_back({std::string_view(layout.own).substr(piece.offset, piece.length)});
        else if (source_->fd >= 0)
            pieces.push_back({{}, source_->fd, piece.offset, piece.length});
        else
            pieces.push_back({std::string_view(source_->memory).substr(piece.offset, piece.length)});
    }
    write_file_atomic_pieces(path, pieces);

    // What was written is ours by construction: later saves copy from it. The new file is read
    // through its own descriptor, so a store renamed over it later does not change what we hold.
    auto source = std::make_shared<Source>();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == layout.size) {
        source->fd = fd;
        source->indexed = st;
    } else {
        if (fd >= 0)
            ::close(fd);
        source->memory = write_text(nullptr);
    }
    for (std::size_t i = 0; i < records_.size(); ++i) {
        Record& r = records_[i];
        if (r.changed)
            r.figure = json::plain_line(*r.parsed).size();
        r.changed = false;
        r.begin = layout.spans[i].first;
        r.end = layout.spans[i].second;
    }
    source_ = std::move(source);
    return Saved::Written;
}

} // namespace quenor
