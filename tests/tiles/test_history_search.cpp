// History search: what a query finds, whichever way the store was read.
#include "tiles/history_search.h"

#include "core/atomic_file.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

using quenor::Json;
using quenor::ResultsStore;
using quenor::tiles::HistorySearch;

namespace {

const std::string K1 = "2026-12-15 10:00:00.000000";
const std::string K2 = "2026-12-16 09:00:00.000000";

Json records() {
    return Json::parse(R"({
      ")" + K2 + R"(": {"selections": [
        {"text": "plain words", "url": "https://docs.example/b", "metadata": {"tags": [{"name": "Résumé"}]}},
        "not an object",
        {"text": "Ünïcödé ΣΊΣΥΦΟΣ", "metadata": {"deep": {"deeper": {"symbolic_tags": "Harbour"}}}}
      ]},
      ")" + K1 + R"(": {"selections": [
        {"text": "Café au lait", "url": "https://news.example/a", "metadata": {"symbolic_tags": ["Morning"]}},
        {"text": "ÉCOLE normale", "url": "", "metadata": {"Emo-cog assessment":
            {"dominant_states": [{"state": "joy", "percent": 80}, {"state": "calm", "percent": 20}]}}}
      ]}
    })");
}

using Found = std::set<std::pair<std::string, int>>;

Found found(HistorySearch& search, const std::vector<HistorySearch::Listed>& listed,
            const std::string& query) {
    search.set_query(query);
    Found out;
    for (const auto& item : listed)
        if (search.matches(item.id))
            out.insert({item.timestamp, item.index});
    return out;
}

struct Case {
    const char* query;
    Found expected;
};

const Found ALL = {{K1, 0}, {K1, 1}, {K2, 0}, {K2, 1}, {K2, 2}};

const std::vector<Case> CASES = {
    {"", ALL},
    {"   ", ALL},
    {"CAFÉ", {{K1, 0}}},    // case and accent in the query
    {"cafe", {{K1, 0}}},    // accent in the text only
    {"ecole", {{K1, 1}}},   // upper case and accent in the text
    {"σίσυφος", {{K2, 2}}}, // Greek, with a tonos, in either case
    {"unicode", {{K2, 2}}},
    {"2026-12-15", {{K1, 0}, {K1, 1}}}, // date: the timestamp key
    {"2026-12-16 09:00", {{K2, 0}, {K2, 1}, {K2, 2}}},
    {"docs.example", {{K2, 0}}}, // address
    {"NEWS.example/A", {{K1, 0}}},
    {"joy", {{K1, 1}}},       // a dominant state
    {"resume", {{K2, 0}}},    // a tag object's name, accents folded
    {"morning", {{K1, 0}}},   // symbolic tags
    {"harbour", {{K2, 2}}},   // tags further down
    {"lait cafe", {{K1, 0}}}, // every word, in any order
    {"lait joy", {}},         // words from two samples: none
    {"zebra", {}},            // no match
    {"percent", {}},          // other metadata is not searched
};

class HistorySearchTest : public ::testing::Test {
  protected:
    QTemporaryDir dir;
    std::string store_path() const { return dir.filePath("processed_results.json").toStdString(); }
};

TEST_F(HistorySearchTest, queriesFindTextAddressDateAndTagsFoldingCaseAndAccents) {
    // The same records, once as trees and once indexed from their file (fields read from the file).
    ResultsStore trees(records());
    const std::string text = trees.indented();
    quenor::write_file_atomic(store_path(), text);
    ResultsStore indexed;
    ASSERT_TRUE(indexed.index_text(text));

    for (ResultsStore* store : {&trees, &indexed}) {
        HistorySearch search;
        const auto listed = search.build(*store, store_path());
        ASSERT_EQ(listed.size(), 5u);
        EXPECT_EQ(listed.front().timestamp, K1) << "keys ascending";
        EXPECT_FALSE(listed[3].is_object);
        for (const Case& c : CASES)
            EXPECT_EQ(found(search, listed, c.query), c.expected)
                << "query \"" << c.query << "\"" << (store == &trees ? " (trees)" : " (indexed)");
    }
}

TEST_F(HistorySearchTest, recordsMissingFromTheFileAreReadFromTheStore) {
    ResultsStore indexed;
    ASSERT_TRUE(indexed.index_text(ResultsStore(records()).indented()));
    // The file on disk holds only the other record now (changed by another program).
    Json other = records();
    other.erase(K1);
    quenor::write_file_atomic(store_path(), ResultsStore(other).indented());
    HistorySearch search;
    const auto listed = search.build(indexed, store_path());
    EXPECT_EQ(found(search, listed, "news.example"), (Found{{K1, 0}}));
    EXPECT_EQ(found(search, listed, "joy"), (Found{{K1, 1}}));
}

TEST_F(HistorySearchTest, rebuildsKeepWhatTheFileSaidWithoutKeepingOrReadingTheFile) {
    const std::string text = ResultsStore(records()).indented();
    quenor::write_file_atomic(store_path(), text);
    ResultsStore indexed;
    ASSERT_TRUE(indexed.index_text(text));
    HistorySearch search;
    search.build(indexed, store_path());
    // Gone from disk: a rebuild that read it again would lose every address and tag.
    std::filesystem::remove(store_path());
    for (int round = 0; round < 2; ++round) {
        const auto listed = search.build(indexed, store_path());
        for (const Case& c : CASES)
            EXPECT_EQ(found(search, listed, c.query), c.expected)
                << "query \"" << c.query << "\" round " << round;
    }

    // A record changed in memory is indexed from what it holds now.
    indexed[K1] = Json{{"selections", {{{"text", "Thé vert"}, {"url", "https://tea.example/"}}}}};
    auto listed = search.build(indexed, store_path());
    EXPECT_EQ(found(search, listed, "the vert tea.example"), (Found{{K1, 0}}));
    EXPECT_EQ(found(search, listed, "cafe"), Found{});
    EXPECT_EQ(found(search, listed, "docs.example resume"), (Found{{K2, 0}}));

    // Another user's file: nothing is taken from the first one.
    Json other = records();
    other[K2]["selections"][0]["url"] = "https://elsewhere.example/";
    const std::string other_path = dir.filePath("other.json").toStdString();
    quenor::write_file_atomic(other_path, ResultsStore(other).indented());
    ResultsStore other_store;
    ASSERT_TRUE(other_store.index_text(ResultsStore(other).indented()));
    listed = search.build(other_store, other_path);
    EXPECT_EQ(found(search, listed, "elsewhere.example"), (Found{{K2, 0}}));
    EXPECT_EQ(found(search, listed, "docs.example"), Found{});
}

// Typing narrows the earlier matches; the result is the same as the query set afresh, also
// when words are removed, and for samples added while a query is set.
TEST_F(HistorySearchTest, typingNarrowsLikeAFreshQueryAndAddedSamplesAreMatched) {
    ResultsStore trees(records());
    HistorySearch typed;
    HistorySearch fresh;
    const auto listed = typed.build(trees, store_path());
    fresh.build(trees, store_path());
    const std::string sequence = "café lait";
    std::vector<std::string> steps;
    for (std::size_t n = 1; n <= sequence.size(); ++n)
        if ((sequence[n - 1] & 0xC0) != 0x80 && (n == sequence.size() || (sequence[n] & 0xC0) != 0x80))
            steps.push_back(sequence.substr(0, n));
    for (std::size_t n = steps.size(); n-- > 0;)
        steps.push_back(steps[n]);
    steps.push_back("e");
    for (const std::string& query : steps)
        EXPECT_EQ(found(typed, listed, query), found(fresh, listed, query)) << query;

    typed.set_query("joy");
    const auto added = typed.add_entry("2027-01-01 00:00:00.000000",
                                       Json{{"text", "new"}, {"metadata", {{"tags", {"JOY"}}}}});
    const auto other = typed.add_entry("2027-01-01 00:00:00.000000", Json{{"text", "unrelated"}});
    EXPECT_TRUE(typed.matches(added));
    EXPECT_FALSE(typed.matches(other));
    typed.set_query("");
    EXPECT_TRUE(typed.matches(other));
}

TEST_F(HistorySearchTest, storeFilesThatCannotBeReadGiveNoFields) {
    const std::string path = store_path();
    EXPECT_TRUE(quenor::tiles::read_store_fields(path, 1 << 20).empty()) << "missing";
    const std::string whole = R"({"k": {"selections": [{"url": "u"}, 7]}})";
    quenor::write_file_atomic(path, whole);
    const auto fields = quenor::tiles::read_store_fields(path, 1 << 20);
    ASSERT_EQ(fields.count("k"), 1u);
    ASSERT_EQ(fields.at("k").size(), 2u);
    EXPECT_EQ(fields.at("k")[0].url, "u");
    EXPECT_TRUE(quenor::tiles::read_store_fields(path, 8).empty()) << "over the size limit";
    quenor::write_file_atomic(path, whole.substr(0, whole.size() - 3));
    EXPECT_TRUE(quenor::tiles::read_store_fields(path, 1 << 20).empty()) << "cut short";
}

} // namespace
