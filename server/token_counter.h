#pragma once
// Counts tokens with the application's own tokenizer and rules, so that a job's price rests on the
// router's count and not only on the figure the client sends.
#include <memory>
#include <mutex>
#include <string>

namespace quenor::annotations {
class EnglishTokenizer;
}

namespace quenor::server {

class TokenCounter {
  public:
    // Throws std::runtime_error naming the folder when its rules cannot be read.
    explicit TokenCounter(const std::string& rules_dir);
    ~TokenCounter();
    TokenCounter(const TokenCounter&) = delete;
    TokenCounter& operator=(const TokenCounter&) = delete;

    // Any thread: the tokenizer's chunk cache is not shared safely, so callers take turns.
    long long count(const std::string& utf8);

  private:
    std::mutex mutex_;
    std::unique_ptr<annotations::EnglishTokenizer> tokenizer_;
};

// The rules folder: explicit_dir when given; else resources/tokenizer beside the executable or up to
// three folders above it (the build tree, with the router and the test programs one or two levels
// down); else share/quenor/tokenizer, then share/quenor-router/tokenizer, beside an installed
// executable; else where the build installs it.
std::string find_tokenizer_dir(const std::string& explicit_dir);

} // namespace quenor::server
