/*
 * Works out what one state of a JSON record lost compared with another, and applies that loss
 * backwards for undo or forwards for redo. removed_between compares the two states part by part
 * and lists the lost pieces by ascending old position. put_back depends on that order, because
 * each piece put back shifts those behind it. take_out ignores positions and looks pieces up by
 * value or key.
 */
#include "annotations/selection_removal.h"

#include <algorithm>
#include <unordered_set>

namespace quenor::annotations {
namespace {

const char* const PARTS[] = {"annotations", "token_counts", "preview_map"};

// The result refers either into state or to fallback, so both must outlive it.
const Json& part_of(const Json& state, const char* name, const Json& fallback) {
    if (!state.is_object())
        return fallback;
    const auto it = state.find(name);
    return it == state.end() ? fallback : *it;
}

std::vector<TakenPiece> removed_elements(const Json& before, const Json& after) {
    std::vector<TakenPiece> out;
    if (!before.is_array())
        return out;
    const Json empty = Json::array();
    const Json& rest = after.is_array() ? after : empty;
    // Of equal elements the earliest counts as kept: [A, B, A] against [A] gives positions 1 and
    // 2.
    for (const std::size_t i : removed_positions(before, rest, std::equal_to<Json>()))
        out.push_back({i, std::string(), before[i]});
    return out;
}

std::vector<TakenPiece> removed_members(const Json& before, const Json& after) {
    std::vector<TakenPiece> out;
    if (!before.is_object())
        return out;
    // The ordered object finds a key by a linear search: look the kept keys up in a set instead.
    std::unordered_set<std::string> kept;
    // When after has no such object, kept stays empty and every member of before counts as
    // removed.
    if (after.is_object())
        for (auto it = after.begin(); it != after.end(); ++it)
            kept.insert(it.key());
    std::size_t i = 0;
    for (auto it = before.begin(); it != before.end(); ++it, ++i)
        if (!kept.count(it.key()))
            out.push_back({i, it.key(), it.value()});
    return out;
}

// For a missing name, state[name] adds a null member, which the type test then turns into an empty
// container.
Json& repaired(Json& state, const char* name, bool object) {
    Json& part = state[name];
    if (object ? !part.is_object() : !part.is_array())
        part = object ? Json::object() : Json::array();
    return part;
}

void put_back_elements(Json& list, const std::vector<TakenPiece>& pieces) {
    for (const TakenPiece& p : pieces) {
        // Putting B (1) and C (2) back into [A, D] gives [A, B, D], then [A, B, C, D]. The
        // position is capped at the list's size because an iterator past the end would be invalid.
        const std::size_t at = std::min(p.at, list.size());
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), p.value);
    }
}

// The ordered object cannot insert in the middle (its keys are const): it is built afresh.
void put_back_members(Json& object, const std::vector<TakenPiece>& pieces) {
    if (pieces.empty())
        return;
    Json rebuilt = Json::object();
    auto old = object.begin();
    std::size_t next = 0;
    for (std::size_t at = 0; old != object.end() || next < pieces.size(); ++at) {
        // With a and d left and b (1) and c (2) to return, the order becomes a, b, c, d. Once the
        // old members run out, the remaining pieces follow whatever their positions. A key present
        // on both sides stays one member, and the later write sets its value.
        if (next < pieces.size() && (pieces[next].at <= at || old == object.end())) {
            rebuilt[pieces[next].key] = pieces[next].value;
            ++next;
        } else {
            rebuilt[old.key()] = old.value();
            ++old;
        }
    }
    object = std::move(rebuilt);
}

} // namespace

StateRemoval removed_between(const Json& before, const Json& after) {
    const Json none;
    StateRemoval out;
    out.annotations = removed_elements(part_of(before, PARTS[0], none), part_of(after, PARTS[0], none));
    out.token_counts = removed_members(part_of(before, PARTS[1], none), part_of(after, PARTS[1], none));
    out.preview_map = removed_members(part_of(before, PARTS[2], none), part_of(after, PARTS[2], none));
    return out;
}

void put_back(Json& state, const StateRemoval& removal) {
    if (!state.is_object())
        state = Json::object();
    put_back_elements(repaired(state, PARTS[0], false), removal.annotations);
    put_back_members(repaired(state, PARTS[1], true), removal.token_counts);
    // A record without a preview map gains one only when there are previews to put back.
    if (!removal.preview_map.empty() || state.contains(PARTS[2]))
        put_back_members(repaired(state, PARTS[2], true), removal.preview_map);
}

void take_out(Json& state, const StateRemoval& removal) {
    if (!state.is_object())
        return;
    Json& list = repaired(state, PARTS[0], false);
    for (const TakenPiece& p : removal.annotations) {
        // Each piece takes out at most one element, the first that equals it; a piece no longer in
        // the list is passed over.
        const auto it = std::find(list.begin(), list.end(), p.value);
        if (it != list.end())
            list.erase(it);
    }
    for (const auto& [name, pieces] :
         {std::pair{PARTS[1], &removal.token_counts}, {PARTS[2], &removal.preview_map}}) {
        // contains comes first because state[name] would add a null member for a missing name.
        if (!state.contains(name) || !state[name].is_object())
            continue;
        for (const TakenPiece& p : *pieces)
            state[name].erase(p.key);
    }
}

} // namespace quenor::annotations
