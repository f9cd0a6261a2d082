#pragma once
// One change of a user's history as a machine makes it and the router logs it. Records are never
// edited once stored, so a history changes only by a record added, a sample deleted, or the undo of
// one deletion. A sample is named by its record's key and its place in the record as first stored,
// which no later deletion or undo moves.
#include "core/json_forms.h"

#include <optional>
#include <string>

namespace quenor::sync {

enum class ChangeKind { Add, Delete, Undo };

struct Change {
    // Made by the machine that made the change (32 lowercase hex digits); a retry carries the same
    // id, so the router logs it once.
    std::string id;
    ChangeKind kind = ChangeKind::Add;
    std::string key;
    // Add: the record, {"selections": [...]}.
    Json record;
    // Delete and Undo: the sample's place in the record as first stored.
    int sample = -1;
    // Undo: the id of the deletion it reverses.
    std::string undoes;
    // The router's stamp, rising by one per change of the user; 0 until the router has logged it.
    long long seq = 0;
};

const char* kind_text(ChangeKind kind);
Json change_to_json(const Change& change);
// None, with why, for anything that is not a well-formed change.
std::optional<Change> change_from_json(const Json& json, std::string* why = nullptr);

// A fresh change id.
std::string new_change_id();
// The record key one microsecond after key ("2026-03-14 19:15:02.123457" after ".123456"); keys not
// of that form get a counter appended instead (" #2", " #3", ...).
std::string next_key(const std::string& key);

} // namespace quenor::sync
