/*
 * Turns history changes into JSON and back, and makes the ids and keys they carry. Reading is
 * strict: the fields a change of its kind needs are checked in turn, and the first bad one ends
 * the reading with a reason, so a caller gets a well-formed change or none. Which fields are
 * written depends on the kind in the same way, so a written change can be read back. The key
 * stepping finds another key when one is taken.
 */
#include "sync/history_change.h"

#include "core/text_util.h"
#include "core/times.h"

#include <cstdio>
#include <ctime>
#include <regex>

namespace quenor::sync {

namespace {

constexpr int ID_HEX_DIGITS = 32;
// A sample's place must fit the records the router accepts; anything larger is not a place.
constexpr int MAX_SAMPLE_PLACE = 1 << 20;

bool is_change_id(const std::string& id) {
    if (id.size() != ID_HEX_DIGITS)
        return false;
    for (const char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Every refusal of change_from_json goes through here; a null why drops the reason and still
// refuses.
std::optional<Change> refuse(std::string* why, const std::string& reason) {
    if (why)
        *why = reason;
    return std::nullopt;
}

} // namespace

const char* kind_text(ChangeKind kind) {
    switch (kind) {
    case ChangeKind::Add:
        return "add";
    case ChangeKind::Delete:
        return "delete";
    case ChangeKind::Undo:
        break;
    }
    return "undo";
}

Json change_to_json(const Change& change) {
    Json out = Json::object();
    out["id"] = change.id;
    out["kind"] = kind_text(change.kind);
    out["key"] = change.key;
    if (change.kind == ChangeKind::Add)
        out["record"] = change.record;
    else
        out["sample"] = change.sample;
    if (change.kind == ChangeKind::Undo)
        out["undoes"] = change.undoes;
    // An unlogged change has seq 0 and goes out without the field, since the reader refuses any
    // seq below 1 but takes a missing one as 0.
    if (change.seq > 0)
        out["seq"] = change.seq;
    return out;
}

std::optional<Change> change_from_json(const Json& json, std::string* why) {
    if (!json.is_object())
        return refuse(why, "a change must be an object");
    // A missing field and one of another type both come back as nullopt, so the checks below need
    // one test for the two.
    const auto text = [&json](const char* name) -> std::optional<std::string> {
        const auto it = json.find(name);
        if (it == json.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    Change change;
    const auto id = text("id");
    if (!id || !is_change_id(*id))
        return refuse(why, "id must be 32 lowercase hex digits");
    change.id = *id;
    const auto kind = text("kind");
    if (kind == std::optional<std::string>("add"))
        change.kind = ChangeKind::Add;
    else if (kind == std::optional<std::string>("delete"))
        change.kind = ChangeKind::Delete;
    else if (kind == std::optional<std::string>("undo"))
        change.kind = ChangeKind::Undo;
    else
        return refuse(why, "kind must be add, delete or undo");
    const auto key = text("key");
    if (!key || key->empty())
        return refuse(why, "key must be a non-empty string");
    change.key = *key;
    if (change.kind == ChangeKind::Add) {
        const auto record = json.find("record");
        if (record == json.end() || !record->is_object())
            return refuse(why, "an add must carry its record as an object");
        const auto selections = record->find("selections");
        if (selections == record->end() || !selections->is_array())
            return refuse(why, "a record must hold a selections list");
        change.record = *record;
    } else {
        const auto sample = json.find("sample");
        // The type is tested before the comparisons, so 2.0 or "2" is refused; the range 0 to
        // 1048575 then makes the conversion to int below lossless.
        if (sample == json.end() || !sample->is_number_integer() || *sample < 0 ||
            *sample >= MAX_SAMPLE_PLACE)
            return refuse(why, "sample must be a place in the record");
        change.sample = sample->get<int>();
    }
    if (change.kind == ChangeKind::Undo) {
        const auto undoes = text("undoes");
        if (!undoes || !is_change_id(*undoes))
            return refuse(why, "an undo must name the deletion it reverses");
        change.undoes = *undoes;
    }
    const auto seq = json.find("seq");
    if (seq != json.end()) {
        if (!seq->is_number_integer() || *seq < 1)
            return refuse(why, "seq must be a positive integer");
        change.seq = seq->get<long long>();
    }
    return change;
}

std::string new_change_id() {
    return uuid_hex();
}

std::string next_key(const std::string& key) {
    static const std::regex TIMESTAMP(R"((\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{6}))");
    std::smatch m;
    if (std::regex_match(key, m, TIMESTAMP)) {
        std::tm fields{};
        fields.tm_year = std::stoi(m[1]) - 1900;
        fields.tm_mon = std::stoi(m[2]) - 1;
        fields.tm_mday = std::stoi(m[3]);
        fields.tm_hour = std::stoi(m[4]);
        fields.tm_min = std::stoi(m[5]);
        fields.tm_sec = std::stoi(m[6]);
        // The key is written in UTC+10:00; timegm reads the fields as UTC, so the offset comes off.
        const auto seconds = std::chrono::seconds(timegm(&fields)) - std::chrono::hours(10);
        const auto micros = std::chrono::microseconds(std::stoll(m[7]));
        // Adding the microsecond to a time point lets it carry through every field:
        // 09:59:59.999999 on 2026-03-14 is 23:59:59.999999 UTC the day before, and one more gives
        // midnight UTC, 10:00:00.000000 in the key's zone.
        const times::TimePoint t{std::chrono::duration_cast<times::TimePoint::duration>(
            seconds + micros + std::chrono::microseconds(1))};
        return times::timestamp_key(t);
    }
    // Only the last counter is raised: "a #2 #3" becomes "a #2 #4". At most nine digits match, so
    // the number cannot overflow; a longer one counts as part of the name and gets " #2" after it.
    static const std::regex COUNTED(R"((.*) #(\d{1,9}))");
    if (std::regex_match(key, m, COUNTED))
        return m[1].str() + " #" + std::to_string(std::stoll(m[2]) + 1);
    return key + " #2";
}

} // namespace quenor::sync
