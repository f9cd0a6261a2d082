#include "server/history_log.h"

#include "sync/history_merge.h"

namespace quenor::server {

HistoryPushResult push_changes(HistoryTx& tx, std::vector<sync::Change> changes, long long quota_bytes) {
    HistoryPushResult result;
    HistoryTx::Head head = tx.head();
    for (std::size_t i = 0; i < changes.size(); ++i) {
        sync::Change& change = changes[i];
        if (const auto earlier = tx.logged(change.id)) {
            PushedChange answer{change.id, earlier->first, change.key, true};
            if (const auto logged = sync::change_from_json(Json::parse(earlier->second, nullptr, false)))
                answer.key = logged->key;
            if (change.kind == sync::ChangeKind::Add)
                sync::follow_move(changes, i, change.key, answer.key);
            result.changes.push_back(std::move(answer));
            continue;
        }
        const std::string asked = change.key;
        // The records the change may touch: its key, and for an add every key it may move on to.
        sync::SyncedHistory touched;
        std::string key = change.key;
        while (const auto state = tx.record_state(key)) {
            touched.put_record_state(key, Json::parse(*state));
            if (change.kind != sync::ChangeKind::Add)
                break;
            key = sync::next_key(key);
        }
        const sync::Effect effect = touched.apply(change);
        change.seq = ++head.last_seq;
        const std::string text = change_to_json(change).dump();
        if (change.kind == sync::ChangeKind::Add) {
            head.bytes += static_cast<long long>(text.size());
            if (head.bytes > quota_bytes) {
                result.quota_full = true;
                result.changes.clear();
                return result;
            }
        }
        if (effect.kind != sync::Effect::Kind::None)
            tx.put_record_state(effect.key, touched.record_state(effect.key).dump());
        tx.append(change.seq, change.id, text);
        result.changes.push_back(PushedChange{change.id, change.seq, change.key, false});
        if (change.kind == sync::ChangeKind::Add)
            sync::follow_move(changes, i, asked, change.key);
    }
    tx.set_head(head);
    result.last_seq = head.last_seq;
    return result;
}

} // namespace quenor::server
