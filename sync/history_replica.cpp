#include "sync/history_replica.h"

#include "core/atomic_file.h"
#include "core/console.h"

#include <algorithm>
#include <filesystem>

namespace quenor::sync {

namespace {

constexpr int REPLICA_FORMAT = 1;

} // namespace

HistoryReplica::HistoryReplica(std::string path) : path_(std::move(path)) {}

void HistoryReplica::load() {
    overlay_.reset();
    cursor_ = 0;
    confirmed_ = SyncedHistory();
    outbox_.clear();
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec))
        return;
    try {
        const Json state = Json::parse(read_file(path_));
        if (!state.is_object() || state.value("format", 0) != REPLICA_FORMAT)
            throw std::runtime_error("not a replica of this version");
        SyncedHistory confirmed;
        for (const auto& [key, record_state] : state.at("records").items())
            confirmed.put_record_state(key, record_state);
        for (const Json& id : state.at("seen"))
            confirmed.remember(id.get<std::string>());
        std::vector<Change> outbox;
        for (const Json& item : state.at("outbox")) {
            std::string why;
            auto change = change_from_json(item, &why);
            if (!change)
                throw std::runtime_error("outbox: " + why);
            outbox.push_back(std::move(*change));
        }
        cursor_ = state.at("cursor").get<long long>();
        confirmed_ = std::move(confirmed);
        outbox_ = std::move(outbox);
    } catch (const std::exception& e) {
        console("[Sync] ", path_, " cannot be read (", e.what(), "); the whole history is fetched again");
        cursor_ = 0;
        confirmed_ = SyncedHistory();
        outbox_.clear();
        set_aside_unreadable(path_);
    }
}

void HistoryReplica::save() const {
    Json records = Json::object();
    auto& members = records.get_ref<Json::object_t&>();
    for (const std::string& key : confirmed_.keys())
        members.Json::object_t::Container::emplace_back(key, confirmed_.record_state(key));
    Json outbox = Json::array();
    for (const Change& c : outbox_)
        outbox.push_back(change_to_json(c));
    const Json state{{"format", REPLICA_FORMAT},
                     {"cursor", cursor_},
                     {"records", std::move(records)},
                     {"seen", confirmed_.seen_ids()},
                     {"outbox", std::move(outbox)}};
    write_file_atomic(path_, state.dump());
}

const SyncedHistory& HistoryReplica::shown() const {
    if (outbox_.empty())
        return confirmed_;
    if (!overlay_) {
        overlay_ = confirmed_;
        for (Change c : outbox_)
            overlay_->apply(c);
    }
    return *overlay_;
}

Effect HistoryReplica::record_local(Change change) {
    change.seq = 0;
    shown(); // the overlay as it stood before this change
    if (!overlay_)
        overlay_ = confirmed_;
    Change applied = change;
    const Effect effect = overlay_->apply(applied);
    outbox_.push_back(std::move(change));
    return effect;
}

std::vector<Change> HistoryReplica::to_push(std::size_t n) const {
    std::vector<Change> out;
    for (const Change& c : outbox_) {
        if (out.size() >= n)
            break;
        if (c.seq == 0)
            out.push_back(c);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>>
HistoryReplica::acknowledge(const std::vector<PushAnswer>& answers) {
    std::vector<std::pair<std::string, std::string>> moved;
    overlay_.reset();
    for (const PushAnswer& answer : answers) {
        for (std::size_t i = 0; i < outbox_.size(); ++i) {
            Change& c = outbox_[i];
            if (c.id != answer.id)
                continue;
            c.seq = answer.seq;
            if (c.kind == ChangeKind::Add && !answer.key.empty() && answer.key != c.key) {
                const std::string old_key = c.key;
                for (std::size_t later = i; later < outbox_.size(); ++later)
                    if (outbox_[later].key == old_key)
                        outbox_[later].key = answer.key;
                moved.emplace_back(old_key, answer.key);
            }
            break;
        }
    }
    return moved;
}

// A change the folded log holds leaves the outbox: answered with a seq the cursor has passed, or
// folded already although its answer was lost.
void HistoryReplica::drop_logged() {
    outbox_.erase(std::remove_if(outbox_.begin(), outbox_.end(),
                                 [this](const Change& c) {
                                     return (c.seq != 0 && c.seq <= cursor_) || confirmed_.knows(c.id);
                                 }),
                  outbox_.end());
}

PullOutcome HistoryReplica::take_pulled(std::vector<Change> pulled) {
    PullOutcome outcome;
    overlay_.reset();
    const bool waiting = !outbox_.empty();
    for (const Change& c : outbox_)
        outcome.replace.insert(c.key);
    for (Change& c : pulled) {
        if (c.seq <= cursor_)
            continue;
        cursor_ = c.seq;
        const Effect effect = confirmed_.apply(c);
        if (waiting)
            outcome.replace.insert(c.key);
        else if (effect.kind != Effect::Kind::None)
            outcome.effects.push_back(effect);
    }
    drop_logged();
    if (!waiting)
        outcome.replace.clear();
    return outcome;
}

PullOutcome HistoryReplica::take_records(const std::vector<std::pair<std::string, Json>>& states,
                                         long long last_seq) {
    PullOutcome outcome;
    overlay_.reset();
    for (const std::string& key : confirmed_.keys())
        outcome.replace.insert(key);
    SyncedHistory fresh;
    for (const auto& [key, state] : states) {
        fresh.put_record_state(key, state);
        outcome.replace.insert(key);
    }
    confirmed_ = std::move(fresh);
    cursor_ = last_seq;
    for (const Change& c : outbox_)
        outcome.replace.insert(c.key);
    drop_logged();
    return outcome;
}

} // namespace quenor::sync
