// Changes as they travel: what is accepted, what is refused and why, and record keys that move on.
#include "sync/history_change.h"

#include <gtest/gtest.h>

namespace {

using namespace quenor::sync;
using quenor::Json;

const std::string ID = std::string(32, 'a');

TEST(HistoryChange, eachKindRoundTripsAndMalformedChangesAreRefused) {
    for (const Change& c : {Change{ID, ChangeKind::Add, "k", Json{{"selections", Json::array()}}, -1, "", 0},
                            Change{ID, ChangeKind::Delete, "k", nullptr, 3, "", 7},
                            Change{ID, ChangeKind::Undo, "k", nullptr, 3, std::string(32, 'b'), 0}}) {
        // The JSON forms are compared, not the structs: writing, reading and writing again must
        // lose nothing for an add with a record, a deletion with a sample, and an undo that names
        // a deletion.
        const auto back = change_from_json(change_to_json(c));
        ASSERT_TRUE(back) << change_to_json(c).dump();
        EXPECT_EQ(change_to_json(*back), change_to_json(c));
    }

    const Json add{{"id", ID}, {"kind", "add"}, {"key", "k"}, {"record", {{"selections", Json::array()}}}};
    // Copies the valid add and sets a single member, so that each refusal built this way has one
    // cause.
    const auto with = [&add](const char* name, Json value) {
        Json j = add;
        j[name] = std::move(value);
        return j;
    };
    // Each row pairs a malformed change with a word the reason must contain, so a refusal on the
    // wrong grounds fails too. The second id has the right length of 32 but a letter outside the
    // hexadecimal digits; samples must be whole numbers from 0 up, and the undo row names no
    // deletion to take back.
    const std::vector<std::pair<Json, std::string>> refused{
        {Json::array(), "object"},
        {with("id", "ABC"), "id"},
        {with("id", std::string(32, 'G')), "id"},
        {with("kind", "edit"), "kind"},
        {with("key", ""), "key"},
        {with("record", {{"selections", "x"}}), "selections"},
        {with("record", "x"), "record"},
        {Json{{"id", ID}, {"kind", "delete"}, {"key", "k"}, {"sample", -1}}, "sample"},
        {Json{{"id", ID}, {"kind", "delete"}, {"key", "k"}, {"sample", 1.5}}, "sample"},
        {Json{{"id", ID}, {"kind", "undo"}, {"key", "k"}, {"sample", 0}}, "undo"},
        {with("seq", 0), "seq"},
    };
    for (const auto& [json, word] : refused) {
        std::string why;
        EXPECT_FALSE(change_from_json(json, &why)) << json.dump();
        EXPECT_NE(why.find(word), std::string::npos) << json.dump() << ": " << why;
    }
}

TEST(HistoryChange, nextKeyIsTheNextMicrosecondAcrossEveryCarry) {
    // The carries run from microseconds into seconds, through every field into a new year, and
    // into 29 February of a leap year. A key that is no time gets a counter instead, starting at
    // #2 and counting up, so repeated calls keep yielding new keys.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"2026-03-14 19:15:02.123456", "2026-03-14 19:15:02.123457"},
        {"2026-03-14 19:15:02.999999", "2026-03-14 19:15:03.000000"},
        {"2026-12-31 23:59:59.999999", "2027-01-01 00:00:00.000000"},
        {"2028-02-28 23:59:59.999999", "2028-02-29 00:00:00.000000"},
        {"not a time", "not a time #2"},
        {"not a time #2", "not a time #3"},
    };
    for (const auto& [key, next] : cases)
        EXPECT_EQ(next_key(key), next) << key;
    EXPECT_NE(new_change_id(), new_change_id());
    // A generated id must pass the reader's own id check, and 0 is the lowest sample it takes.
    EXPECT_TRUE(change_from_json({{"id", new_change_id()}, {"kind", "delete"}, {"key", "k"}, {"sample", 0}}));
}

} // namespace
