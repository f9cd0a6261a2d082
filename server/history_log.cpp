/*
 * Appends pushed changes to a user's history log inside a transaction and wakes requests waiting
 * for news of it. A push gives each new change the next sequence number, applies it to the records
 * it touches and stores both, while a change already logged is answered from the log. Waiting
 * requests are kept per user under one mutex. They are woken by a direct call with the new last
 * sequence number, or by a listener thread that reads that number again after a notice from the
 * store.
 */
#include "server/history_log.h"

#include "core/console.h"
#include "server/analysis.h"
#include "server/service_limits.h"
#include "sync/history_merge.h"

#include <algorithm>

namespace quenor::server {

namespace {

// The name of a tile as the router makes them: 32 lowercase hex digits and ".qnr".
bool tile_name_shape(const std::string& name) {
    constexpr std::size_t DIGITS = 32;
    // The length is tested first, which keeps the fixed offsets below inside the string.
    return name.size() == DIGITS + 4 && name.compare(DIGITS, 4, ".qnr") == 0 &&
           std::all_of(name.begin(), name.begin() + DIGITS,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace

// Anything of an unexpected shape is skipped without an error, so a malformed record yields fewer
// names or none. The result is sorted and has no duplicates.
std::vector<std::string> named_tiles(const Json& record) {
    std::vector<std::string> names;
    if (!record.is_object())
        return names;
    const auto selections = record.find("selections");
    if (selections == record.end() || !selections->is_array())
        return names;
    const std::string prefix = std::string(TILES_DIR_NAME) + "/";
    // Limits the work a huge list can cause; entries past this bound are not looked at.
    const std::size_t entries = std::min(selections->size(), MAX_SELECTIONS * MAX_SEGMENTS_PER_SELECTION);
    for (std::size_t i = 0; i < entries; ++i) {
        const Json& entry = (*selections)[i];
        if (!entry.is_object())
            continue;
        const auto path = entry.find("qnr_path");
        if (path == entry.end() || !path->is_string())
            continue;
        const std::string& text = path->get_ref<const std::string&>();
        if (text.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::string name = text.substr(prefix.size());
        if (tile_name_shape(name))
            names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Changes are handled in order and each sees the stored effects of those before it. All reads and
// writes go through tx, so the log, the record states and the head belong to one transaction.
HistoryPushResult push_changes(HistoryTx& tx, std::vector<sync::Change> changes, long long quota_bytes) {
    HistoryPushResult result;
    HistoryTx::Head head = tx.head();
    for (std::size_t i = 0; i < changes.size(); ++i) {
        sync::Change& change = changes[i];
        // A client may send a change again. It then gets the sequence number and key of the first
        // time, and neither the log nor the record is touched.
        if (const auto earlier = tx.logged(change.id)) {
            PushedChange answer{change.id, earlier->first, change.key, true};
            // Parsing with exceptions off gives a discarded value for bad text; the answer then
            // keeps the key the client asked for.
            if (const auto logged = sync::change_from_json(Json::parse(earlier->second, nullptr, false)))
                answer.key = logged->key;
            if (change.kind == sync::ChangeKind::Add)
                sync::follow_move(changes, i, change.key, answer.key);
            result.changes.push_back(std::move(answer));
            continue;
        }
        // Copied before apply, which can give an add another key; follow_move below needs both the
        // old and the new one.
        const std::string asked = change.key;
        // The records the change may touch: its key, and for an add every key it may move on to.
        sync::SyncedHistory touched;
        std::string key = change.key;
        // For an add the walk loads each taken key and stops at the first free one, so apply can
        // see which keys are in use. Other kinds load at most their own record.
        while (const auto state = tx.record_state(key)) {
            touched.put_record_state(key, Json::parse(*state));
            if (change.kind != sync::ChangeKind::Add)
                break;
            key = sync::next_key(key);
        }
        const sync::Effect effect = touched.apply(change);
        // Set before the change is turned into JSON, so the logged text carries its own number:
        // after a last_seq of 7 this change is logged as 8.
        change.seq = ++head.last_seq;
        const std::string text = change_to_json(change).dump();
        // Only adds count towards the quota, so other kinds of change still go through when it is
        // used up.
        if (change.kind == sync::ChangeKind::Add) {
            head.bytes += static_cast<long long>(text.size());
            if (head.bytes > quota_bytes) {
                // Earlier changes of this batch may already be written to tx while the head is
                // not, so the transaction must not be committed after this return.
                result.quota_full = true;
                result.changes.clear();
                return result;
            }
        }
        // A change without effect still gets a number and a log entry; only the write of the
        // record state is left out.
        if (effect.kind != sync::Effect::Kind::None)
            tx.put_record_state(effect.key, touched.record_state(effect.key).dump());
        if (effect.kind == sync::Effect::Kind::Added) {
            const std::vector<std::string> tiles = named_tiles(change.record);
            if (!tiles.empty())
                tx.name_tiles(effect.key, tiles);
        }
        tx.append(change.seq, change.id, text);
        result.changes.push_back(PushedChange{change.id, change.seq, change.key, false});
        if (change.kind == sync::ChangeKind::Add)
            sync::follow_move(changes, i, asked, change.key);
    }
    tx.set_head(head);
    result.last_seq = head.last_seq;
    return result;
}

// A batch made up only of repeats, or an empty one, added nothing to the log and gives false.
bool logged_new(const HistoryPushResult& result) {
    return !result.quota_full && std::any_of(result.changes.begin(), result.changes.end(),
                                             [](const PushedChange& c) { return !c.repeated; });
}

namespace {

// How long the listener waits for the store at a time: also how long stopping it may take.
constexpr auto LISTEN_SLICE = std::chrono::milliseconds(200);

} // namespace

HistoryNews::HistoryNews(LastSeq last_seq, Await await)
    : last_seq_(std::move(last_seq)), await_(std::move(await)) {
    // Without an await function no thread runs, and waiters are woken only through direct calls to
    // logged and look_again.
    if (await_)
        listener_ = std::thread([this] { listen(); });
}

HistoryNews::~HistoryNews() {
    // The flag must be set before the join, or the listener would never leave its loop. The thread
    // uses this object's members, so it has to end before they are destroyed.
    stopping_ = true;
    if (listener_.joinable())
        listener_.join();
}

void HistoryNews::wait(const std::string& user, Waiter waiter) {
    std::lock_guard lock(mutex_);
    std::vector<Waiter>& list = waiting_[user];
    // Requests that ran out or whose clients went are dropped here, so an idle user's list stays short.
    list.erase(std::remove_if(list.begin(), list.end(), [](const Waiter& w) { return !w.waiting(); }),
               list.end());
    list.push_back(std::move(waiter));
}

void HistoryNews::logged(const std::string& user, long long last_seq) {
    std::vector<Waiter> woken;
    {
        std::lock_guard lock(mutex_);
        const auto found = waiting_.find(user);
        if (found == waiting_.end())
            return;
        std::vector<Waiter>& list = found->second;
        // Requests that still wait and have already seen last_seq stay in front. For a last_seq of
        // 8, one with after 8 stays and one with after 7 is taken out. Requests that no longer
        // wait are taken out as well, which is why the loop below tests after again.
        const auto rest = std::stable_partition(
            list.begin(), list.end(), [&](const Waiter& w) { return w.after >= last_seq && w.waiting(); });
        woken.assign(std::make_move_iterator(rest), std::make_move_iterator(list.end()));
        list.erase(rest, list.end());
        if (list.empty())
            waiting_.erase(found);
    }
    // Outside the lock: an answer goes to the I/O thread, and a waiter may be added meanwhile.
    for (Waiter& w : woken)
        if (w.after < last_seq)
            w.wake(last_seq);
}

void HistoryNews::look_again(const std::vector<std::string>& users) {
    std::vector<std::string> names = users;
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // An empty list means every user with waiters. Their names are copied under the lock because
    // the map may change once it is released.
    if (names.empty()) {
        std::lock_guard lock(mutex_);
        for (const auto& [user, list] : waiting_)
            names.push_back(user);
    }
    for (const std::string& user : names) {
        {
            std::lock_guard lock(mutex_);
            if (waiting_.count(user) == 0)
                continue; // nobody here waits for this user: no read of the store
        }
        // Runs after the lock is released: last_seq_ reads the store, which may take time, and
        // logged locks mutex_ itself.
        logged(user, last_seq_(user));
    }
}

void HistoryNews::listen() {
    while (!stopping_) {
        try {
            const HistoryNotices notices = await_(LISTEN_SLICE);
            // Missed notices leave it unknown whose history changed, so all waiting users are
            // checked.
            if (notices.missed)
                look_again({});
            else if (!notices.users.empty())
                look_again(notices.users);
        } catch (const std::exception& e) {
            // An exception leaving the thread function would end the process. The pause keeps a
            // store that fails at once from turning this loop into a busy one.
            console("[Router] history news: ", e.what());
            std::this_thread::sleep_for(LISTEN_SLICE);
        }
    }
}

} // namespace quenor::server
