/*
 * Folds adds, deletions and undos into records that keep their first content, with the deletions
 * in force noted beside it by place. Nothing is cut out of a stored record: the views of present
 * samples are worked out from the first count and the deletions when asked for. A running count of
 * present samples is kept in step by the folding and by the replacing of whole records. Two
 * helpers work on batches: one renames changes after a moved add, the other measures what a pull
 * would remove.
 */
#include "sync/history_merge.h"

namespace quenor::sync {

namespace {

constexpr std::size_t MASS_DELETION_SAMPLES = 100;

// Hands out a reference in either case, so the empty list is a static that outlives the call.
const Json& selections_of(const Json& record) {
    static const Json NONE = Json::array();
    const auto it = record.find("selections");
    return it != record.end() && it->is_array() ? *it : NONE;
}

} // namespace

std::size_t sample_total(const Json& record) {
    return selections_of(record).size();
}

Effect SyncedHistory::apply(Change& change) {
    Effect effect;
    // The id is noted before the change is judged, so a change that finds nothing to act on is
    // used up too: sending it again later has no effect even if its record has arrived by then.
    if (!seen_.insert(change.id).second)
        return effect;
    effect.key = change.key;
    switch (change.kind) {
    case ChangeKind::Add: {
        std::string key = change.key;
        const std::string text = change.record.dump();
        // Tries key after key until one is free or holds the same content. Content is compared as
        // serialized text. If "a" holds other content and "a #2" is free, the record goes to "a
        // #2".
        for (auto it = records_.find(key); it != records_.end(); it = records_.find(key)) {
            if (it->second.first.text() == text) {
                // The same record: the change names where it is, so that an answer to its push
                // says where the machine's record went.
                change.key = key;
                return Effect{Effect::Kind::None, key, -1, {}};
            }
            key = next_key(key);
        }
        Record& added = records_[key];
        added.first = RecordText(text);
        added.total = sample_total(change.record);
        present_samples_ += added.total;
        effect.kind = Effect::Kind::Added;
        effect.key = key;
        if (key != change.key) {
            effect.moved_from = change.key;
            change.key = key;
        }
        return effect;
    }
    case ChangeKind::Delete: {
        const auto it = records_.find(change.key);
        // The place is checked against the count as first stored, not the samples left, because
        // places do not shift when samples go.
        if (it == records_.end() || change.sample < 0 ||
            static_cast<std::size_t>(change.sample) >= it->second.total)
            return effect;
        // The lookup may create an empty set, but the id goes in at once, so an entry here means a
        // missing sample and the map's size is the number of missing samples.
        std::set<std::string>& by = it->second.deleted[change.sample];
        const bool was_present = by.empty();
        by.insert(change.id);
        if (was_present) {
            --present_samples_;
            effect.kind = Effect::Kind::Removed;
            effect.sample = change.sample;
        }
        return effect;
    }
    case ChangeKind::Undo: {
        const auto it = records_.find(change.key);
        if (it == records_.end())
            return effect;
        const auto gone = it->second.deleted.find(change.sample);
        // Any one of the joined deletions may be named. With d1 and d2 both on place 3, an undo of
        // d1 drops the whole entry and restores the sample; a later undo of d2 then finds nothing
        // to reverse.
        if (gone == it->second.deleted.end() || gone->second.count(change.undoes) == 0)
            return effect;
        it->second.deleted.erase(gone);
        ++present_samples_;
        effect.kind = Effect::Kind::Restored;
        effect.sample = change.sample;
        return effect;
    }
    }
    return effect;
}

std::vector<std::string> SyncedHistory::keys() const {
    std::vector<std::string> out;
    out.reserve(records_.size());
    for (const auto& [key, record] : records_)
        out.push_back(key);
    return out;
}

std::vector<int> SyncedHistory::present(const std::string& key) const {
    std::vector<int> out;
    const auto it = records_.find(key);
    if (it == records_.end())
        return out;
    const int total = static_cast<int>(it->second.total);
    // With four samples stored and place 1 deleted, this gives 0, 2, 3.
    for (int place = 0; place < total; ++place)
        if (it->second.deleted.count(place) == 0)
            out.push_back(place);
    return out;
}

std::optional<Json> SyncedHistory::record(const std::string& key) const {
    const auto it = records_.find(key);
    if (it == records_.end())
        return std::nullopt;
    Json out = it->second.first.parsed();
    if (it->second.deleted.empty() || !out.is_object())
        return out;
    Json kept = Json::array();
    Json& all = out["selections"];
    // The places index the list as first stored, which is why the kept samples go into a new list:
    // erasing from the old one would shift the later places.
    for (const int place : present(key))
        if (all.is_array() && static_cast<std::size_t>(place) < all.size())
            kept.push_back(std::move(all[static_cast<std::size_t>(place)]));
    all = std::move(kept);
    return out;
}

int SyncedHistory::first_place(const std::string& key, int current_index) const {
    const std::vector<int> places = present(key);
    if (current_index < 0 || static_cast<std::size_t>(current_index) >= places.size())
        return -1;
    // With places 0, 2, 3 present, current index 1 is first place 2; current_index() goes the
    // other way, from 2 to 1.
    return places[static_cast<std::size_t>(current_index)];
}

int SyncedHistory::current_index(const std::string& key, int first_place) const {
    const std::vector<int> places = present(key);
    for (std::size_t i = 0; i < places.size(); ++i)
        if (places[i] == first_place)
            return static_cast<int>(i);
    return -1;
}

bool SyncedHistory::emptied(const std::string& key) const {
    const auto it = records_.find(key);
    // Comparing sizes is enough, since the deletions hold only places below total, each with at
    // least one id.
    return it != records_.end() && !it->second.deleted.empty() &&
           it->second.deleted.size() == it->second.total;
}

Json SyncedHistory::to_store() const {
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    // Keys are unique and already in order: append without the ordered map's key search.
    for (const auto& [key, r] : records_)
        if (!emptied(key))
            members.Json::object_t::Container::emplace_back(key, *record(key));
    return out;
}

Json SyncedHistory::record_state(const std::string& key) const {
    const auto it = records_.find(key);
    // A missing record is given as null, which put_record_state() takes as an order to remove the
    // key, so a state can be carried over in either case.
    if (it == records_.end())
        return nullptr;
    return Json{{"record", it->second.first.parsed()}, {"deleted", deletions(key)}};
}

Json SyncedHistory::deletions(const std::string& key) const {
    Json deleted = Json::object();
    const auto it = records_.find(key);
    if (it != records_.end())
        for (const auto& [place, by] : it->second.deleted)
            deleted[std::to_string(place)] = by;
    return deleted;
}

const RecordText* SyncedHistory::first_text(const std::string& key) const {
    const auto it = records_.find(key);
    return it == records_.end() ? nullptr : &it->second.first;
}

std::size_t SyncedHistory::first_total(const std::string& key) const {
    const auto it = records_.find(key);
    return it == records_.end() ? 0 : it->second.total;
}

// Count and deletions stay as they are and the new text is not compared with the old, so the
// caller must pass the same content.
void SyncedHistory::retext(const std::string& key, RecordText first) {
    const auto it = records_.find(key);
    if (it != records_.end())
        it->second.first = std::move(first);
}

void SyncedHistory::put_record_state(const std::string& key, const Json& state) {
    if (!state.is_object() || !state.contains("record")) {
        put_record(key, RecordText(), 0, nullptr);
        return;
    }
    const Json& record = state["record"];
    put_record(key, RecordText(record.dump()), sample_total(record),
               state.contains("deleted") ? state["deleted"] : Json());
}

void SyncedHistory::put_record(const std::string& key, RecordText first, std::size_t total,
                               const Json& deleted) {
    const auto old = records_.find(key);
    if (old != records_.end()) {
        // The old record's present samples leave the running count before it is erased; the new
        // one's are added at the end. An empty text stops in between, which makes this a removal.
        present_samples_ -= old->second.total - old->second.deleted.size();
        records_.erase(old);
    }
    if (first.empty())
        return;
    Record r;
    r.first = std::move(first);
    r.total = total;
    if (deleted.is_object()) {
        for (const auto& [place_text, by] : deleted.items()) {
            int place = -1;
            try {
                place = std::stoi(place_text);
            } catch (const std::exception&) {
                continue;
            }
            // Places outside the record and entries without a list of ids are skipped. This keeps
            // the number of deleted places at or below total, so the unsigned subtraction below
            // cannot wrap: five samples with two deleted add three.
            if (place < 0 || static_cast<std::size_t>(place) >= total || !by.is_array() || by.empty())
                continue;
            for (const Json& id : by) {
                if (!id.is_string())
                    continue;
                r.deleted[place].insert(id.get<std::string>());
                // Folded into the state already: the same deletion arriving again changes nothing.
                seen_.insert(id.get<std::string>());
            }
        }
    }
    present_samples_ += r.total - r.deleted.size();
    records_.emplace(key, std::move(r));
}

void follow_move(std::vector<Change>& batch, std::size_t from, const std::string& asked,
                 const std::string& stored) {
    if (asked == stored)
        return;
    // Adds are passed over, as one under the same key brings a record of its own, and changes
    // before the add are not touched.
    for (std::size_t i = from + 1; i < batch.size(); ++i)
        if (batch[i].kind != ChangeKind::Add && batch[i].key == asked)
            batch[i].key = stored;
}

MassDeletion mass_deletion(const SyncedHistory& history, const std::vector<Change>& pulled) {
    MassDeletion out;
    std::set<std::pair<std::string, int>> gone;
    for (const Change& c : pulled) {
        const std::pair<std::string, int> sample{c.key, c.sample};
        // The history is not altered while the batch is scanned, so a deletion counts only if its
        // sample is present now and its id is new. The set keeps two deletions of one sample from
        // counting twice.
        if (c.kind == ChangeKind::Delete && !history.knows(c.id) &&
            history.current_index(c.key, c.sample) >= 0 && gone.insert(sample).second)
            out.samples.push_back(sample);
        else if (c.kind == ChangeKind::Undo)
            gone.erase(sample);
    }
    // An undo later in the batch brings its sample back: it is not taken out after all.
    std::vector<std::pair<std::string, int>> net;
    for (const auto& s : out.samples)
        if (gone.count(s))
            net.push_back(s);
    out.samples = std::move(net);
    const std::size_t total = history.sample_count();
    // Of ten samples, removing five does not ask (10 > 10 fails) but removing six does. In a large
    // history 100 removals pass and 101 ask.
    out.ask_first =
        out.samples.size() > MASS_DELETION_SAMPLES || (total > 0 && out.samples.size() * 2 > total);
    return out;
}

} // namespace quenor::sync
