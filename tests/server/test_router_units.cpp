/*
 * Checks the server's building blocks by calling them directly, with no HTTP server or database:
 * token verification, account rules and hashing, text segmentation, assessment and command-line
 * options. Most tests walk a table of inputs and expected results, and several stream the input or
 * mode into the failure message so a failing row can be told from its neighbours. The tests share
 * no state; each builds its own verifier, records or parsed options, so they can run in any order.
 * Where a rule has a limit, the tables often hold values close to it, so moving a limit means
 * changing the rows here too.
 */
#include "server/accounts.h"
#include "server/analysis.h"
#include "server/options.h"
#include "server/token_verifier.h"
#include "tests/server/router_test_support.h"

#include <gtest/gtest.h>

using namespace quenor;
using namespace quenor::server;
using namespace quenor::server::test;

namespace {

// Each refused row departs from the good one in a single respect, so an acceptance points straight
// at the check that is missing. Keep that property when adding rows: with two faults in one row,
// either check could hide the loss of the other.
TEST(TokenVerifier, acceptsOnlyWhatTheClientSignedForThisRequest) {
    const std::string body = R"({"a":1})";
    const std::string good = auth_token("POST", "/route", body, "s3cret");
    struct Case {
        const char* name;
        SignedRequest request;
        // Seconds added to the verifier's clock, not to the token. With 61 the token looks 61
        // seconds old, and with -61 it looks signed 61 seconds ahead; both must be refused.
        long long clock_offset;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"good token", {"alice", good, "POST", "/route", body}, 0, true},
        {"wrong secret",
         {"alice", auth_token("POST", "/route", body, "other"), "POST", "/route", body},
         0,
         false},
        {"stale ts",
         {"alice", auth_token("POST", "/route", body, "s3cret"), "POST", "/route", body},
         61,
         false},
        {"ts from the future",
         {"alice", auth_token("POST", "/route", body, "s3cret"), "POST", "/route", body},
         -61,
         false},
        {"wrong path",
         {"alice", auth_token("POST", "/route", body, "s3cret"), "POST", "/checkout", body},
         0,
         false},
        {"wrong method",
         {"alice", auth_token("POST", "/route", body, "s3cret"), "GET", "/route", body},
         0,
         false},
        {"wrong body hash",
         {"alice", auth_token("POST", "/route", body, "s3cret"), "POST", "/route", "{}"},
         0,
         false},
        {"missing auth header", {"alice", "", "POST", "/route", body}, 0, false},
        {"missing user header",
         {"", auth_token("POST", "/route", body, "s3cret"), "POST", "/route", body},
         0,
         false},
        {"other user",
         {"bob", auth_token("POST", "/route", body, "s3cret"), "POST", "/route", body},
         0,
         false},
        {"not QNR1", {"alice", "Bearer x", "POST", "/route", body}, 0, false},
        {"malformed", {"alice", "QNR1 1:2:3", "POST", "/route", body}, 0, false},
    };
    for (const Case& c : cases) {
        // A new verifier for every row, so no refusal can come from a nonce that an earlier row
        // used up.
        TokenVerifier v;
        v.add_secret("alice", "s3cret");
        // verify() returns an empty optional on success and a reason on refusal, hence the
        // negation before comparing with ok.
        EXPECT_EQ(!v.verify(c.request, now_unix() + c.clock_offset).has_value(), c.ok) << c.name;
    }
}

TEST(TokenVerifier, refusesReplayedNonceAndKeepsEarlierLogins) {
    TokenVerifier v;
    // Two secrets for one user stand for two logins. Adding the second must not drop the first, so
    // tokens signed with either one are accepted below.
    v.add_secret("alice", "first");
    v.add_secret("alice", "second");
    const SignedRequest r{"alice", auth_token("GET", "/result/ab", "", "first"), "GET", "/result/ab", ""};
    EXPECT_FALSE(v.verify(r, now_unix()).has_value());
    // The very same request again: signature and time still hold, so only the remembered nonce can
    // refuse it.
    const auto replay = v.verify(r, now_unix());
    ASSERT_TRUE(replay.has_value());
    // The reason is checked too, because a refusal for another cause would otherwise pass as
    // replay protection.
    EXPECT_NE(replay->find("replayed"), std::string::npos);
    EXPECT_FALSE(
        v.verify({"alice", auth_token("GET", "/x", "", "second"), "GET", "/x", ""}, now_unix()).has_value());
}

TEST(Accounts, nameAndPasswordRulesMatchTheLoginScreen) {
    struct Case {
        std::string value;
        bool ok;
    };
    // Lengths are tried on both sides of the limits: two characters fail and three pass, 64 pass
    // and 65 fail. The other refused names hold a hyphen, a blank and a letter outside ASCII.
    for (const Case& c : std::vector<Case>{{"ab", false},
                                           {"a_1", true},
                                           {"with-hyphen", false},
                                           {"in ner", false},
                                           {"caf\xC3\xA9", false},
                                           {std::string(64, 'a'), true},
                                           {std::string(65, 'a'), false}})
        EXPECT_EQ(is_valid_username(c.value), c.ok) << c.value;
    // The first row has eight characters with an upper-case letter, a lower-case letter and a
    // digit; the next four each lack one of these: length, upper case, lower case, digit. The row
    // with the Arabic digit is seven letters plus one two-byte character, so it passes only if
    // digits outside ASCII count. The last row is eight bytes over MAX_PASSWORD_BYTES, so it fails
    // on length alone.
    for (const Case& c : std::vector<Case>{{"Abcdefg1", true},
                                           {"Abcdef1", false},
                                           {"abcdefg1", false},
                                           {"ABCDEFG1", false},
                                           {"Abcdefgh", false},
                                           {"Abcdefg\xD9\xA3", true}, // ARABIC-INDIC DIGIT THREE
                                           {"Abcdefg1" + std::string(MAX_PASSWORD_BYTES, 'x'), false}})
        EXPECT_EQ(is_valid_password(c.value), c.ok) << c.value;
}

TEST(Accounts, hashesAreSaltedAndVerifyOnlyTheRightPassword) {
    // Both records get the same name, password and iteration count, so only the salt can make
    // their hashes differ.
    const UserRecord a = make_user_record("alice", "Passw0rd!", MIN_PBKDF2_ITERATIONS);
    const UserRecord b = make_user_record("alice", "Passw0rd!", MIN_PBKDF2_ITERATIONS);
    EXPECT_NE(a.salt, b.salt);
    EXPECT_NE(a.hash, b.hash);
    EXPECT_EQ(a.hash.find("Passw0rd"), std::string::npos);
    EXPECT_TRUE(verify_password(a, "Passw0rd!"));
    // Differs from the right password in its last character only, which a comparison of a
    // shortened password would miss.
    EXPECT_FALSE(verify_password(a, "Passw0rd?"));
}

// Session, checkout and tile ids reach clients and addresses: two lower-case digits for every byte.
TEST(Accounts, idsAreLowerCaseHexOfEveryByte) {
    // The length is given because the literal starts with a zero byte, at which a plain C string
    // would end. The bytes 00 and 0f show that leading zeros are kept, and a0 and ff that bytes
    // above 7f are not widened as negative numbers.
    EXPECT_EQ(to_hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
    EXPECT_EQ(to_hex(""), "");
}

TEST(Segmentation, splitsByMode) {
    // Holds each kind of break once or more: one blank, two blanks, a single newline and an empty
    // line. A single newline already ends a paragraph, as "New line here" shows, while the two
    // blanks inside the first paragraph are kept as typed. Block mode returns the text untouched.
    const std::string text = "First one. Second one!  Third?\nNew line here\n\nLast para";
    struct Case {
        const char* mode;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {MODE_SENTENCE, {"First one.", "Second one!", "Third?", "New line here", "Last para"}},
        {MODE_CHAIN, {"First one.", "Second one!", "Third?", "New line here", "Last para"}},
        {MODE_PARAGRAPH, {"First one. Second one!  Third?", "New line here", "Last para"}},
        {MODE_BLOCK, {text}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(segment_text(text, c.mode), c.expected) << c.mode;
    // Text of white space alone gives no segments at all, not one empty segment.
    EXPECT_TRUE(segment_text(" \n\t ", MODE_SENTENCE).empty());
    // The dot inside "v1.2" has no blank after it and does not split, so the second piece is "this
    // (v1.2) stays".
    EXPECT_EQ(segment_text("e.g. this (v1.2) stays", MODE_SENTENCE).size(), 2u); // "e.g." ends on a blank
}

// Too many sentences are joined with their neighbours rather than dropped. Here groups of three
// use up sentences 0 to 98 in 33 segments, and sentence 99 is left alone in the 34th.
TEST(Segmentation, mergesNeighboursBeyondTheSegmentLimit) {
    std::string text;
    for (int i = 0; i < 100; ++i)
        text += "Sentence " + std::to_string(i) + ". ";
    const auto segments = segment_text(text, MODE_SENTENCE);
    EXPECT_LE(segments.size(), MAX_SEGMENTS_PER_SELECTION);
    EXPECT_EQ(segments.front(), "Sentence 0. Sentence 1. Sentence 2.");
    // The text ends with a blank after the last full stop; it must not add an empty segment at the
    // end.
    EXPECT_EQ(segments.back(), "Sentence 99.");
}

TEST(Assessment, wordListsDriveStatesTensorAndTranspositions) {
    const Assessment happy = assess("What a wonderful, happy day! We will utilize it.");
    ASSERT_FALSE(happy.dominant_states.empty());
    EXPECT_EQ(happy.dominant_states.front().state, "joy");
    EXPECT_GT(happy.tensor[0], 0.0);
    ASSERT_EQ(happy.transpositions.size(), 1u);
    EXPECT_EQ(happy.transpositions[0]["original"], "utilize");
    EXPECT_EQ(happy.transpositions[0]["transposition"], "use");
    // Spans are half open: "utilize" begins after 37 characters and has seven letters, so its end
    // is 37 + 7 = 44.
    EXPECT_EQ(happy.transpositions[0]["span"]["start"], 37);
    EXPECT_EQ(happy.transpositions[0]["span"]["end"], 44);

    const Assessment sad = assess("The terrible loss left us sad and in pain.");
    EXPECT_EQ(sad.dominant_states.front().state, "sadness");
    // The first tensor entry carries the sign of the mood: above zero for the happy text, below
    // zero for this one.
    EXPECT_LT(sad.tensor[0], 0.0);

    // No word here is on a list, so the result is a single neutral state at 100 percent and not an
    // empty list. Callers can therefore read the first state.
    const Assessment plain = assess("Tabelle sieben.");
    ASSERT_EQ(plain.dominant_states.size(), 1u);
    EXPECT_EQ(plain.dominant_states[0].state, "neutral");
    EXPECT_DOUBLE_EQ(plain.dominant_states[0].percent, 100.0);

    // Spans count code points, so text before the word in another script does not shift them.
    const Assessment accented = assess("\xC3\xA9t\xC3\xA9 utilize");
    // Three letters and a blank come before the word, so it starts at 4; counted in bytes it would
    // be 6, since each accented letter takes two.
    EXPECT_EQ(accented.transpositions[0]["span"]["start"], 4);
}

TEST(Assessment, metadataHasTheShapeTheApplicationReads) {
    // The fields of the third argument end up inside qnr_metadata beside the transpositions, as
    // session_id shows below.
    const Json meta = tile_metadata("Hello there.", assess("Hello there."), Json{{"session_id", "x"}});
    EXPECT_EQ(meta["source_paragraph"], "Hello there.");
    const Json& block = meta["Emo-cog assessment"];
    ASSERT_TRUE(block["dominant_states"].is_array());
    EXPECT_TRUE(block["dominant_states"][0].contains("state"));
    EXPECT_TRUE(block["dominant_states"][0].contains("percent"));
    ASSERT_EQ(block["clause_tensor"].size(), 7u);
    // The text is one sentence, so the tensor of its first clause must equal the tensor of the
    // whole.
    EXPECT_EQ(block["clause_tensors"][0]["tensor"], block["clause_tensor"]);
    EXPECT_TRUE(meta["qnr_metadata"]["transpositions"].is_array());
    EXPECT_EQ(meta["qnr_metadata"]["session_id"], "x");
}

// Key names and defaults are written out here as literals, so a changed default fails this test
// until it is changed here as well.
TEST(Options, defaultsAndRefusals) {
    const ParsedOptions d = parse_options({});
    EXPECT_TRUE(d.error.empty());
    EXPECT_EQ(d.options.host, "127.0.0.1");
    EXPECT_EQ(d.options.port, 8787);
    EXPECT_EQ(d.options.rate_cents_per_1k, 50);
    EXPECT_EQ(d.options.result_retention_days, 7);
    EXPECT_FALSE(d.options.data_dir.empty());

    // Mixes the two spellings, "--port=9000" and a name followed by its value as a separate word;
    // both must work in one command line.
    const ParsedOptions s =
        parse_options({"--port=9000", "--rate-cents-per-1k", "75", "--public-base", "http://h:1/",
                       "--tokenizer-dir", "/r", "--result-retention-days", "30"});
    EXPECT_EQ(s.options.tokenizer_dir, "/r");
    EXPECT_EQ(s.options.result_retention_days, 30);
    EXPECT_EQ(parse_options({"--result-retention-days=0"}).options.result_retention_days, 0); // for ever
    EXPECT_EQ(s.options.port, 9000);
    EXPECT_EQ(s.options.rate_cents_per_1k, 75);
    // The slash at the end of the address given above has been removed.
    EXPECT_EQ(s.options.public_base, "http://h:1");
    EXPECT_TRUE(parse_options({"--help"}).show_help);
    // Only the presence of an error is checked here; the test below compares the wording. The rows
    // include values just past a limit, such as -1 and 36501 days, and "7d", which starts as a
    // number but must not be read as 7.
    for (const auto& bad : std::vector<std::vector<std::string>>{{"--port", "70000"},
                                                                 {"--port"},
                                                                 {"--rate-cents-per-1k", "0"},
                                                                 {"--bogus", "1"},
                                                                 {"--starting-credit-cents", "-5"},
                                                                 {"--public-base", "ftp://x"},
                                                                 {"--tokenizer-dir", ""},
                                                                 {"--result-retention-days", "-1"},
                                                                 {"--result-retention-days", "36501"},
                                                                 {"--result-retention-days", "7d"}})
        EXPECT_FALSE(parse_options(bad).error.empty()) << bad[0];
}

// The words are read from left to right: the first one that cannot be taken is named as typed, and
// --help counts only before it.
TEST(Options, firstRefusedWordIsNamedAsTyped) {
    // A word is checked for a missing value before its name is looked up, so a lone "--bogus"
    // lacks a value while "--bogus 1" is unknown.
    const struct {
        std::vector<std::string> args;
        std::string error;
        // Help and an error can come together: in "--port 1 --help --bogus", help is noted before
        // the last word is refused. In "--workers 0 --help" reading stops at the 0, so help stays
        // false.
        bool help;
    } cases[] = {
        {{"--bogus"}, "missing value for --bogus", false},
        {{"--bogus", "1"}, "unknown option --bogus", false},
        {{"--bogus=1"}, "unknown option --bogus", false},
        {{"-port", "80"}, "unknown option -port", false},
        {{"8787"}, "missing value for 8787", false},
        {{"--"}, "missing value for --", false},
        {{"--port"}, "missing value for --port", false},
        {{"--port", "70000", "--bogus", "1"}, "--port must be a whole number from 0 to 65535", false},
        {{"--bogus", "1", "--port", "70000"}, "unknown option --bogus", false},
        {{"--host="}, "--host must not be empty", false},
        {{"-h"}, "", true},
        {{"--port", "1", "--help", "--bogus"}, "missing value for --bogus", true},
        {{"--workers", "0", "--help"}, "--workers must be a whole number from 1 to 64", false},
        {{"--result-retention-days", "x"},
         "--result-retention-days must be a whole number from 0 to 36500",
         false},
    };
    for (const auto& c : cases) {
        const ParsedOptions p = parse_options(c.args);
        EXPECT_EQ(p.error, c.error) << c.args[0];
        EXPECT_EQ(p.show_help, c.help) << c.args[0];
    }
}

// The later of two --port values wins. The folder name holds a lone E9 byte, which is not UTF-8,
// and must come back byte for byte. The word after --host is its value even when it looks like an
// option, so "--help" there asks for no help.
TEST(Options, valuesAreTakenAsGiven) {
    const std::string not_utf8 = "/tmp/caf\xE9";
    const ParsedOptions p =
        parse_options({"--port", "1", "--data-dir", not_utf8, "--port=2", "--host", "--help"});
    ASSERT_EQ(p.error, "");
    EXPECT_FALSE(p.show_help);
    EXPECT_EQ(p.options.port, 2);
    EXPECT_EQ(p.options.data_dir, not_utf8);
    EXPECT_EQ(p.options.host, "--help");
}

} // namespace
