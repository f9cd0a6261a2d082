#pragma once
// The check a job's estimated cost passes before it is sent: against the balance the window
// shows, and against the amount above which the user asked to be asked. Plain data and the
// setting's file; no widgets, no network. Money is whole cents.
#include <optional>
#include <string>

namespace quenor::wallet {

// A new user is asked before a job that would take their whole starting credit.
inline constexpr long long DEFAULT_CONFIRM_ABOVE_CENTS = 500;
inline constexpr const char* COST_SETTINGS_FILE = "cost_confirmation.json";
// The file holds one small object; anything larger is not ours.
inline constexpr std::size_t MAX_COST_SETTINGS_BYTES = 4096;
// $99,999,999.99: far above any wallet, and safe from overflow in every sum made with it.
inline constexpr long long MAX_CONFIRM_ABOVE_CENTS = 9'999'999'999LL;

enum class CostCheck {
    Send,          // nothing to ask
    OverBalance,   // the estimate exceeds the balance: top up or cancel, nothing is sent
    OverThreshold, // the estimate exceeds the user's amount: ask to confirm
};

// balance_cents: none while the router has not reported a balance yet; the router then decides,
// as it does for every job. confirm_above_cents 0 turns the confirmation off.
CostCheck check_job_cost(long long cost_cents, std::optional<long long> balance_cents,
                         long long confirm_above_cents);

// The setting in the user's data folder: DEFAULT_CONFIRM_ABOVE_CENTS when there is none; a file
// that cannot be read as ours is moved aside (never overwritten) and the default holds.
long long load_confirm_above(const std::string& data_folder);
// Written atomically; throws std::runtime_error when it cannot be, leaving the old file whole.
void save_confirm_above(const std::string& data_folder, long long cents);
std::string cost_settings_path(const std::string& data_folder);

// An amount as a user types it: "5", "5.5", "$5.00", "1,250.75", blanks around; none for anything
// else (negative, more than two decimals, above MAX_CONFIRM_ABOVE_CENTS).
std::optional<long long> parse_dollars(const std::string& text);

// The dialogs' texts (plain; the dialogs show them as plain text).
std::string over_balance_text(long long cost_cents, long long balance_cents);
std::string over_threshold_text(long long tokens, long long cost_cents, long long balance_cents,
                                long long confirm_above_cents);
// The settings button: "Confirm jobs over $5.00", or "Confirm jobs over: off" for 0.
std::string confirm_above_label(long long confirm_above_cents);

} // namespace quenor::wallet
