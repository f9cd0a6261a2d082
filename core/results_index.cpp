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

    ~Source() {
        if (fd >= 0)
            ::close(fd);
    }

    std::string read(std::uint64_t begin, std::uint64_t end) const {
        if (fd < 0)
            return memory.substr(begin, end - begin);
        std::string out(end - begin, '\0');
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(begin + done));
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

// Walks the parsed document and the file text side by side, accepting the text only when it is
// byte for byte what the store's own writer makes of that document. Whatever that writer could
// not have made (other spacing, other escapes or number forms, repeated keys, records that
// loading would change) fails the walk, and the caller loads the file the long way. A text that
// passes is one the tree reader reads to the same values, so parsing a record's span later is
// exact.
class StoreIndexer {
  public:
    StoreIndexer(std::string_view text, ResultsStore& out)
        : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()), out_(out) {}

    bool run(simdjson::dom::element root) {
        simdjson::dom::object records;
        if (root.get(records) != simdjson::SUCCESS)
            return false;
        bool first = true;
        for (simdjson::dom::key_value_pair field : records) {
            if (!lit(first ? "{" : ","))
                return false;
            first = false;
            std::size_t ignored = 0;
            if (!newline(1) || !str(field.key, ignored) || !lit(": "))
                return false;
            if (!record(std::string(field.key), field.value))
                return false;
        }
        if (first)
            return lit("{}") && p_ == end_;
        return newline(0) && lit("}") && p_ == end_;
    }

  private:
    bool record(std::string key, simdjson::dom::element value) {
        simdjson::dom::object fields;
        if (value.get(fields) != simdjson::SUCCESS)
            return false;
        auto it = fields.begin();
        if (it == fields.end() || it.key() != "selections")
            return false;
        const simdjson::dom::element list_value = it.value();
        simdjson::dom::array list;
        if (list_value.get(list) != simdjson::SUCCESS || ++it != fields.end())
            return false;
        if (out_.slots_.count(key))
            return false;

        ResultsStore::Record r;
        r.begin = static_cast<std::uint64_t>(p_ - begin_);
        r.first_sample = static_cast<std::uint32_t>(out_.samples_.size());
        r.listed = true;
        odd_ = false;
        std::size_t plain = 0;
        if (!lit(SELECTIONS_HEAD) || !value_of(list_value, 2, plain) || !newline(1) || !lit("}"))
            return false;
        r.end = static_cast<std::uint64_t>(p_ - begin_);
        r.figure = RECORD_PLAIN_FRAME + plain;

        std::int32_t index = 0;
        for (simdjson::dom::element entry : list) {
            ResultsStore::SampleInfo s;
            s.index = index++;
            simdjson::dom::object members;
            s.is_object = entry.get(members) == simdjson::SUCCESS;
            if (s.is_object) {
                for (simdjson::dom::key_value_pair m : members) {
                    if (m.key != "text")
                        continue;
                    std::string_view text;
                    if (m.value.get(text) == simdjson::SUCCESS) {
                        s.text_is_string = true;
                        s.text_begin = out_.texts_.size();
                        s.text_size = static_cast<std::uint32_t>(text.size());
                        out_.texts_.append(text);
                    } else if (!m.value.is_null()) {
                        odd_ = true; // a text that is not a string is shown as its JSON text
                    }
                }
            }
            out_.samples_.push_back(s);
        }
        r.sample_count = static_cast<std::uint32_t>(out_.samples_.size()) - r.first_sample;
        if (odd_)
            return false;
        out_.slots_.emplace(key, out_.records_.size());
        r.key = std::move(key);
        out_.records_.push_back(std::move(r));
        return true;
    }

    bool value_of(simdjson::dom::element v, int depth, std::size_t& plain) {
        const char* atom = p_;
        switch (v.type()) {
        case simdjson::dom::element_type::ARRAY: {
            simdjson::dom::array items = v.get_array().value_unsafe();
            std::size_t n = 0;
            for (simdjson::dom::element item : items) {
                if (!lit(n ? "," : "[") || !newline(depth + 1) || !value_of(item, depth + 1, plain))
                    return false;
                ++n;
            }
            if (n == 0) {
                plain += 2;
                return lit("[]");
            }
            plain += 2 * n;
            return newline(depth) && lit("]");
        }
        case simdjson::dom::element_type::OBJECT: {
            simdjson::dom::object members = v.get_object().value_unsafe();
            keys_.clear();
            for (simdjson::dom::key_value_pair m : members)
                keys_.push_back(m.key);
            if (repeats(keys_))
                return false;
            std::size_t n = 0;
            for (simdjson::dom::key_value_pair m : members) {
                if (!lit(n ? "," : "{") || !newline(depth + 1) || !str(m.key, plain) || !lit(": ") ||
                    !value_of(m.value, depth + 1, plain))
                    return false;
                ++n;
            }
            if (n == 0) {
                plain += 2;
                return lit("{}");
            }
            plain += 4 * n;
            return newline(depth) && lit("}");
        }
        case simdjson::dom::element_type::STRING:
            return str(v.get_string().value_unsafe(), plain);
        case simdjson::dom::element_type::INT64: {
            char buf[24];
            const auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64().value_unsafe());
            if (!lit(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf))))
                return false;
            break;
        }
        case simdjson::dom::element_type::UINT64: {
            char buf[24];
            const auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64().value_unsafe());
            if (!lit(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf))))
                return false;
            break;
        }
        case simdjson::dom::element_type::DOUBLE:
            if (!lit(json::format_double(v.get_double().value_unsafe())))
                return false;
            break;
        case simdjson::dom::element_type::BOOL:
            if (!lit(v.get_bool().value_unsafe() ? "true" : "false"))
                return false;
            break;
        case simdjson::dom::element_type::NULL_VALUE:
            if (!lit("null"))
                return false;
            break;
        }
        plain += static_cast<std::size_t>(p_ - atom);
        return true;
    }

    // The string as the writer quotes it: '"', '\\' and controls escaped, everything else raw.
    bool str(std::string_view s, std::size_t& plain) {
        const char* atom = p_;
        if (!lit("\""))
            return false;
        std::size_t run = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0x20 && c != '"' && c != '\\')
                continue;
            if (!lit(s.substr(run, i - run)))
                return false;
            run = i + 1;
            char esc[6] = {'\\', 'u', '0', '0', "0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 0xF]};
            std::size_t len = 2;
            switch (c) {
            case '"': esc[1] = '"'; break;
            case '\\': esc[1] = '\\'; break;
            case '\n': esc[1] = 'n'; break;
            case '\r': esc[1] = 'r'; break;
            case '\t': esc[1] = 't'; break;
            case '\b': esc[1] = 'b'; break;
            case '\f': esc[1] = 'f'; break;
            default: len = 6; break;
            }
            if (!lit(std::string_view(esc, len)))
                return false;
        }
        if (!lit(s.substr(run)) || !lit("\""))
            return false;
        plain += static_cast<std::size_t>(p_ - atom);
        return true;
    }

    static bool repeats(std::vector<std::string_view>& keys) {
        if (keys.size() < 2)
            return false;
        if (keys.size() <= 16) {
            for (std::size_t i = 1; i < keys.size(); ++i)
                for (std::size_t j = 0; j < i; ++j)
                    if (keys[i] == keys[j])
                        return true;
            return false;
        }
        std::sort(keys.begin(), keys.end());
        return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
    }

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
    bool odd_ = false;
    std::vector<std::string_view> keys_;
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
    simdjson::dom::parser parser;
    if (parser.allocate(text.size(), json::MAX_NESTING_DEPTH) != simdjson::SUCCESS)
        return false;
    simdjson::dom::element root;
    if (parser.parse(text.data(), text.size(), !padded).get(root) != simdjson::SUCCESS)
        return false;
    ResultsStore indexed;
    // Room reserved, not touched: only what the texts fill becomes resident, and the arena is
    // never copied while it grows.
    indexed.texts_.reserve(text.size());
    indexed.samples_.reserve(text.size() / SAMPLE_BYTES_AT_LEAST);
    if (!StoreIndexer(text, indexed).run(root))
        return false;
    into = std::move(indexed);
    return true;
}

bool ResultsStore::index_file(std::string_view text, bool padded, int fd) {
    if (!index_exact(text, padded, *this))
        return false;
    source_ = std::make_shared<Source>();
    source_->fd = fd;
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

std::string ResultsStore::write_text(std::vector<std::pair<std::uint64_t, std::uint64_t>>* spans) const {
    if (records_.empty())
        return "{}";
    std::string old;
    std::size_t estimate = 2;
    for (const Record& r : records_) {
        if (!r.changed && source_) {
            if (old.empty())
                old = source_->fd >= 0 ? source_->read(0, file_size()) : std::string();
            estimate += r.end - r.begin + r.key.size() + 8;
        }
    }
    const std::string& from = source_ && source_->fd < 0 ? source_->memory : old;
    std::string out;
    out.reserve(estimate);
    out.push_back('{');
    for (std::size_t i = 0; i < records_.size(); ++i) {
        const Record& r = records_[i];
        out.append(i ? ",\n  " : "\n  ");
        out.append(json::indented(Json(r.key)));
        out.append(": ");
        const std::uint64_t begin = out.size();
        if (!r.changed)
            out.append(from, r.begin, r.end - r.begin);
        else
            append_nested(out, json::indented(*r.parsed));
        if (spans)
            spans->emplace_back(begin, out.size());
    }
    out.append("\n}");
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
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    std::string text = write_text(&spans);
    write_file_atomic(path, text);

    // What was written is ours by construction: later saves copy from it. The new file is read
    // through its own descriptor, so a store renamed over it later does not change what we hold.
    auto source = std::make_shared<Source>();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == text.size()) {
        source->fd = fd;
    } else {
        if (fd >= 0)
            ::close(fd);
        source->memory = std::move(text);
    }
    for (std::size_t i = 0; i < records_.size(); ++i) {
        Record& r = records_[i];
        if (r.changed)
            r.figure = json::plain_line(*r.parsed).size();
        r.changed = false;
        r.begin = spans[i].first;
        r.end = spans[i].second;
    }
    source_ = std::move(source);
    return Saved::Written;
}

} // namespace quenor
