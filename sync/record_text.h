#pragma once
// A synced record's JSON text, held in memory or as a span of a file this machine wrote. A machine
// with a long history keeps only where each record is in memory and reads a record when it is
// used, the way the results store keeps its records.
#include "core/json_forms.h"

#include <cstdint>
#include <memory>
#include <string>

namespace quenor::sync {

// An open file of record texts. Held open, so that its spans stay readable after a newer file was
// renamed over its name.
class TextFile {
  public:
    // Takes fd over; it is closed with the object.
    explicit TextFile(int fd) : fd_(fd) {}
    ~TextFile();
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;

    int fd() const { return fd_; }
    // Throws std::runtime_error when the bytes cannot be read.
    std::string read(std::uint64_t begin, std::uint64_t end) const;

  private:
    int fd_;
};

class RecordText {
  public:
    RecordText() = default;
    explicit RecordText(std::string text) : memory_(std::make_shared<const std::string>(std::move(text))) {}
    RecordText(std::shared_ptr<const TextFile> file, std::uint64_t begin, std::uint64_t end)
        : file_(std::move(file)), begin_(begin), end_(end) {}

    std::string text() const {
        return file_ ? file_->read(begin_, end_) : memory_ ? *memory_ : std::string();
    }
    Json parsed() const { return json::parse(text()); }
    bool empty() const { return !file_ && (!memory_ || memory_->empty()); }
    // The file and span, when the text is in a file; nullptr otherwise.
    const TextFile* file() const { return file_.get(); }
    std::uint64_t begin() const { return begin_; }
    std::uint64_t end() const { return end_; }

  private:
    std::shared_ptr<const std::string> memory_;
    std::shared_ptr<const TextFile> file_;
    std::uint64_t begin_ = 0, end_ = 0;
};

} // namespace quenor::sync
