/*
 * Decides whether a job's estimated cost should hold it back, keeps the user's confirmation amount
 * in a small JSON file, and words the matching messages. Amounts are whole cents throughout, and
 * typed dollars are converted without floating point. Parsing, saving and loading all enforce the
 * same range, from zero to MAX_CONFIRM_ABOVE_CENTS, and zero turns the confirmation off.
 */
#include "wallet/cost_check.h"

#include "core/atomic_file.h"
#include "core/console.h"
#include "core/json_forms.h"
#include "core/text_util.h"
#include "wallet/money.h"
#include "wallet/wallet_rules.h"

#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace quenor::wallet {
namespace {

constexpr const char* CONFIRM_ABOVE_KEY = "confirm_above_cents";

std::string trim_blanks(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

// The stored value, or none when the text is not the object we write.
std::optional<long long> stored_value(const std::string& text) {
    const Json data = json::parse(text);
    if (!data.is_object())
        return std::nullopt;
    const auto it = data.find(CONFIRM_ABOVE_KEY);
    if (it == data.end())
        return std::nullopt;
    const auto cents = whole_figure(*it);
    if (!cents || *cents < 0 || *cents > MAX_CONFIRM_ABOVE_CENTS)
        return std::nullopt;
    return cents;
}

} // namespace

// The balance is tested first, so a job over both limits reports OverBalance: cost 500 with
// balance 400 and threshold 300. Both comparisons are strict, so with a balance of 500 the same
// job gets OverThreshold. An unknown balance skips the first test.
CostCheck check_job_cost(long long cost_cents, std::optional<long long> balance_cents,
                         long long confirm_above_cents) {
    if (balance_cents && cost_cents > *balance_cents)
        return CostCheck::OverBalance;
    if (confirm_above_cents > 0 && cost_cents > confirm_above_cents)
        return CostCheck::OverThreshold;
    return CostCheck::Send;
}

std::string cost_settings_path(const std::string& data_folder) {
    return (std::filesystem::path(data_folder) / COST_SETTINGS_FILE).string();
}

// A missing file quietly gives the default. One that is too large, malformed or out of range is
// logged and passed to set_aside_unreadable before the default is returned.
long long load_confirm_above(const std::string& data_folder) {
    const std::string path = cost_settings_path(data_folder);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return DEFAULT_CONFIRM_ABOVE_CENTS;
    std::optional<long long> value;
    try {
        // The size is checked before reading, so an oversized file is never loaded into memory.
        const auto size = std::filesystem::file_size(path);
        if (size > MAX_COST_SETTINGS_BYTES)
            throw std::runtime_error("larger than " + std::to_string(MAX_COST_SETTINGS_BYTES) + " bytes");
        value = stored_value(read_file(path));
        if (!value)
            throw std::runtime_error("no whole, non-negative " + std::string(CONFIRM_ABOVE_KEY));
    } catch (const std::exception& e) {
        console("[Cost] cannot read ", path, ": ", e.what());
        set_aside_unreadable(path);
        return DEFAULT_CONFIRM_ABOVE_CENTS;
    }
    return *value;
}

// Throws on an amount out of range before the file is touched, so the stored value stays as it
// was.
void save_confirm_above(const std::string& data_folder, long long cents) {
    if (cents < 0 || cents > MAX_CONFIRM_ABOVE_CENTS)
        throw std::runtime_error("amount out of range");
    Json data = Json::object();
    data[CONFIRM_ABOVE_KEY] = cents;
    write_file_atomic(cost_settings_path(data_folder), json::indented(data));
}

// Reads text such as "$1,234.5": whole becomes 1234, the single decimal becomes 50 cents, and the
// result is 123450. Anything malformed or above the maximum gives nullopt.
std::optional<long long> parse_dollars(const std::string& input) {
    std::string text = trim_blanks(input);
    if (!text.empty() && text.front() == '$')
        text = trim_blanks(text.substr(1));
    long long whole = 0;
    std::size_t at = 0;
    int digits = 0;
    int since_comma = -1; // digits after the last comma; -1: no comma seen
    for (; at < text.size() && text[at] != '.'; ++at) {
        const char c = text[at];
        if (c == ',') {
            // Groups of three, as the money texts write them.
            if (digits == 0 || (since_comma != -1 && since_comma != 3))
                return std::nullopt;
            since_comma = 0;
            continue;
        }
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        // Ten digits at most, leading zeros included, keep whole * 100 + 99 far inside long long.
        if (++digits > 10)
            return std::nullopt;
        whole = whole * 10 + (c - '0');
        if (since_comma != -1)
            ++since_comma;
    }
    // The last group has no comma after it to trigger the check in the loop, so "1,23" is refused
    // here.
    if (since_comma != -1 && since_comma != 3)
        return std::nullopt;
    long long fraction = 0;
    if (at < text.size()) {
        const std::string decimals = text.substr(at + 1);
        // "5." and ".5" are accepted as 500 and 50 cents, but a lone "." is not.
        if (decimals.size() > 2 || (decimals.empty() && digits == 0))
            return std::nullopt;
        for (const char c : decimals)
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return std::nullopt;
        // One decimal means tenths: "5" is 50 cents, while "05" is 5.
        fraction = decimals.empty() ? 0 : std::stoll(decimals) * (decimals.size() == 1 ? 10 : 1);
    } else if (digits == 0) {
        return std::nullopt;
    }
    const long long cents = whole * 100 + fraction;
    if (cents > MAX_CONFIRM_ABOVE_CENTS)
        return std::nullopt;
    return cents;
}

std::string over_balance_text(long long cost_cents, long long balance_cents) {
    return "This job is estimated to cost " + _money(cost_cents) + ", more than your balance of " +
           _money(balance_cents) + ".\n\nTop up your wallet, or cancel: nothing has been sent.";
}

std::string over_threshold_text(long long tokens, long long cost_cents, long long balance_cents,
                                long long confirm_above_cents) {
    return "This job has " + grouped_count(tokens) + " tokens and is estimated to cost " +
           _money(cost_cents) + ".\nYour balance: " + _money(balance_cents) + ".\n\nThat is more than " +
           _money(confirm_above_cents) + ", the amount above which you asked to confirm. Send it?";
}

std::string confirm_above_label(long long confirm_above_cents) {
    // Zero reads as off because check_job_cost skips the threshold then.
    if (confirm_above_cents <= 0)
        return "Confirm jobs over: off";
    return "Confirm jobs over " + _money(confirm_above_cents);
}

} // namespace quenor::wallet
