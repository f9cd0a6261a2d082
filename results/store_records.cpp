// The records themselves: lookup, change, order and the figures the history and the memory
// label read. A record is parsed only when it is used, so the index stays the only cost of
// opening a large store.
#include "results/results_store.h"

#include "results/store_internals.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quenor {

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

} // namespace quenor
