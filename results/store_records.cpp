// The records themselves: lookup, change, order and the figures the history and the memory
// label read. A record is parsed only when it is used, so the index stays the only cost of
// opening a large store.
#include "results/results_store.h"

#include "core/atomic_file.h"

#include "results/store_internals.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quenor {

// Holds the records in records_, in store order, while slots_ maps each key to its place in that
// vector. A record's value is a Json in memory, a span of the source the store was indexed from,
// or a span of the scratch file; parsed() reads a span on first use and keeps the result. Records
// that are not parsed list their entries through offsets into the shared samples_ and texts_.
// Lookups and changes call settle() before touching these members, while append(), place() and
// parsed() leave that to their callers.
ResultsStore::ResultsStore() = default;
ResultsStore::~ResultsStore() = default;
ResultsStore::ResultsStore(ResultsStore&&) noexcept = default;
ResultsStore& ResultsStore::operator=(ResultsStore&&) noexcept = default;

ResultsStore::ResultsStore(const Json& records) {
    *this = records;
}

ResultsStore& ResultsStore::operator=(const Json& records) {
    settle();
    // Built aside and moved in last, so an exception while copying leaves the present records in
    // place. A value that is not an object gives an empty store.
    ResultsStore fresh;
    if (records.is_object())
        for (const auto& [key, value] : records.get_ref<const Json::object_t&>())
            fresh.append(key, std::make_unique<Json>(value));
    return *this = std::move(fresh);
}

std::vector<std::string> ResultsStore::keys() const {
    settle();
    std::vector<std::string> out;
    out.reserve(records_.size());
    for (const Record& r : records_)
        out.push_back(r.key);
    return out;
}

// The greatest key in byte order, wherever it stands in the store: of "9" and "10" it returns "9".
// An empty store gives an empty string.
std::string ResultsStore::latest_key() const {
    settle();
    const Record* best = nullptr;
    for (const Record& r : records_)
        if (!best || r.key > best->key)
            best = &r;
    return best ? best->key : std::string();
}

// Fills the record's cache even through a const store. begin and end are offsets into the scratch
// file or the source, as spooled says. The Json sits behind a pointer, so the reference stays good
// when the Record moves within records_. Parsing does not mark the record changed.
const Json& ResultsStore::parsed(const Record& r) const {
    if (!r.parsed)
        r.parsed = std::make_unique<Json>(
            json::parse(r.spooled ? spool_->read(r.begin, r.end) : source_->read(r.begin, r.end)));
    return *r.parsed;
}

const Json* ResultsStore::find(const std::string& key) const {
    settle();
    const auto it = slots_.find(key);
    return it == slots_.end() ? nullptr : &parsed(records_[it->second]);
}

// A missing key is added at the end as a null value. An existing record counts as changed even if
// the caller only reads it, because writes through the returned reference cannot be seen here.
Json& ResultsStore::operator[](const std::string& key) {
    settle();
    const auto it = slots_.find(key);
    if (it == slots_.end()) {
        append(key, std::make_unique<Json>());
        return *records_.back().parsed;
    }
    Record& r = records_[it->second];
    // Parsed before it is marked: if the read throws, a record marked changed without a Json would
    // make memory_figure() follow a null pointer.
    parsed(r);
    r.changed = true;
    return *r.parsed;
}

// The key must be absent: emplace would keep the old slot, yet a second record would still be
// added.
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
    // Later records moved down by one, so their slots are rewritten: erasing slot 1 of 4 turns 2
    // and 3 into 1 and 2. The erased record's samples and texts stay, which keeps other records'
    // offsets right.
    for (std::size_t i = slot; i < records_.size(); ++i)
        slots_[records_[i].key] = i;
    return true;
}

// An absent key gives the largest size_t, which place() would clamp to the end.
std::size_t ResultsStore::position(const std::string& key) const {
    settle();
    const auto it = slots_.find(key);
    return it == slots_.end() ? static_cast<std::size_t>(-1) : it->second;
}

bool ResultsStore::insert(std::size_t position, const std::string& key, Json record) {
    settle();
    if (slots_.count(key))
        return false;
    Record r;
    r.key = key;
    r.changed = true;
    r.parsed = std::make_unique<Json>(std::move(record));
    place(position, std::move(r));
    return true;
}

bool ResultsStore::insert_unparsed(std::size_t position, const std::string& key, const Json& record) {
    settle();
    if (slots_.count(key))
        return false;
    // The history lists entries from the index alone for records of the form {"selections": [...]}
    // whose entries' texts are strings or missing: exactly the records an index of the file takes.
    const auto list = record.is_object() && record.size() == 1 ? record.find("selections") : record.end();
    if (list == record.end() || !list->is_array())
        return insert(position, key, record);
    // Gathered locally first, so falling back to insert() midway leaves samples_ and texts_
    // untouched.
    std::vector<SampleInfo> infos;
    std::string texts;
    for (const Json& entry : *list) {
        SampleInfo info;
        info.index = static_cast<std::int32_t>(infos.size());
        info.is_object = entry.is_object();
        if (info.is_object) {
            const auto text = entry.find("text");
            if (text != entry.end() && text->is_string()) {
                info.text_is_string = true;
                // Offset in texts_ once the local texts are joined on: with 100 bytes there and 12
                // gathered here, this text begins at 112.
                info.text_begin = texts_.size() + texts.size();
                info.text_size = static_cast<std::uint32_t>(text->get_ref<const std::string&>().size());
                texts += text->get_ref<const std::string&>();
            } else if (text != entry.end() && !text->is_null()) {
                return insert(position, key, record);
            }
        }
        infos.push_back(info);
    }
    if (!spool_)
        spool_ = std::make_shared<Spool>();
    const std::string nested = nested_text(record);
    Record r;
    r.key = key;
    r.spooled = true;
    r.listed = true;
    // Written before samples_ and texts_ grow, so a failed write leaves the index as it was.
    r.begin = spool_->append(nested);
    r.end = r.begin + nested.size();
    // Stored because the record is not marked changed, and memory_figure() then takes this number
    // without parsing.
    r.figure = json::plain_line(record).size();
    r.first_sample = static_cast<std::uint32_t>(samples_.size());
    r.sample_count = static_cast<std::uint32_t>(infos.size());
    samples_.insert(samples_.end(), infos.begin(), infos.end());
    texts_ += texts;
    place(position, std::move(r));
    return true;
}

// A position past the end means the end. Slots from there on are rewritten, the new key's
// included: inserting at 1 among 3 moves old 1 and 2 to 2 and 3.
void ResultsStore::place(std::size_t position, Record r) {
    const std::size_t slot = std::min(position, records_.size());
    records_.insert(records_.begin() + static_cast<std::ptrdiff_t>(slot), std::move(r));
    for (std::size_t i = slot; i < records_.size(); ++i)
        slots_[records_[i].key] = i;
}

ResultsStore::Spool::Spool() {
    std::error_code ec;
    std::string folder = std::filesystem::temp_directory_path(ec).string();
    if (ec)
        folder = "/tmp";
    fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        // A file system without unnamed files: a named one, unlinked at once.
        std::string name = folder + "/quenor-store-XXXXXX";
        // mkostemp fills in the name in place, so unlink below removes the file actually made; the
        // open descriptor keeps it usable.
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0)
            ::unlink(name.c_str());
    }
    if (fd < 0)
        throw std::runtime_error(std::string("cannot make a scratch file: ") + std::strerror(errno));
}

std::uint64_t ResultsStore::Spool::append(std::string_view text) {
    const std::uint64_t at = size;
    write_range(fd, text, at, "a scratch file of the results store");
    // Advanced only after the write, so if that throws, the next append reuses the same offset.
    size += text.size();
    return at;
}

std::string ResultsStore::Spool::read(std::uint64_t begin, std::uint64_t end) const {
    try {
        return read_range(fd, begin, end);
    } catch (const std::runtime_error&) {
        throw std::runtime_error("a scratch file of the results store cannot be read");
    }
}

Json ResultsStore::to_json() const {
    settle();
    Json out = Json::object();
    // Added straight to the underlying container, without the object's own search for an equal
    // name; slots_ already keeps keys unique. Every record ends up parsed and stays in memory.
    auto& members = out.get_ref<Json::object_t&>();
    for (const Record& r : records_)
        members.Json::object_t::Container::emplace_back(r.key, parsed(r));
    return out;
}

// Sorted by key, not store order. The key and entry pointers lead into the store's own records, so
// they must not outlive a change to it.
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
        // A parsed record may have been edited since it was indexed, so its entries come from the
        // Json, and samples_ is not consulted.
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

// Changed records are written out again on each call just to be measured, so the cost grows with
// the edits.
std::size_t ResultsStore::memory_figure() const {
    settle();
    std::size_t total = 0;
    for (const Record& r : records_)
        total += r.changed ? json::plain_line(*r.parsed).size() : r.figure;
    return total;
}

} // namespace quenor
