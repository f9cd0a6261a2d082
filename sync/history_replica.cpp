/*
 * Keeps a machine's copy of a history on disk in three parts: a snapshot, a journal of changes
 * pulled since, and an outbox of local changes not yet seen in the pulled log. Loading folds them
 * in that order; the cursor is the seq of the last pulled change folded in. Pulled changes go into
 * the confirmed history, while local ones wait in the outbox and are laid over a copy of it for
 * display. A full fetch builds a second history in a side file, page by page between a begin and
 * an end call, and then swaps it in.
 */
#include "sync/history_replica.h"

#include "core/atomic_file.h"
#include "core/console.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace quenor::sync {

namespace {

// 1: one JSON document. 2: a line per record, the record's text as stored, then a line of the
// cursor and the change ids seen; a file without that last line was cut short.
constexpr int OLD_REPLICA_FORMAT = 1;
constexpr int REPLICA_FORMAT = 2;

} // namespace

HistoryReplica::HistoryReplica(std::string path) : path_(std::move(path)) {}

namespace {

// Pulled changes the journal may hold before they are folded into a new snapshot.
constexpr std::size_t JOURNAL_MAX_LINES = 2000;

// One malformed change rejects the whole list; what names the source in the message.
std::vector<Change> read_changes(const Json& list, const char* what) {
    std::vector<Change> out;
    for (const Json& item : list) {
        std::string why;
        auto change = change_from_json(item, &why);
        if (!change)
            throw std::runtime_error(std::string(what) + ": " + why);
        out.push_back(std::move(*change));
    }
    return out;
}

// Appends lines to path and flushes them to disk; the file's old lines stay as they were.
void append_lines(const std::string& path, const std::vector<std::string>& lines) {
    // The lines are joined first so that they go out through one write_range() call and one flush.
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    try {
        write_range(fd, text, 0, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!synced)
        throw std::runtime_error("cannot flush " + path);
}

// A record's line up to its text: its key, its sample count as first stored and its deletions in
// force, each ended by a tab (which JSON text never holds unescaped).
std::string record_head(const std::string& key, std::size_t total, const Json& deleted) {
    // For key "a", three samples and no deletions this is "a", 3 and {}, each followed by a tab:
    // nine bytes, with the record's text starting at the tenth.
    return Json(key).dump() + "\t" + std::to_string(total) + "\t" + deleted.dump() + "\t";
}

// This line begins with a brace while a record's line begins with the quote of its key;
// read_snapshot() tells the two apart by that first character.
std::string snapshot_end(const SyncedHistory& history, long long cursor) {
    return Json{{"format", REPLICA_FORMAT}, {"cursor", cursor}, {"seen", history.seen_ids()}}.dump() + "\n";
}

// Calls each(line, offset) for every complete line of fd from its start, without its line break;
// a last line without one was cut short and is left out.
template <typename Each> void for_each_line(int fd, Each each) {
    constexpr std::size_t BLOCK = 1 << 20;
    std::string buffer;
    std::uint64_t buffer_at = 0; // the file offset of buffer[0]
    std::uint64_t read_at = 0;
    for (;;) {
        // What is left in the buffer is the start of a line whose break has not been read yet; the
        // next block is read in behind it.
        const std::size_t had = buffer.size();
        buffer.resize(had + BLOCK);
        const ssize_t n = ::pread(fd, buffer.data() + had, BLOCK, static_cast<off_t>(read_at));
        if (n < 0 && errno == EINTR) {
            // An interrupted read brought no bytes, so the buffer goes back to its old length
            // before the retry.
            buffer.resize(had);
            continue;
        }
        if (n < 0)
            throw std::runtime_error(std::strerror(errno));
        buffer.resize(had + static_cast<std::size_t>(n));
        read_at += static_cast<std::uint64_t>(n);
        std::size_t start = 0;
        // The search starts at the new bytes because the part carried over holds no line break.
        for (std::size_t end = buffer.find('\n', had); end != std::string::npos;
             end = buffer.find('\n', end + 1)) {
            // The view points into the buffer, which is about to be trimmed, so it is good only
            // during the call; the offset is what a callee can keep.
            each(std::string_view(buffer).substr(start, end - start), buffer_at + start);
            start = end + 1;
        }
        // Drops the finished lines and moves buffer_at by the same amount, which keeps it the file
        // offset of the first byte left.
        buffer.erase(0, start);
        buffer_at += start;
        if (n == 0)
            return;
    }
}

} // namespace

// Starts from an empty state and rebuilds it from the files. The snapshot comes first because it
// sets the cursor by which journal lines are judged, and the outbox comes after the journal so
// that changes already folded can be dropped from it at the end.
void HistoryReplica::load() {
    overlay_.reset();
    cursor_ = 0;
    confirmed_ = SyncedHistory();
    outbox_.clear();
    journal_pending_.clear();
    journal_lines_ = 0;
    snapshot_stale_ = false;
    outbox_stale_ = false;
    next_.reset();
    next_file_.reset();
    std::error_code ec;
    // A history whose reading a crash cut short.
    std::filesystem::remove(next_path(), ec);
    try {
        if (std::filesystem::exists(path_, ec))
            read_snapshot();
    } catch (const std::exception& e) {
        console("[Sync] ", path_, " cannot be read (", e.what(), "); the whole history is fetched again");
        // The reading may have failed halfway, so whatever it had filled in is cleared again.
        // Cursor 0 stands for nothing pulled yet.
        cursor_ = 0;
        confirmed_ = SyncedHistory();
        outbox_.clear();
        set_aside_unreadable(path_);
        // The journal continues the snapshot that was set aside: it means nothing on its own.
        std::filesystem::remove(journal_path(), ec);
    }
    // The changes pulled since the snapshot; a last line cut short by a crash was never saved.
    if (std::filesystem::exists(journal_path(), ec)) {
        std::istringstream lines(read_file(journal_path()));
        for (std::string line; std::getline(lines, line);) {
            std::string why;
            // Parsing without exceptions turns a broken line into a discarded value, which
            // change_from_json() refuses as not an object.
            auto change = change_from_json(Json::parse(line, nullptr, false), &why);
            if (!change)
                break;
            ++journal_lines_;
            // A crash between writing a snapshot and removing the journal leaves lines that the
            // snapshot already contains; their seq is not above the cursor, so they are passed
            // over.
            if (change->seq <= cursor_)
                continue;
            cursor_ = change->seq;
            confirmed_.apply(*change);
        }
    }
    if (std::filesystem::exists(outbox_path(), ec)) {
        try {
            outbox_ = read_changes(Json::parse(read_file(outbox_path())).at("outbox"), "outbox");
        } catch (const std::exception& e) {
            // Changes of this machine would be lost in silence: keep the file for the user.
            console("[Sync] ", outbox_path(), " cannot be read (", e.what(), ")");
            set_aside_unreadable(outbox_path());
        }
    }
    drop_logged();
}

void HistoryReplica::read_snapshot() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(std::strerror(errno));
    // The open file is shared by the texts of the records read from it, which are fetched from
    // there when needed.
    const auto file = std::make_shared<const TextFile>(fd);
    bool ended = false;
    for_each_line(fd, [&](std::string_view line, std::uint64_t at) {
        if (ended)
            throw std::runtime_error("lines after the end");
        if (!line.empty() && line.front() == '{') {
            const Json state = json::parse(line);
            const int format = state.is_object() ? state.value("format", 0) : 0;
            if (format != REPLICA_FORMAT && format != OLD_REPLICA_FORMAT)
                throw std::runtime_error("not a replica of this version");
            // In the old format this single document holds the records too. The ids seen and the
            // cursor are read alike from both formats.
            if (format == OLD_REPLICA_FORMAT)
                for (const auto& [key, record_state] : state.at("records").items())
                    confirmed_.put_record_state(key, record_state);
            for (const Json& id : state.at("seen"))
                confirmed_.remember(id.get<std::string>());
            cursor_ = state.at("cursor").get<long long>();
            // A snapshot written before the outbox had a file of its own carries it.
            if (state.contains("outbox"))
                outbox_ = read_changes(state.at("outbox"), "outbox");
            ended = true;
            return;
        }
        // The first three tabs are the separators, since a tab inside a JSON string is escaped.
        // With tabs at 3, 5 and 8 the fields are bytes 0 to 2, byte 4 and bytes 6 to 7, and the
        // text starts at byte 9.
        std::size_t tabs[3];
        std::size_t from = 0;
        for (std::size_t& tab : tabs) {
            tab = line.find('\t', from);
            if (tab == std::string_view::npos)
                throw std::runtime_error("a record line is cut short");
            from = tab + 1;
        }
        const std::string key = json::parse(line.substr(0, tabs[0])).get<std::string>();
        const auto total = json::parse(line.substr(tabs[0] + 1, tabs[1] - tabs[0] - 1)).get<std::size_t>();
        const Json deleted = json::parse(line.substr(tabs[1] + 1, tabs[2] - tabs[1] - 1));
        // The record is kept as a range of file offsets and is not parsed here, so loading does
        // not build the JSON of every record.
        confirmed_.put_record(key, RecordText(file, at + tabs[2] + 1, at + line.size()), total, deleted);
    });
    if (!ended)
        throw std::runtime_error("the file was cut short");
}

void HistoryReplica::write_snapshot() {
    // Records already in a file are copied from it by the kernel; only the others pass through here.
    std::string own;
    // A part without a file is a range of own. It is held as an offset, not a view, because own
    // still grows and may move in memory; views are made once it is complete.
    struct Part {
        const TextFile* file;
        std::uint64_t begin, length;
    };
    std::vector<Part> parts;
    const auto add_own = [&](const std::string& text) {
        // Text that directly follows the last part of own extends it, so one record's line break
        // and the next record's head make a single piece.
        if (!parts.empty() && !parts.back().file && parts.back().begin + parts.back().length == own.size())
            parts.back().length += text.size();
        else
            parts.push_back({nullptr, own.size(), text.size()});
        own += text;
    };
    const std::vector<std::string> keys = confirmed_.keys();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    spans.reserve(keys.size());
    std::uint64_t size = 0;
    for (const std::string& key : keys) {
        const RecordText& text = *confirmed_.first_text(key);
        const std::string head = record_head(key, confirmed_.first_total(key), confirmed_.deletions(key));
        add_own(head);
        size += head.size();
        const std::uint64_t begin = size;
        if (text.file()) {
            parts.push_back({text.file(), text.begin(), text.end() - text.begin()});
            size += text.end() - text.begin();
        } else {
            const std::string bytes = text.text();
            add_own(bytes);
            size += bytes.size();
        }
        // Offsets in the new file, kept for pointing the records at it afterwards. A head of 9
        // bytes and a text of 20 give 9 to 29, and after the line break the next line starts at
        // 30.
        spans.emplace_back(begin, size);
        add_own("\n");
        ++size;
    }
    add_own(snapshot_end(confirmed_, cursor_));
    std::vector<FilePiece> pieces;
    pieces.reserve(parts.size());
    for (const Part& part : parts)
        pieces.push_back(part.file ? FilePiece{{}, part.file->fd(), part.begin, part.length}
                                   : FilePiece{std::string_view(own).substr(part.begin, part.length)});
    // The snapshot must be in place before the journal is removed: the other way round, a crash in
    // between would lose the changes pulled since the old snapshot.
    write_file_atomic_pieces(path_, pieces);
    read_from_snapshot(keys, spans);
    std::error_code ec;
    std::filesystem::remove(journal_path(), ec);
    // Pending changes were folded into the confirmed history when they were pulled, so the
    // snapshot holds them and they need no journal line.
    journal_pending_.clear();
    journal_lines_ = 0;
    snapshot_stale_ = false;
}

void HistoryReplica::read_from_snapshot(const std::vector<std::string>& keys,
                                        const std::vector<std::pair<std::uint64_t, std::uint64_t>>& spans) {
    // Without the new file open, the records stay readable where they were.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    const auto file = std::make_shared<const TextFile>(fd);
    // Keys and spans are matched by index, so both must be in the same order and describe the file
    // now at path_.
    for (std::size_t i = 0; i < keys.size(); ++i)
        confirmed_.retext(keys[i], RecordText(file, spans[i].first, spans[i].second));
}

void HistoryReplica::save() {
    // The outbox is written first. If a crash keeps the journal from following, the cursor on disk
    // stays behind, and a logged change that has just left the outbox is still ahead of it in the
    // router's log.
    if (outbox_stale_) {
        Json outbox = Json::array();
        for (const Change& c : outbox_)
            outbox.push_back(change_to_json(c));
        write_file_atomic(outbox_path(), Json{{"outbox", std::move(outbox)}}.dump());
        outbox_stale_ = false;
    }
    // With 1990 lines in the journal and 11 pending, the sum of 2001 passes the limit and a
    // snapshot replaces both.
    if (snapshot_stale_ || journal_lines_ + journal_pending_.size() > JOURNAL_MAX_LINES) {
        write_snapshot();
        return;
    }
    if (journal_pending_.empty())
        return;
    // The pending lines are cleared only after this returns, so a failed write leaves them for the
    // next save.
    append_lines(journal_path(), journal_pending_);
    journal_lines_ += journal_pending_.size();
    journal_pending_.clear();
}

// With nothing in the outbox the confirmed history is shown itself, without a copy. Otherwise the
// overlay is built on first use and kept until an answer or a pull resets it. Each change is
// applied as a copy, because apply() rewrites the key of an add that had to move and the outbox
// must keep the key asked for.
const SyncedHistory& HistoryReplica::shown() const {
    if (outbox_.empty())
        return confirmed_;
    if (!overlay_) {
        overlay_ = confirmed_;
        for (Change c : outbox_)
            overlay_->apply(c);
    }
    return *overlay_;
}

Effect HistoryReplica::record_local(Change change) {
    change.seq = 0;
    // This must come before the change joins the outbox: an overlay built afterwards would already
    // contain it, and applying it again would report no effect because its id was seen.
    shown(); // the overlay as it stood before this change
    if (!overlay_)
        overlay_ = confirmed_;
    // The copy takes any new key; the outbox keeps the change as it was asked for.
    Change applied = change;
    const Effect effect = overlay_->apply(applied);
    outbox_.push_back(std::move(change));
    outbox_stale_ = true;
    return effect;
}

std::vector<Change> HistoryReplica::to_push(std::size_t n) const {
    std::vector<Change> out;
    for (const Change& c : outbox_) {
        if (out.size() >= n)
            break;
        // Answered changes have a seq and are not pushed again, though they stay in the outbox
        // until the pulled log reaches them.
        if (c.seq == 0)
            out.push_back(c);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>>
HistoryReplica::acknowledge(const std::vector<PushAnswer>& answers) {
    std::vector<std::pair<std::string, std::string>> moved;
    overlay_.reset();
    outbox_stale_ = true;
    for (const PushAnswer& answer : answers) {
        for (std::size_t i = 0; i < outbox_.size(); ++i) {
            Change& c = outbox_[i];
            if (c.id != answer.id)
                continue;
            // The change is not folded into the confirmed history here; it stays in the outbox,
            // and so in the overlay, until a pull brings it.
            c.seq = answer.seq;
            if (c.kind == ChangeKind::Add && !answer.key.empty() && answer.key != c.key) {
                // Copied because the loop starts at the add itself and overwrites c.key in its
                // first step. Later outbox entries under the old key follow; earlier ones keep it.
                const std::string old_key = c.key;
                for (std::size_t later = i; later < outbox_.size(); ++later)
                    if (outbox_[later].key == old_key)
                        outbox_[later].key = answer.key;
                moved.emplace_back(old_key, answer.key);
            }
            break;
        }
    }
    return moved;
}

// A change the folded log holds leaves the outbox: answered with a seq the cursor has passed, or
// folded already although its answer was lost.
void HistoryReplica::drop_logged() {
    const std::size_t before = outbox_.size();
    outbox_.erase(std::remove_if(outbox_.begin(), outbox_.end(),
                                 [this](const Change& c) {
                                     // With the cursor at 40, a change answered with seq 38 goes,
                                     // and one with seq 43 stays. One still at seq 0 goes only if
                                     // its id is known to the confirmed history.
                                     return (c.seq != 0 && c.seq <= cursor_) || confirmed_.knows(c.id);
                                 }),
                  outbox_.end());
    if (outbox_.size() != before)
        outbox_stale_ = true;
}

// Reports in one of two ways. With an empty outbox the shown history is the confirmed one, so the
// effects can be followed one by one. With local changes waiting on top, a confirmed effect need
// not match what is shown, so the keys touched are named for replacement instead.
PullOutcome HistoryReplica::take_pulled(std::vector<Change> pulled) {
    PullOutcome outcome;
    overlay_.reset();
    const bool waiting = !outbox_.empty();
    // Collected before drop_logged() can remove entries, so records touched by a local change that
    // this pull confirms are named too.
    for (const Change& c : outbox_)
        outcome.replace.insert(c.key);
    for (Change& c : pulled) {
        if (c.seq <= cursor_)
            continue;
        cursor_ = c.seq;
        // Written down before apply(), which may put a new key into the change: the journal keeps
        // it as pulled, and replaying it on load makes the same move again.
        journal_pending_.push_back(change_to_json(c).dump());
        const Effect effect = confirmed_.apply(c);
        // After apply() the key is the one the record is stored under, even for a moved add.
        if (waiting)
            outcome.replace.insert(c.key);
        else if (effect.kind != Effect::Kind::None)
            outcome.effects.push_back(effect);
    }
    drop_logged();
    if (!waiting)
        outcome.replace.clear();
    return outcome;
}

// Opens an empty side file and an empty history for it. The confirmed history and its files are
// left alone until end_records(), so a fetch that breaks off costs nothing already held.
void HistoryReplica::begin_records() {
    next_.reset();
    next_size_ = 0;
    const int fd = ::open(next_path().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot write " + next_path() + ": " + std::strerror(errno));
    next_file_ = std::make_shared<const TextFile>(fd);
    next_.emplace();
}

void HistoryReplica::take_records_page(const Json& records) {
    if (!next_)
        throw std::logic_error("records taken before begin_records");
    std::string text;
    struct Placed {
        std::string key;
        std::uint64_t begin, end;
        std::size_t total;
        // Points into the page or at the static empty object, both of which outlive the loop
        // below.
        const Json* deleted;
    };
    std::vector<Placed> placed;
    static const Json NO_DELETIONS = Json::object();
    for (const Json& item : records) {
        std::string key = item.at("key").get<std::string>();
        const Json& state = item.at("state");
        if (!state.is_object() || !state.contains("record"))
            continue;
        const Json& record = state["record"];
        const std::size_t total = sample_total(record);
        const auto deleted = state.find("deleted");
        const Json& deletions = deleted != state.end() ? *deleted : NO_DELETIONS;
        text += record_head(key, total, deletions);
        // Offsets count from the start of the side file, so the bytes written by earlier pages are
        // added to the position within this page.
        const std::uint64_t begin = next_size_ + text.size();
        text += record.dump();
        placed.push_back({std::move(key), begin, next_size_ + text.size(), total, &deletions});
        text += "\n";
    }
    // The bytes are written before any record refers to them, and the size moves on only
    // afterwards, so a failed write leaves the new history and its size as they were.
    write_range(next_file_->fd(), text, next_size_, next_path());
    next_size_ += text.size();
    for (const Placed& p : placed)
        next_->put_record(p.key, RecordText(next_file_, p.begin, p.end), p.total, *p.deleted);
}

PullOutcome HistoryReplica::end_records(long long last_seq) {
    if (!next_)
        throw std::logic_error("records ended before begin_records");
    // The records read are copied by the kernel into the replica's file, with the line that makes
    // it whole, in one atomic write.
    const std::string end = snapshot_end(*next_, last_seq);
    // If this throws, the confirmed history in memory is still the old one, as the swap comes
    // after it.
    write_file_atomic_pieces(path_, {FilePiece{{}, next_file_->fd(), 0, next_size_}, FilePiece{end}});
    PullOutcome outcome;
    overlay_.reset();
    // The old keys are named as well as the new ones, so that a record missing from the fetched
    // history is replaced by nothing.
    for (const std::string& key : confirmed_.keys())
        outcome.replace.insert(key);
    confirmed_ = std::move(*next_);
    next_.reset();
    std::vector<std::string> keys = confirmed_.keys();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    spans.reserve(keys.size());
    for (const std::string& key : keys) {
        const RecordText& text = *confirmed_.first_text(key);
        // The side file was copied from its first byte, so a text's offsets there are its offsets
        // in the snapshot too.
        spans.emplace_back(text.begin(), text.end());
        outcome.replace.insert(key);
    }
    read_from_snapshot(keys, spans);
    // Let go only after the records were pointed at the snapshot; if that could not be opened,
    // their texts still refer to this file.
    next_file_.reset();
    std::error_code ec;
    std::filesystem::remove(next_path(), ec);
    std::filesystem::remove(journal_path(), ec);
    journal_pending_.clear();
    journal_lines_ = 0;
    snapshot_stale_ = false;
    cursor_ = last_seq;
    // Local changes still lie over the new history, so their records are named before the logged
    // ones are dropped.
    for (const Change& c : outbox_)
        outcome.replace.insert(c.key);
    drop_logged();
    return outcome;
}

// The whole history as a single page, for a caller that already holds every state in memory.
PullOutcome HistoryReplica::take_records(const std::vector<std::pair<std::string, Json>>& states,
                                         long long last_seq) {
    Json page = Json::array();
    for (const auto& [key, state] : states)
        page.push_back(Json{{"key", key}, {"state", state}});
    begin_records();
    take_records_page(page);
    return end_records(last_seq);
}

} // namespace quenor::sync
