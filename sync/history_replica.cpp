#include "sync/history_replica.h"

#include "core/atomic_file.h"
#include "core/console.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace quenor::sync {

namespace {

constexpr int REPLICA_FORMAT = 1;

} // namespace

HistoryReplica::HistoryReplica(std::string path) : path_(std::move(path)) {}

namespace {

// Pulled changes the journal may hold before they are folded into a new snapshot.
constexpr std::size_t JOURNAL_MAX_LINES = 2000;

std::vector<Change> read_changes(const Json& list, const char* what) {
    std::vector<Change> out;
    for (const Json& item : list) {
        std::string why;
        auto change = change_from_json(item, &why);
        if (!change)
            throw std::runtime_error(std::string(what) + ": " + why);
        out.push_back(std::move(*change));
    }
    return out;
}

// Appends lines to path and flushes them to disk; the file's old lines stay as they were.
void append_lines(const std::string& path, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int err = errno;
            ::close(fd);
            throw std::runtime_error("cannot write " + path + ": " + std::strerror(err));
        }
        done += static_cast<std::size_t>(n);
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!synced)
        throw std::runtime_error("cannot flush " + path);
}

} // namespace

void HistoryReplica::load() {
    overlay_.reset();
    cursor_ = 0;
    confirmed_ = SyncedHistory();
    outbox_.clear();
    journal_pending_.clear();
    journal_lines_ = 0;
    snapshot_stale_ = false;
    outbox_stale_ = false;
    std::error_code ec;
    try {
        if (std::filesystem::exists(path_, ec)) {
            const Json state = Json::parse(read_file(path_));
            if (!state.is_object() || state.value("format", 0) != REPLICA_FORMAT)
                throw std::runtime_error("not a replica of this version");
            for (const auto& [key, record_state] : state.at("records").items())
                confirmed_.put_record_state(key, record_state);
            for (const Json& id : state.at("seen"))
                confirmed_.remember(id.get<std::string>());
            cursor_ = state.at("cursor").get<long long>();
            // A snapshot written before the outbox had a file of its own carries it.
            if (state.contains("outbox"))
                outbox_ = read_changes(state.at("outbox"), "outbox");
        }
    } catch (const std::exception& e) {
        console("[Sync] ", path_, " cannot be read (", e.what(), "); the whole history is fetched again");
        cursor_ = 0;
        confirmed_ = SyncedHistory();
        outbox_.clear();
        set_aside_unreadable(path_);
        // The journal continues the snapshot that was set aside: it means nothing on its own.
        std::filesystem::remove(journal_path(), ec);
    }
    // The changes pulled since the snapshot; a last line cut short by a crash was never saved.
    if (std::filesystem::exists(journal_path(), ec)) {
        std::istringstream lines(read_file(journal_path()));
        for (std::string line; std::getline(lines, line);) {
            std::string why;
            auto change = change_from_json(Json::parse(line, nullptr, false), &why);
            if (!change)
                break;
            ++journal_lines_;
            if (change->seq <= cursor_)
                continue;
            cursor_ = change->seq;
            confirmed_.apply(*change);
        }
    }
    if (std::filesystem::exists(outbox_path(), ec)) {
        try {
            outbox_ = read_changes(Json::parse(read_file(outbox_path())).at("outbox"), "outbox");
        } catch (const std::exception& e) {
            // Changes of this machine would be lost in silence: keep the file for the user.
            console("[Sync] ", outbox_path(), " cannot be read (", e.what(), ")");
            set_aside_unreadable(outbox_path());
        }
    }
    drop_logged();
}

void HistoryReplica::write_snapshot() {
    Json records = Json::object();
    auto& members = records.get_ref<Json::object_t&>();
    for (const std::string& key : confirmed_.keys())
        members.Json::object_t::Container::emplace_back(key, confirmed_.record_state(key));
    const Json state{{"format", REPLICA_FORMAT},
                     {"cursor", cursor_},
                     {"records", std::move(records)},
                     {"seen", confirmed_.seen_ids()}};
    write_file_atomic(path_, state.dump());
    std::error_code ec;
    std::filesystem::remove(journal_path(), ec);
    journal_pending_.clear();
    journal_lines_ = 0;
    snapshot_stale_ = false;
}

void HistoryReplica::save() {
    if (outbox_stale_) {
        Json outbox = Json::array();
        for (const Change& c : outbox_)
            outbox.push_back(change_to_json(c));
        write_file_atomic(outbox_path(), Json{{"outbox", std::move(outbox)}}.dump());
        outbox_stale_ = false;
    }
    if (snapshot_stale_ || journal_lines_ + journal_pending_.size() > JOURNAL_MAX_LINES) {
        write_snapshot();
        return;
    }
    if (journal_pending_.empty())
        return;
    append_lines(journal_path(), journal_pending_);
    journal_lines_ += journal_pending_.size();
    journal_pending_.clear();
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
    outbox_stale_ = true;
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
    outbox_stale_ = true;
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
    const std::size_t before = outbox_.size();
    outbox_.erase(std::remove_if(outbox_.begin(), outbox_.end(),
                                 [this](const Change& c) {
                                     return (c.seq != 0 && c.seq <= cursor_) || confirmed_.knows(c.id);
                                 }),
                  outbox_.end());
    if (outbox_.size() != before)
        outbox_stale_ = true;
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
        journal_pending_.push_back(change_to_json(c).dump());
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
    snapshot_stale_ = true;
    for (const Change& c : outbox_)
        outcome.replace.insert(c.key);
    drop_logged();
    return outcome;
}

} // namespace quenor::sync
