/*
 * Checks the activity log's list of entries and the files behind it: entry format, URL masking,
 * cutting of long texts, deletion, loading, undo, and the journal that a large log writes beside
 * its list file. Most tests change a LogManager and compare its list in memory with what the disk
 * holds. The crash tests write the files by hand first and then start a LogManager on them.
 * Loading and closing both fold the journal into the list file, so a test that wants to see the
 * files as they are must look before closing, or read a copy.
 */
#include "activity_log/log_manager.h"

#include "core/atomic_file.h"
#include "core/text_util.h"

#include <QCryptographicHash>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>

using namespace quenor;

namespace {

// GoogleTest builds a new fixture for each test, so no log is carried from one test to the next.
// The logs subfolder is not made here; whatever writes first has to create it.
class ActivityLog : public testing::Test {
  protected:
    QTemporaryDir dir;
    std::string log_path() const { return dir.path().toStdString() + "/logs/session_log.json"; }
    Json on_disk() const { return json::parse(read_file(log_path())); }
};

std::string repeat(const std::string& unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += unit;
    return s;
}

} // namespace

TEST_F(ActivityLog, entryHasEveryKeyInOrder) {
    LogManager log("alice", log_path());
    const Json entry = log.create_entry("selection", "https://example.com/a", "Hello", "", 7);

    std::vector<std::string> keys;
    for (const auto& item : entry.items())
        keys.push_back(item.key());
    // The keys are not in alphabetical order, so this holds only while Json keeps them as
    // inserted.
    EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "action", "timestamp", "url", "text", "token_count",
                                              "dom_path", "metadata", "user_agent"}));
    EXPECT_EQ(entry["user_id"], "alice");
    EXPECT_EQ(entry["action"], "selection");
    // The fraction is six digits or absent: times ending 09:30:00.123456+10:00 and 09:30:00+10:00
    // both match, while another offset from UTC fails.
    EXPECT_TRUE(std::regex_match(entry["timestamp"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+10:00)")));
    EXPECT_EQ(entry["url"], "https://example.com/a");
    EXPECT_EQ(entry["text"], "Hello");
    EXPECT_EQ(entry["token_count"], 7);
    EXPECT_EQ(entry["dom_path"], "");
    // Comparing the dumped text fixes the key order too, and tells null from an empty string, list
    // or object.
    EXPECT_EQ(entry["metadata"].dump(),
              R"({"annotation":null,"symbolic_tags":[],"tensor":{},"resonance_id":null,"notes":""})");
    EXPECT_EQ(entry["user_agent"], "QuenorBrowser/1.0");

    EXPECT_EQ(log.create_entry("selection")["token_count"], 0);
    // The log is still open here, so both entries must have reached the list file as they were
    // made.
    EXPECT_EQ(on_disk().dump(), Json(log.entries).dump());
}

TEST_F(ActivityLog, fileHoldsIndentedListWithRawNonAscii) {
    LogManager log("anon", log_path());
    log.create_entry("selection", "", "caf\xC3\xA9");
    const std::string text = read_file(log_path());
    // A search with rfind from position 0 can match only at the start, so this tests how the file
    // begins, indentation included.
    EXPECT_EQ(text.rfind("[\n  {\n    \"user_id\": \"anon\",", 0), 0u) << text;
    EXPECT_NE(text.find("\"text\": \"caf\xC3\xA9\""), std::string::npos);
}

TEST_F(ActivityLog, fileUrlsAreMaskedInAnyCase) {
    LogManager log("anon", log_path());
    // The scheme alone decides, in upper, lower or mixed case and with or without slashes. A bare
    // path stays as it is, and so does a web address whose host merely begins with "file".
    const std::pair<std::string, std::string> cases[] = {
        {"file:///home/me/secret.pdf", "file://local"},
        {"FILE:///C:/Users/me/a.txt", "file://local"},
        {"File:relative", "file://local"},
        {"/home/me/secret.pdf", "/home/me/secret.pdf"},
        {"https://file.example/", "https://file.example/"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(log.create_entry("selection", in, "t")["url"], out) << in;
}

TEST_F(ActivityLog, longSelectionsAreCutByCodePoints) {
    LogManager log("anon", log_path());
    // Each letter here takes two bytes, so 20,000 of them are 40,000 bytes; a limit counted in
    // bytes would already cut this text.
    const std::string exact = repeat("\xC3\xA9", 20'000);
    EXPECT_EQ(log.create_entry("selection", "", exact)["text"], exact);

    const std::string over = repeat("\xC3\xA9", 20'001);
    const std::string stored = log.create_entry("selection", "", over)["text"];
    EXPECT_EQ(stored, exact + "\xE2\x80\xA6[truncated]");
    // 20,000 code points are kept, the ellipsis adds 1 and "[truncated]" adds 11, which makes
    // 20,012.
    EXPECT_EQ(utf8_length(stored), 20'012u);

    // Its full text no longer matches what was stored.
    testing::internal::CaptureStdout();
    log.delete_selection(over);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[LogManager] Warning: text not found in log for deletion:\n" + over + "\n");
    EXPECT_EQ(log.entries.size(), 2u);

    // In the form the log keeps, it is found, and only it.
    EXPECT_EQ(LogManager::logged_text(over), stored);
    EXPECT_EQ(LogManager::logged_text(exact), exact);
    log.delete_selection(LogManager::logged_text(over));
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0]["text"], exact);
}

TEST_F(ActivityLog, deleteDropsEveryTrimmedMatchOfSelectionsOnly) {
    LogManager log("anon", log_path());
    log.create_entry("selection", "", "shared");
    log.create_entry("navigate", "", "shared");
    log.create_entry("selection", "", "other");
    log.create_entry("selection", "", "  shared\n");

    // Both sides are trimmed before they are compared, so this takes out the first and the last
    // entry. The navigate entry has the same text but another action, and stays.
    log.delete_selection(" shared ");
    ASSERT_EQ(log.entries.size(), 2u);
    EXPECT_EQ(log.entries[0]["action"], "navigate");
    EXPECT_EQ(log.entries[1]["text"], "other");
    EXPECT_EQ(on_disk().size(), 2u);
}

TEST_F(ActivityLog, deleteOfUnknownTextWarnsAndLeavesFileAlone) {
    LogManager log("anon", log_path());
    log.create_entry("selection", "", "kept");
    const std::string before = read_file(log_path());
    // Sets the file's time back to the clock's epoch, so that even a rewrite with the same bytes
    // would show in the check below.
    std::filesystem::last_write_time(log_path(), std::filesystem::file_time_type{});

    testing::internal::CaptureStdout();
    log.delete_selection("absent");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[LogManager] Warning: text not found in log for deletion:\nabsent\n");
    EXPECT_EQ(read_file(log_path()), before);
    EXPECT_EQ(std::filesystem::last_write_time(log_path()), std::filesystem::file_time_type{});
}

TEST_F(ActivityLog, loadsPreviousRunThenClearEmptiesFile) {
    {
        // The inner scope closes the first manager before the second one reads the file.
        LogManager first("anon", log_path());
        first.create_entry("selection", "", "one");
        first.create_entry("selection", "", "two");
    }
    LogManager second("anon", log_path());
    ASSERT_EQ(second.entries.size(), 2u);
    EXPECT_EQ(second.entries[1]["text"], "two");
    second.clear();
    EXPECT_TRUE(second.entries.empty());
    EXPECT_EQ(read_file(log_path()), "[]");
}

TEST_F(ActivityLog, unreadableLogIsReportedAndIgnored) {
    // The second text is valid JSON but an object, not a list, and must be turned down in the same
    // way.
    for (const std::string content : {"{not json", "{\"a\": 1}"}) {
        write_file_atomic(log_path(), content);
        // Loading happens in the constructor, so the capture has to begin before it.
        testing::internal::CaptureStdout();
        LogManager log("anon", log_path());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind("Error loading existing log: ", 0), 0u) << out;
        EXPECT_TRUE(log.entries.empty());
        // The unreadable file is kept under a new name; the fresh log never replaces it.
        const std::size_t at = out.find("[Files] Unreadable file kept as: ");
        ASSERT_NE(at, std::string::npos) << out;
        // Everything after the marker is taken as the path, so this message must be the last thing
        // the constructor prints.
        const std::string kept =
            trim(out.substr(at + std::string("[Files] Unreadable file kept as: ").size()));
        EXPECT_EQ(kept.rfind(log_path() + ".unreadable-", 0), 0u) << kept;
        log.clear();
        EXPECT_EQ(read_file(log_path()), "[]");
        EXPECT_EQ(read_file(kept), content);
        std::filesystem::remove(kept);
    }
}

TEST_F(ActivityLog, userChangeAffectsOnlyLaterEntriesAndNotThePath) {
    LogManager log("anon", log_path());
    log.create_entry("selection", "", "before");
    log.user_id = "bob";
    log.create_entry("selection", "", "after");
    // The name is copied into an entry when the entry is made; a later change of user_id does not
    // reach back.
    EXPECT_EQ(log.entries[0]["user_id"], "anon");
    EXPECT_EQ(log.entries[1]["user_id"], "bob");
    EXPECT_EQ(log.log_path, log_path());
}

TEST_F(ActivityLog, defaultPathIsUnderHomeAndWriteFailureIsReported) {
    const QByteArray old_home = qgetenv("HOME");
    // The default path is worked out in the constructor, so HOME points at the temporary folder
    // only while that runs.
    qputenv("HOME", dir.path().toUtf8());
    LogManager log("carol");
    qputenv("HOME", old_home);
    const std::string expected =
        dir.path().toStdString() + "/AppData/Local/Quenor/carol/logs/session_log.json";
    EXPECT_EQ(log.log_path, expected);
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(expected).parent_path()));

    // A folder in the file's place makes every write fail; the list in memory stays authoritative.
    std::filesystem::create_directory(expected);
    testing::internal::CaptureStdout();
    log.create_entry("selection", "", "kept in memory");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Failed to write live JSON log: ", 0), 0u) << out;
    EXPECT_EQ(log.entries.size(), 1u);
}

namespace {

// A log large enough that changes go to the journal beside the list file.
class ActivityJournal : public ActivityLog {
  protected:
    // The number makes each text distinct, so deleting one leaves the others. big_text(3) is 9,012
    // bytes long: 12 for the words and 9,000 for the filler.
    static std::string big_text(int n) { return "selection " + std::to_string(n) + " " + repeat("x", 9'000); }
    std::string journal_path() const { return journal_path_of(log_path()); }
    bool journal_exists() const { return std::filesystem::exists(journal_path()); }

    // What a fresh start would read from the files as they are now, without touching them.
    std::vector<Json> read_back() const {
        // A manager started on the real files would fold their journal and so change what the test
        // is looking at; it gets copies instead. The journal's copy takes the name that belongs to
        // the copied list, or it would not be found.
        QTemporaryDir copy;
        const std::string path = copy.path().toStdString() + "/session_log.json";
        for (const auto& [from, to] : {std::pair{log_path(), path}, {journal_path(), journal_path_of(path)}})
            if (std::filesystem::exists(from))
                std::filesystem::copy_file(from, to);
        // The temporary manager is closed at the end of this statement, before copy removes its
        // folder.
        return LogManager("anon", path).entries;
    }

    static std::string sha1_hex(const std::string& bytes) {
        return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha1)
            .toHex()
            .toStdString();
    }
    // Only the fields that these tests look at; a loaded entry need not have every key that
    // create_entry writes.
    static Json entry(const std::string& text) {
        Json e = Json::object();
        e["user_id"] = "anon";
        e["action"] = "selection";
        e["text"] = text;
        return e;
    }
    static std::string list_file(const std::vector<Json>& entries) { return json::indented(Json(entries)); }
    static std::string line(const Json& record) { return record.dump() + "\n"; }
    // Ties a journal to the one list file it extends, by the SHA-1 of that file's exact bytes.
    static std::string header_for(const std::string& list_bytes) {
        return line({{"journal", "session_log journal"}, {"base", sha1_hex(list_bytes)}});
    }
    static std::string add(const Json& e) { return line({{"op", "add"}, {"entry", e}}); }
    static std::string del(const std::string& text) { return line({{"op", "delete"}, {"text", text}}); }
};

} // namespace

TEST_F(ActivityJournal, everyChangeReadsBackAsTheListAndTheListFileStaysAList) {
    // Held by pointer so that the test can close the log midway with reset().
    auto log = std::make_unique<LogManager>("anon", log_path());
    bool journal_used = false;
    const auto check = [&](const std::string& step) {
        // Remembers whether a journal was ever seen, as a fold may have removed it again by the
        // last step. Without this the test could pass with every change going straight to the list
        // file.
        journal_used = journal_used || journal_exists();
        EXPECT_EQ(Json(read_back()).dump(), Json(log->entries).dump()) << step;
        EXPECT_TRUE(on_disk().is_array()) << step;
    };
    for (int i = 0; i < 40; ++i) {
        log->create_entry(i % 5 == 4 ? "navigate" : "selection", "https://example.com/" + std::to_string(i),
                          big_text(i), "", i);
        check("add " + std::to_string(i));
    }
    // Every fifth entry, from index 4 on, is a navigate entry, which a deletion passes over. None
    // of these four indices is one of those, so each call takes out exactly one selection.
    for (const int i : {3, 17, 38, 0}) {
        log->delete_selection("  " + big_text(i) + "\n");
        check("delete " + std::to_string(i));
    }
    log->delete_selection("never added");
    check("delete of unknown text");
    // The journal holds one record to a line, so a line break inside a text has to be escaped, or
    // it would split its record in two.
    log->create_entry("selection", "", "caf\xC3\xA9 \xE2\x80\x94 \"quoted\"\n\ttabbed");
    check("non-ASCII and escapes");
    EXPECT_TRUE(journal_used);

    log->clear();
    EXPECT_EQ(read_file(log_path()), "[]");
    EXPECT_FALSE(journal_exists());
    check("clear");
    // A journal begun after the clear has to name the new list file as its base, not the one that
    // clear replaced.
    for (int i = 0; i < 20; ++i)
        log->create_entry("selection", "", big_text(100 + i));
    check("adds after clear");

    // Closing folds the journal: the list file alone then holds the whole list.
    const std::vector<Json> before_close = log->entries;
    log.reset();
    EXPECT_FALSE(journal_exists());
    EXPECT_EQ(on_disk().dump(), Json(before_close).dump());
    EXPECT_EQ(Json(LogManager("anon", log_path()).entries).dump(), Json(before_close).dump());
}

// Files as a crash leaves them, written by hand: the list file, and a journal whose last line
// may be torn, which may extend that list file or an older one (the fold had already renamed the
// new list into place when the process died).
TEST_F(ActivityJournal, filesLeftByACrashReadBackWithoutLossOrRepeat) {
    const std::vector<Json> old_list = {entry("one"), entry("two")};
    const std::vector<Json> folded = {entry("one"), entry("two"), entry("three")};
    const std::string old_bytes = list_file(old_list);
    struct Row {
        const char* what;
        std::string list;
        std::string journal;
        std::vector<std::string> expected;
    };
    // The fifth row sets the folded list beside a header made from the old one: the hashes differ
    // and the journal must be skipped, or "three" would appear twice. In the sixth the hash does
    // match, and the add and the delete are replayed and cancel out. A torn or unknown line drops
    // itself and all that follows, but what came before it still counts.
    const Row rows[] = {
        {"killed after the append, before any fold",
         old_bytes,
         header_for(old_bytes) + add(entry("three")),
         {"one", "two", "three"}},
        {"torn last line",
         old_bytes,
         header_for(old_bytes) + add(entry("three")) + add(entry("four")).substr(0, 25),
         {"one", "two", "three"}},
        {"torn header", old_bytes, header_for(old_bytes).substr(0, 10), {"one", "two"}},
        {"deletes and adds replayed in order",
         old_bytes,
         header_for(old_bytes) + add(entry("three")) + del(" one ") + add(entry("one")),
         {"two", "three", "one"}},
        {"killed after the fold renamed the list, before the journal went",
         list_file(folded),
         header_for(old_bytes) + add(entry("three")),
         {"one", "two", "three"}},
        {"a fold that wrote the same bytes again",
         old_bytes,
         header_for(old_bytes) + add(entry("three")) + del("three"),
         {"one", "two"}},
        {"a line that is not ours ends the replay",
         old_bytes,
         header_for(old_bytes) + add(entry("three")) + line({{"op", "rename"}}) + add(entry("four")),
         {"one", "two", "three"}},
    };
    for (const Row& row : rows) {
        write_file_atomic(log_path(), row.list);
        write_file_atomic(journal_path(), row.journal);
        std::vector<std::string> texts;
        {
            LogManager log("anon", log_path());
            // Taken before the new entry is made below, so these are the loaded texts alone.
            for (const Json& e : log.entries)
                texts.push_back(e["text"]);
            EXPECT_EQ(texts, row.expected) << row.what;
            // Loading folds what it read: the list file alone holds it, and later changes build
            // on it.
            EXPECT_FALSE(journal_exists()) << row.what;
            EXPECT_EQ(on_disk().dump(), Json(log.entries).dump()) << row.what;
            log.create_entry("selection", "", "after restart");
        }
        // Looked at only after the manager has closed, when the list file holds the last change
        // whichever way it was written.
        EXPECT_EQ(on_disk().back()["text"], "after restart") << row.what;
        EXPECT_EQ(on_disk().size(), row.expected.size() + 1) << row.what;
    }
}

TEST_F(ActivityJournal, journalBesideAnUnreadableListIsKeptAsideUnapplied) {
    write_file_atomic(log_path(), "{not json");
    // The header matches the bytes of the bad list, so a wrong hash cannot be the reason that the
    // journal is left unapplied.
    write_file_atomic(journal_path(), header_for("{not json") + add(entry("three")));
    testing::internal::CaptureStdout();
    LogManager log("anon", log_path());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(log.entries.empty());
    EXPECT_FALSE(journal_exists());
    EXPECT_NE(out.find("[Files] Unreadable file kept as: " + journal_path() + ".unreadable-"),
              std::string::npos)
        << out;
}

// Undoing a removal puts every dropped entry back where it stood: in a log small enough to be
// rewritten whole the file comes back byte for byte; in a journalled one the files read back
// as the list, and fold into the very bytes the list file held before.
TEST_F(ActivityJournal, restoredEntriesStandWhereTheyStood) {
    for (const std::size_t size : {std::size_t{20}, std::size_t{9'000}}) {
        SCOPED_TRACE(size);
        // The second size must start without the first one's files.
        std::filesystem::remove_all(std::filesystem::path(log_path()).parent_path());
        auto log = std::make_unique<LogManager>("anon", log_path());
        const auto text = [&](const char* name) { return std::string(name) + " " + repeat("y", size); };
        // The names take indices 0 to 5, the navigate entry 6 and the padded "b" 7. A removal of
        // "b" therefore concerns 1 and 7 and has to pass over 6.
        for (const char* name : {"a", "b", "c", "d", "e", "f"})
            log->create_entry("selection", "", text(name));
        log->create_entry("navigate", "", text("b"));
        log->create_entry("selection", "", "  " + text("b") + "\n"); // the same selection, trimmed
        // Folds whatever journal there is, so that the list file alone holds all eight entries and
        // its bytes can be compared later.
        log->compact();
        const std::string before = read_file(log_path());
        const std::vector<Json> entries_before = log->entries;

        // Asked for before the deletion, since afterwards neither the entries nor their places can
        // be found.
        const auto placed = log->selection_entries(text("b"));
        ASSERT_EQ(placed.size(), 2u);
        EXPECT_EQ(placed[0].at, 1u);
        EXPECT_EQ(placed[1].at, 7u);
        log->delete_selection(text("b"));
        // With both "b" entries gone, "e" stands at index 3, not 4. Its place is right only for
        // the list without them, so it must be restored before they are; in the other order index
        // 7 would lie past the end of the list.
        const auto placed_e = log->selection_entries(text("e"));
        log->delete_selection(text("e"));
        // Undone last first, as an undo stack does.
        log->restore(placed_e);
        log->restore(placed);
        EXPECT_EQ(Json(log->entries).dump(), Json(entries_before).dump());
        EXPECT_EQ(Json(read_back()).dump(), Json(entries_before).dump());
        if (size < 100) {
            EXPECT_FALSE(journal_exists());
            EXPECT_EQ(read_file(log_path()), before);
        } else {
            EXPECT_TRUE(journal_exists());
        }
        // Closing folds the deletions and restorations in the journal, and the result must equal
        // the earlier file byte for byte.
        log.reset();
        EXPECT_EQ(read_file(log_path()), before);
    }
}
