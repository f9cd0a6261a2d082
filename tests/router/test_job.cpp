/*
 * Checks the steps that turn stored selections into a router job and that read the router's
 * answers. Selections are filtered and numbered, missing token counts are filled in, and the
 * totals, segmentation and ids go into a record that is also written to disk as a snapshot. The
 * second half covers the answers: finding the session id, and classifying polls and the final
 * check by HTTP status and body. Most tests are tables of inputs and expected results, so a new
 * rule usually needs one more row.
 */
#include "router/job.h"
#include "router/poll_rules.h"

#include "core/atomic_file.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <regex>

using namespace quenor;
using namespace quenor::pipeline;

namespace {

// A well-formed entry without an "id", so its reference falls back to its index. The token count
// is 3 unless given, which means recounting leaves it alone.
Json selection(const std::string& text, long long tokens = 3) {
    return Json{{"user_id", "u"},        {"action", "selection"},
                {"text", text},          {"url", "https://a.example/"},
                {"token_count", tokens}, {"metadata", {{"notes", ""}}}};
}

} // namespace

TEST(JobRecord, segmentationModesFollowComboText) {
    const struct {
        const char* combo;
        // The words block, chain and paragraph are found inside the combo text in either case, and
        // anything else means sentence. Block wins over chain, as "BLOCK chain" shows, and only
        // block forces a single segment.
        const char* mode;
        bool single;
    } cases[] = {{"Whole Block (no splits)", "block", true}, {"Joined Chain (auto-link)", "chain", false},
                 {"Paragraph", "paragraph", false},          {"Sentence", "sentence", false},
                 {"something else", "sentence", false},      {"BLOCK chain", "block", true}};
    for (const auto& c : cases) {
        const Segmentation s = segmentation_for(c.combo);
        EXPECT_EQ(s.mode, c.mode) << c.combo;
        EXPECT_EQ(s.force_single_segment, c.single) << c.combo;
    }
}

TEST(JobRecord, costRoundsUpToWholeCent) {
    const struct {
        // The cost is tokens times rate over 1000, rounded up. One token at 50 is 0.05 and costs 1
        // cent; 1001 tokens give 50.05 and cost 51; 20 at 150 is exactly 3 and gains nothing.
        long long tokens, rate, cents;
    } cases[] = {{0, 50, 0}, {1, 50, 1}, {1000, 50, 50}, {1001, 50, 51}, {20, 150, 3}, {0, 0, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(cost_cents(c.tokens, c.rate), c.cents) << c.tokens << " at " << c.rate;
}

TEST(JobRecord, gatherKeepsSelectionsInOrderAndSkipsOthers) {
    // Three of the eight entries survive: "first", the text of exactly 20,000 characters and
    // "bare". A wrong action, an entry that is no object, an empty text and a text that is a
    // number are dropped without a trace; only the over-long one is reported.
    std::vector<Json> entries = {selection("first"),
                                 Json{{"action", "navigate"}, {"text", "nav"}},
                                 Json::array({1, 2}),
                                 selection(""),
                                 Json{{"action", "selection"}, {"text", 42}},
                                 selection(std::string(20001, 'x')),
                                 selection(std::string(20000, 'y')),
                                 Json{{"action", "selection"}, {"text", "bare"}, {"id", "  abc  "}}};
    const GatheredSelections got = gather_selection_items(entries);
    ASSERT_EQ(got.items.size(), 3u);
    EXPECT_EQ(got.skipped_chars, std::vector<std::size_t>{20001});
    EXPECT_EQ(got.items[0]["text"], "first");
    // Comparing the dump fixes the order of the keys as well as their values. The null id and the
    // empty position stand in for fields the entry did not have.
    EXPECT_EQ(
        got.items[0].dump(),
        R"({"id":null,"selection_index":0,"selection_ref":"idx:0","text":"first","url":"https://a.example/",)"
        R"("position":{},"token_count":3,"metadata":{"notes":""}})");
    // The index counts the items kept, not the entries read: this text was the seventh entry and
    // has index 1.
    EXPECT_EQ(got.items[1]["selection_index"], 1);
    // The reference is the id with its outer blanks removed, while "id" itself goes out unchanged.
    EXPECT_EQ(got.items[2]["selection_ref"], "abc");
    EXPECT_EQ(got.items[2]["id"], "  abc  ");
    EXPECT_TRUE(got.items[2]["url"].is_null());
    EXPECT_EQ(got.items[2]["metadata"], Json::object());
}

TEST(JobRecord, thirtySelectionsSendTheFirstTwentyFive) {
    std::vector<Json> entries;
    for (int i = 0; i < 30; ++i)
        entries.push_back(selection("s" + std::to_string(i)));
    const GatheredSelections got = gather_selection_items(entries);
    EXPECT_TRUE(got.truncated());
    // Counts all selections that could have been sent, so the caller can tell that five of the 30
    // were left out.
    EXPECT_EQ(got.count_before_truncation, 30u);
    ASSERT_EQ(got.items.size(), 25u);
    EXPECT_EQ(got.items[24]["text"], "s24");
    EXPECT_EQ(got.items[24]["selection_index"], 24);
}

// Entries written as one letter each: s a short selection, L one of 20,001 code points, E one of
// exactly 20,000 two-byte code points, n an entry that is not a selection. The fates come back as
// S sent, L over-long, P past the limit, - ignored.
TEST(JobRecord, whichSelectionsAreLeftOutAndWhy) {
    // 24 short selections leave exactly one free place, so the next letters in each row decide who
    // gets the 25th.
    const std::string s24(24, 's'), S24(24, 'S');
    const struct {
        const char* what;
        std::string entries, fates;
    } cases[] = {
        {"the 26th is past the limit", s24 + "sss", S24 + "SPP"},
        {"an over-long one takes no place", "L" + s24 + "ss", "L" + S24 + "SP"},
        {"an over-long one after the 25th is over-long, not past", s24 + "sLs", S24 + "SLP"},
        {"the limit counts code points, not bytes", "E" + s24 + "s", "S" + S24 + "P"},
        {"other entries take no place", "n" + s24 + "nsn", "-" + S24 + "-S-"},
        {"nothing to send", "nLL", "-LL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Json> entries;
        std::vector<std::string> expected_texts;
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            const char kind = c.entries[i];
            // The position makes each short text different, so the comparison below shows which
            // selections were sent and not just how many.
            std::string text = "s" + std::to_string(i);
            if (kind == 'L')
                text = std::string(MAX_SELECTION_CHARS + 1, 'x');
            else if (kind == 'E') {
                text.clear();
                // Each é takes two bytes in UTF-8, so this text is 40,000 bytes long and still
                // within the limit of 20,000 code points.
                for (std::size_t k = 0; k < MAX_SELECTION_CHARS; ++k)
                    text += "é";
            }
            entries.push_back(kind == 'n' ? Json{{"action", "navigate"}, {"text", text}} : selection(text));
            if (c.fates[i] == 'S')
                expected_texts.push_back(text);
        }
        std::string fates;
        // Uses the enumerator's number as an index into the string, which ties the test to the
        // order NotSelection, Sent, OverLong, PastLimit. Reordering SelectionFate means reordering
        // these letters.
        for (SelectionFate fate : selection_fates(entries))
            fates += "-SLP"[static_cast<int>(fate)];
        EXPECT_EQ(fates, c.fates);

        // The job sends exactly the selections called sent, and counts the others the same way.
        const GatheredSelections got = gather_selection_items(entries);
        // selection_fates() and gather_selection_items() answer the same question separately, one
        // for marking entries and one for sending them. If they disagreed, a selection could be
        // marked as sent and yet be left out.
        std::vector<std::string> sent_texts;
        for (const Json& item : got.items)
            sent_texts.push_back(item["text"]);
        // Comparing inside EXPECT_TRUE keeps texts of 20,000 characters out of a failure message.
        EXPECT_TRUE(sent_texts == expected_texts);
        EXPECT_EQ(got.left_out().over_long,
                  static_cast<std::size_t>(std::count(fates.begin(), fates.end(), 'L')));
        EXPECT_EQ(got.left_out().past_limit,
                  static_cast<std::size_t>(std::count(fates.begin(), fates.end(), 'P')));
    }
}

TEST(JobRecord, leftOutSelectionsAreNamedInWords) {
    // The wording repeats the limits 20,000 and 25 as text, so a change to either limit has to
    // show up here too.
    EXPECT_EQ(not_sent_mark(SelectionFate::OverLong), "Not sent: over 20,000 characters");
    EXPECT_EQ(not_sent_mark(SelectionFate::PastLimit), "Not sent: past the 25th selection");
    // Entries that were sent, or that are no selections, get an empty mark rather than a text.
    EXPECT_EQ(not_sent_mark(SelectionFate::Sent), "");
    EXPECT_EQ(not_sent_mark(SelectionFate::NotSelection), "");

    const struct {
        std::size_t over_long, past_limit;
        // One sentence for each reason that occurs, over-long first, with singular and plural
        // forms; nothing left out gives an empty list.
        std::vector<std::string> sentences;
    } cases[] = {
        {0, 0, {}},
        {1, 0, {"1 selection over 20,000 characters was not sent"}},
        {2, 0, {"2 selections over 20,000 characters were not sent"}},
        {0, 1, {"1 selection past the 25th was not sent"}},
        {0, 3, {"3 selections past the 25th were not sent"}},
        {1,
         12,
         {"1 selection over 20,000 characters was not sent", "12 selections past the 25th were not sent"}},
    };
    for (const auto& c : cases) {
        const LeftOut left_out{c.over_long, c.past_limit};
        EXPECT_EQ(not_sent_sentences(left_out), c.sentences) << c.over_long << " " << c.past_limit;
        EXPECT_EQ(left_out.any(), !c.sentences.empty());
    }
}

TEST(JobRecord, recountsOnlyMissingCountsAndSurvivesCounterFailure) {
    // Only the 7 counts as known. Zero and negative counts are both treated as missing and go to
    // the counter.
    std::vector<Json> items = gather_selection_items({selection("keep", 7), selection("zero words", 0),
                                                      selection("neg", -2), selection("boom", 0)})
                                  .items;
    const TokenTotals totals = recount_tokens(items, [](const std::string& text) -> long long {
        // A counter that throws must not stop the job: the item gets 0 tokens and the remaining
        // ones are still counted.
        if (text == "boom")
            throw std::runtime_error("tokenizer down");
        return static_cast<long long>(text.size());
    });
    EXPECT_EQ(items[0]["token_count"], 7);
    EXPECT_EQ(items[1]["token_count"], 10);
    EXPECT_EQ(items[2]["token_count"], 3);
    EXPECT_EQ(items[3]["token_count"], 0);
    // The failed item is included, as it was tried: "zero words", "neg" and "boom" make three.
    EXPECT_EQ(totals.recounted, 3);
    // 7 kept, 10 and 3 from the text lengths, and 0 for the failure.
    EXPECT_EQ(totals.total_tokens, 20);
}

TEST(JobRecord, recordKeysIdsAndSnapshot) {
    JobInputs in;
    in.user_id = "alice";
    in.timestamp = "2026-03-14T09:15:02.123456+00:00";
    in.items = gather_selection_items({selection("Grüße", 1001)}).items;
    // The total comes first, then the number recounted. The total is taken as given, so 1001
    // tokens at 50 cents per 1000 yield the 51 cents expected below.
    in.totals = {1001, 0};
    in.segmentation = segmentation_for("Whole Block (no splits)");
    in.session_id = new_session_id();
    in.ref = new_job_ref();
    const Json record = build_job_record(in);

    std::vector<std::string> keys;
    for (const auto& item : record.items())
        keys.push_back(item.key());
    // The record keeps its keys in the order they were inserted, and this list fixes that order.
    EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "timestamp", "selections", "billing", "params",
                                              "session_id"}));
    EXPECT_EQ(record["billing"].dump(), R"({"total_tokens":1001,"cost_cents":51,"rate_cents_per_1k":50,)"
                                        R"("rounding":"ceil","advisory_only":true,"ref":")" +
                                            in.ref + R"("})");
    EXPECT_EQ(record["params"].dump(), R"({"segmentation_mode":"block","force_single_segment":true})");
    EXPECT_TRUE(std::regex_match(in.session_id, std::regex("[0-9a-f]{8}")));
    // regex_match has to cover the whole string, so extra characters before or after the 32 hex
    // digits would fail.
    EXPECT_TRUE(std::regex_match(in.ref, std::regex("job:[0-9a-f]{32}")));

    QTemporaryDir dir;
    // A fixed instant makes the file name predictable; the name carries the date and time in UTC
    // to the second.
    const auto when =
        std::chrono::system_clock::time_point(std::chrono::seconds(1773479702)); // 2026-03-14 09:15:02Z
    const std::string path = write_request_snapshot(dir.path().toStdString(), record, when);
    EXPECT_EQ(std::filesystem::path(path).filename(), "quenor_log_20260314_091502.json");
    const std::string written = read_file(path);
    EXPECT_NE(written.find("\"text\": \"Grüße\""), std::string::npos)
        << "non-ASCII stays as itself, indent 2";
    // Reading the snapshot back gives the same record, so nothing is lost or added in writing.
    EXPECT_EQ(json::parse(written), record);
    // A second job in the same second replaces the snapshot of the first.
    Json second = record;
    second["session_id"] = "ffffffff";
    write_request_snapshot(dir.path().toStdString(), second, when);
    EXPECT_EQ(json::parse(read_file(path))["session_id"], "ffffffff");
}

TEST(JobRecord, snapshotIntoUnwritableFolderThrows) {
    QTemporaryDir dir;
    // A folder cannot be created below a plain file, so the write is bound to fail, and the
    // failure must reach the caller as an exception.
    const std::string blocker = dir.filePath("file").toStdString();
    write_file_atomic(blocker, "x");
    EXPECT_THROW(write_request_snapshot(blocker + "/sub", Json::object(), std::chrono::system_clock::now()),
                 std::runtime_error);
}

TEST(PostAnswer, sessionIdRulesAndBodies) {
    const struct {
        const char* body;
        // The first non-empty value wins, in the order session_id, sid, id, then session_id inside
        // "router". With an empty session_id, sid "b2" is taken before id "c3". Bodies that are no
        // objects give none.
        const char* sid; // "" = none
    } cases[] = {{"", ""},
                 {"not json", ""},
                 {"[1,2]", ""},
                 {"7", ""},
                 {R"({"session_id":"a1"})", "a1"},
                 {R"({"session_id":"","sid":"b2","id":"c3"})", "b2"},
                 {R"({"id":"c3"})", "c3"},
                 {R"({"router":{"session_id":"d4"}})", "d4"},
                 {R"({"session_id":null,"router":{"session_id":""}})", ""}};
    for (const auto& c : cases) {
        const auto sid = session_id_from_answer(parse_post_body(c.body));
        EXPECT_EQ(sid.value_or(""), c.sid) << c.body;
    }
    // An unreadable body and an empty one stay distinguishable: the first becomes an error object,
    // the second an object without keys.
    EXPECT_EQ(parse_post_body("not json"), (Json{{"error", "invalid_json"}}));
    EXPECT_EQ(parse_post_body(""), Json::object());
}

TEST(PollRules, pollStatusTable) {
    const struct {
        long status;
        const char* body;
        // The HTTP status goes first: 202 is pending even if the body says done, and a 500 that
        // says pending is unexpected. At 200 the status text decides, in any letter case. An empty
        // or unreadable body counts as finished, but valid JSON that is no object is unexpected.
        PollAction action;
    } cases[] = {{202, "", PollAction::Pending},
                 {202, R"({"status":"done"})", PollAction::Pending},
                 {404, "", PollAction::NotFound},
                 {200, R"({"status":"PeNdInG"})", PollAction::Pending},
                 {200, R"({"status":"FAILED"})", PollAction::Failed},
                 {200, R"({"selections":[]})", PollAction::Finished},
                 {200, "", PollAction::Finished},
                 {200, "<html>oops", PollAction::Finished},
                 {200, "[1]", PollAction::Unexpected},
                 {200, "3", PollAction::Unexpected},
                 {500, R"({"status":"pending"})", PollAction::Unexpected},
                 {0, "", PollAction::Unexpected}};
    for (const auto& c : cases)
        EXPECT_EQ(classify_poll(c.status, parse_poll_body(c.body)), c.action) << c.status << " " << c.body;
}

TEST(PollRules, finalCheckStatusTable) {
    const struct {
        long status;
        const char* body;
        // Differs from the poll table: 401 and 403 are reported as refused whatever the body says,
        // and 202 counts as not found because no further poll follows it here. An empty 200 still
        // counts as recovered.
        FinalCheckAction action;
    } cases[] = {{200, R"({"status":"Pending"})", FinalCheckAction::Pending},
                 {200, R"({"status":"failed"})", FinalCheckAction::Failed},
                 {200, R"({"selections":[{"text":"a"}]})", FinalCheckAction::Recovered},
                 {200, "", FinalCheckAction::Recovered},
                 {200, "[]", FinalCheckAction::NotFound},
                 {401, "", FinalCheckAction::AuthRefused},
                 {403, R"({"status":"pending"})", FinalCheckAction::AuthRefused},
                 {202, "", FinalCheckAction::NotFound},
                 {404, "", FinalCheckAction::NotFound},
                 {500, "", FinalCheckAction::NotFound}};
    for (const auto& c : cases)
        EXPECT_EQ(classify_final_check(c.status, parse_final_check_body(c.body)), c.action)
            << c.status << " " << c.body;
    // An unreadable body is kept in part for diagnosis: of the 500 characters the first 400 stay.
    const Json invalid = parse_final_check_body(std::string(500, 'z'));
    EXPECT_EQ(invalid["error"], "invalid_json");
    EXPECT_EQ(invalid["raw_head"].get<std::string>().size(), 400u);
}

TEST(PollRules, timingsScaleTogether) {
    const JobTimings fast = JobTimings::scaled(0.01);
    // At full scale these are about 75 seconds for the whole job and 1.5 seconds between polls.
    // One factor shrinks both, so their ratio stays the same.
    EXPECT_EQ(fast.process_timeout_ms, 750);
    EXPECT_EQ(fast.poll_interval_ms, 15);
    EXPECT_EQ(JobTimings::scaled(1.0).process_timeout_ms, PROCESS_TIMEOUT_MS);
    // Scaling never goes below 1 ms: 5 times 0 would be 0, and the result is raised to 1.
    EXPECT_EQ(scaled_ms(5, 0.0), 1);
}

// A router answer nested 100,000 levels deep (a 200 KB body) reads like any unreadable body.
TEST(RouterAnswers, nestedTooDeepReadsAsUnreadableJson) {
    // The brackets are balanced, so this is valid JSON and only its depth makes it unreadable. The
    // parser has to refuse it without using up the stack.
    const std::string deep = "{\"status\":\"finished\",\"selections\":" + std::string(100000, '[') +
                             std::string(100000, ']') + "}";
    EXPECT_EQ(parse_post_body(deep), (Json{{"error", "invalid_json"}}));
    // Polling has no error object: an unreadable body becomes an empty one, which with status 200
    // is classified as finished.
    EXPECT_EQ(parse_poll_body(deep), Json::object());
    const Json final_check = parse_final_check_body(deep);
    EXPECT_EQ(final_check["error"], "invalid_json");
    // Only the head of the 200 KB body is kept in the result.
    EXPECT_EQ(final_check["raw_head"].get<std::string>().size(), FINAL_CHECK_RAW_HEAD_CHARS);
    EXPECT_EQ(classify_poll(200, parse_poll_body(deep)), classify_poll(200, Json::object()));
}
