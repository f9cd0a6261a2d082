#pragma once
// The router's finished payload, in any of its shapes, turned into a result record; and the
// copying of its tiles into the tile folder under names that cannot collide. No widgets.
#include "core/json_forms.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quenor::pipeline {

inline constexpr const char* MSG_INVALID_PAYLOAD = "⚠ Invalid enriched payload shape (not a dict).";
inline constexpr const char* MSG_NO_SELECTIONS = "No selections to display.";

enum class PayloadKind { Store, Pending, Failed, NotObject };
struct Unwrapped {
    PayloadKind kind = PayloadKind::Store;
    Json object = Json::object(); // the object in hand when kind is Store
};
// Empty values count as {}; enriched_json, else result, is unwrapped once when it is an object.
Unwrapped unwrap_payload(const Json& payload);

struct TakenFigures {
    std::optional<long long> balance_cents;
    std::optional<long long> rate_cents_per_1k;
    bool any() const { return balance_cents || rate_cents_per_1k; }
};
// Wallet figures that a payload carries. balance_cents: its integer value, null or "" give 0.
// rate_cents_per_1k: its integer value; null, "" or 0 keep current_rate (50 when that is not
// positive). Values that are not numbers are passed over.
TakenFigures take_wallet_figures(const Json& object, long long current_rate);

// True for an object with "segments" and without "selections".
bool is_segments_shape(const Json& object);
// The segments shape converted into {"selections": [entries]}.
Json segments_to_selections(const Json& object);
// The object's "selections" when it is a list, without the elements that are not objects.
std::vector<Json> entries_of(const Json& object);

// Absolute path of an existing tile file inside session_dir, or nullopt when the reference is
// empty, absolute, climbs out (also through a link) or names no file.
using TileResolver = std::function<std::optional<std::string>(const std::string& ref)>;
std::optional<std::string> contained_existing_file(const std::string& session_dir, const std::string& ref);

// Copies a tile into qnr_tiles under "<key>_<idx>_<16 hex><ext>" and returns "qnr_tiles/<name>";
// returns the reference unchanged when it is empty, rejected, missing, or the copy fails
// ("[QNR copy] Failed to copy ..." is printed for the last).
std::string stash_tile_with_unique_name(const std::string& session_dir, const std::string& src_rel_or_abs,
                                        const std::string& timestamp_aest, int idx,
                                        const TileResolver& resolve);
// The second try after an unexpected error: "<key with : . blank replaced>_<idx>_<6 digits><ext>".
std::string fallback_stash_tile(const std::string& session_dir, const std::string& src_rel_or_abs,
                                const std::string& timestamp_aest, int idx, const TileResolver& resolve);

} // namespace quenor::pipeline
