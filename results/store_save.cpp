// Saving: the file text laid out as pieces, so that records nobody changed are copied from the
// file they came from instead of being written afresh.
#include "results/results_store.h"

#include "core/atomic_file.h"
#include "results/store_internals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quenor {

// A record's own indented text sits one level deep in the file: every line break gains one indent.
std::string nested_text(const Json& record) {
    const std::string text = json::indented(record);
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n')
            continue;
        // Copies through the line break and then indents what follows. The first line gets no
        // indent, since it stands behind the record's name.
        out.append(text, run, i + 1 - run);
        out.append(STORE_INDENT, ' ');
        run = i + 1;
    }
    // The rest after the last line break; for a record on a single line, run is still 0 and this
    // copies all of it.
    out.append(text, run, std::string::npos);
    return out;
}

// Plans the file text without building it. Each piece names a byte range in one of three places:
// text made here (own), the spool, or the source the store was read from. out.size runs along as
// the position in the finished text, and spans[i] is where record i's value begins and ends there,
// without its separator and name. save() later turns these spans into the records' new offsets, so
// there must be one for each record, in order.
ResultsStore::Layout ResultsStore::layout() const {
    Layout out;
    if (records_.empty()) {
        out.own = "{}";
        out.pieces.push_back({Layout::Piece::Own, 0, 2});
        out.size = 2;
        return out;
    }
    const bool from_file = source_ && source_->fd >= 0;
    // Stays 0 without a source, or when the open file's size can't be read, so a record that
    // claims bytes from it is refused below.
    std::uint64_t limit = 0;
    if (from_file) {
        source_->check_unchanged();
        limit = file_size();
    } else if (source_) {
        limit = source_->memory.size();
    }
    // Adds text made here. It lengthens the last piece when that one is also own text and ends
    // where this begins: "{" followed by a head of 8 bytes gives one piece of 9 bytes at offset 0,
    // not two.
    const auto own = [&](std::string_view text) {
        if (!out.pieces.empty() && out.pieces.back().from == Layout::Piece::Own &&
            out.pieces.back().offset + out.pieces.back().length == out.own.size())
            out.pieces.back().length += text.size();
        else
            out.pieces.push_back({Layout::Piece::Own, out.own.size(), text.size()});
        out.own.append(text);
        out.size += text.size();
    };
    own("{");
    out.spans.reserve(records_.size());
    // True only while the last piece is a source range that ends with the previous record, which
    // is what allows it to be lengthened.
    bool previous_copied = false;
    std::string head;
    for (std::size_t i = 0; i < records_.size(); ++i) {
        const Record& r = records_[i];
        head.assign(i ? ",\n  " : "\n  ");
        head.append(json::indented(Json(r.key)));
        head.append(": ");
        if (!r.changed && r.spooled) {
            own(head);
            out.pieces.push_back({Layout::Piece::Spool, r.begin, r.end - r.begin});
            // own(head) has already moved out.size past the name, so it is now the start of the
            // value; the span must be taken before the size grows again.
            out.spans.emplace_back(out.size, out.size + (r.end - r.begin));
            out.size += r.end - r.begin;
            previous_copied = false;
        } else if (!r.changed) {
            // Checked before any subtraction: with begin past end, the unsigned length would wrap
            // to a huge number.
            if (r.end > limit || r.begin > r.end)
                throw std::runtime_error("the results store file was changed by another program");
            // In our form the bytes between two neighbouring records are exactly the second one's
            // separator and name, so a run of records kept in file order is one range of the file.
            if (previous_copied && r.begin == records_[i - 1].end + head.size()) {
                // Example: the last piece covers 10 to 50, the head has 9 bytes and this record
                // lies at 59 to 80. The piece grows by 9 + 21 to cover 10 to 80. Only the head is
                // added to the size here; the value is added below, after its span is taken.
                out.pieces.back().length += head.size() + (r.end - r.begin);
                out.size += head.size();
            } else {
                // The gap in the source is not exactly this head, as after a removed or rewritten
                // neighbour, so the head is made afresh and a new range begins.
                own(head);
                out.pieces.push_back({Layout::Piece::Source, r.begin, r.end - r.begin});
            }
            out.spans.emplace_back(out.size, out.size + (r.end - r.begin));
            out.size += r.end - r.begin;
            previous_copied = true;
        } else {
            own(head);
            const std::string nested = nested_text(*r.parsed);
            out.spans.emplace_back(out.size, out.size + nested.size());
            own(nested);
            previous_copied = false;
        }
    }
    own("\n}");
    return out;
}

std::string ResultsStore::write_text(std::vector<std::pair<std::uint64_t, std::uint64_t>>* spans) const {
    // Kept in a local for the whole loop, because the own pieces are offsets into its text.
    Layout layout = this->layout();
    std::string out;
    out.reserve(layout.size);
    for (const Layout::Piece& piece : layout.pieces) {
        if (piece.from == Layout::Piece::Own)
            out.append(layout.own, piece.offset, piece.length);
        else if (piece.from == Layout::Piece::Spool)
            out.append(spool_->read(piece.offset, piece.offset + piece.length));
        else if (source_->fd >= 0)
            out.append(source_->read(piece.offset, piece.offset + piece.length));
        else
            out.append(source_->memory, piece.offset, piece.length);
    }
    if (spans)
        *spans = std::move(layout.spans);
    return out;
}

std::uint64_t ResultsStore::file_size() const {
    struct stat st {};
    if (!source_ || source_->fd < 0 || ::fstat(source_->fd, &st) != 0)
        return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

std::string ResultsStore::indented() const {
    settle();
    return write_text(nullptr);
}

ResultsStore::Saved ResultsStore::save(const std::string& path) {
    settle();
    std::error_code ec;
    // An empty store creates no file, but it does overwrite an existing one with "{}". If the
    // existence check itself fails, the file counts as absent.
    if (records_.empty() && !std::filesystem::exists(path, ec))
        return Saved::SkippedEmpty;
    // The pieces below hold views into layout.own and the source's memory, so both must live until
    // the write is over.
    Layout layout = this->layout();
    std::vector<FilePiece> pieces;
    pieces.reserve(layout.pieces.size());
    for (const Layout::Piece& piece : layout.pieces) {
        if (piece.from == Layout::Piece::Own)
            pieces.push_back({std::string_view(layout.own).substr(piece.offset, piece.length)});
        else if (piece.from == Layout::Piece::Spool)
            pieces.push_back({{}, spool_->fd, piece.offset, piece.length});
        else if (source_->fd >= 0)
            pieces.push_back({{}, source_->fd, piece.offset, piece.length});
        else
            pieces.push_back({std::string_view(source_->memory).substr(piece.offset, piece.length)});
    }
    // The records' offsets and flags change only after this returns; if it throws, they still
    // describe the old source and spool.
    write_file_atomic_pieces(path, pieces);

    // What was written is ours by construction: later saves copy from it. The new file is read
    // through its own descriptor, so a store renamed over it later does not change what we hold.
    auto source = std::make_shared<Source>();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // The spans fit only a file of exactly the planned length. Otherwise the text is kept in
    // memory, where the same spans hold.
    if (fd >= 0 && ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == layout.size) {
        source->fd = fd;
        source->indexed = st;
    } else {
        if (fd >= 0)
            ::close(fd);
        // Must run before the loop below and before source_ is replaced: it lays the text out
        // again from the old offsets, flags, source and spool.
        source->memory = write_text(nullptr);
    }
    for (std::size_t i = 0; i < records_.size(); ++i) {
        Record& r = records_[i];
        // The length of the record's one-line form can differ only if the record changed, so the
        // others keep theirs. The flag must be read before it is cleared.
        if (r.changed)
            r.figure = json::plain_line(*r.parsed).size();
        r.changed = false;
        r.spooled = false;
        r.begin = layout.spans[i].first;
        r.end = layout.spans[i].second;
    }
    // From here each record is a range of the new source and none points into the spool, which can
    // therefore go.
    source_ = std::move(source);
    spool_.reset();
    return Saved::Written;
}

} // namespace quenor
