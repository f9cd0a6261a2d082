#include "annotations/selection_removal.h"

#include <gtest/gtest.h>

using namespace quenor;
using namespace quenor::annotations;

namespace {

Json state_of(const std::vector<std::pair<std::string, std::string>>& selections) {
    Json state = Json::object();
    state["annotations"] = Json::array();
    state["token_counts"] = Json::object();
    state["preview_map"] = Json::object();
    long long n = 1;
    for (const auto& [preview, text] : selections) {
        state["annotations"].push_back(text);
        state["token_counts"][text] = n++;
        state["preview_map"][preview] = text;
    }
    return state;
}

} // namespace

// Removing any set of selections, then putting the pieces back, gives the record byte for byte
// (member order included); taking them out again gives the record after the removal.
TEST(SelectionRemoval, putBackRestoresOrderAndTakeOutRepeatsTheRemoval) {
    const Json before =
        state_of({{"a", "alpha"}, {"b", "beta"}, {"g…1", "gamma"}, {"d", "delta"}, {"e", "eps"}});
    const struct {
        const char* what;
        std::vector<std::string> removed;
    } cases[] = {{"first", {"alpha"}},
                 {"middle", {"gamma"}},
                 {"last", {"eps"}},
                 {"several", {"alpha", "gamma", "eps"}},
                 {"all", {"alpha", "beta", "gamma", "delta", "eps"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json after = before;
        for (const std::string& text : c.removed) {
            auto& list = after["annotations"];
            list.erase(std::find(list.begin(), list.end(), Json(text)));
            after["token_counts"].erase(text);
            for (auto it = after["preview_map"].begin(); it != after["preview_map"].end(); ++it)
                if (it.value() == text) {
                    after["preview_map"].erase(it.key());
                    break;
                }
        }
        const StateRemoval removal = removed_between(before, after);
        EXPECT_EQ(removal.annotations.size(), c.removed.size());
        Json state = after;
        put_back(state, removal);
        EXPECT_EQ(state.dump(), before.dump());
        take_out(state, removal);
        EXPECT_EQ(state.dump(), after.dump());
    }
}

// A removal that left the preview in place (the list item was found by prefix) and a record
// without previews put back only what was taken.
TEST(SelectionRemoval, onlyWhatWasTakenComesBack) {
    Json before = state_of({{"a", "alpha"}, {"b", "beta"}});
    Json after = before;
    after["annotations"].erase(after["annotations"].begin());
    after["token_counts"].erase("alpha");
    StateRemoval removal = removed_between(before, after);
    EXPECT_TRUE(removal.preview_map.empty());
    put_back(after, removal);
    EXPECT_EQ(after.dump(), before.dump());

    const Json bare = {{"annotations", {"x", "y"}}, {"token_counts", Json::object()}};
    Json left = {{"annotations", {"y"}}, {"token_counts", Json::object()}};
    removal = removed_between(bare, left);
    put_back(left, removal);
    EXPECT_EQ(left.dump(), bare.dump()) << "no preview map is made up";
    EXPECT_TRUE(removed_between(bare, bare).empty());
}

// A selection added after the removal stays where it is; the restored one goes back to its place.
TEST(SelectionRemoval, laterAdditionsKeepTheirPlace) {
    const Json before = state_of({{"a", "alpha"}, {"b", "beta"}});
    Json after = before;
    after["annotations"].erase(after["annotations"].begin());
    after["token_counts"].erase("alpha");
    after["preview_map"].erase("a");
    const StateRemoval removal = removed_between(before, after);
    after["annotations"].push_back("new");
    after["token_counts"]["new"] = 9;
    after["preview_map"]["n"] = "new";
    put_back(after, removal);
    EXPECT_EQ(after["annotations"].dump(), R"(["alpha","beta","new"])");
    EXPECT_EQ(after["token_counts"].dump(), R"({"alpha":1,"beta":2,"new":9})");
    EXPECT_EQ(after["preview_map"].dump(), R"({"a":"alpha","b":"beta","n":"new"})");
}
