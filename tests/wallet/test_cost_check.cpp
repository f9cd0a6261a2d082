/*
 * Checks the rules around confirming a job's cost: the decision drawn from cost, balance and
 * threshold, the reading of typed dollar amounts, the stored threshold, and the wording shown to
 * the user. Amounts are whole cents throughout, so 1234 is shown as $12.34. The two storage tests
 * go through real files, and each works in temporary folders of its own, so no setting carries
 * over from one test to another.
 */
#include "core/atomic_file.h"
#include "wallet/cost_check.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>

using namespace quenor;
using namespace quenor::wallet;

TEST(CostCheck, decisionAgainstBalanceAndThreshold) {
    const struct {
        long long cost;
        std::optional<long long> balance;
        long long threshold;
        CostCheck expected;
    } cases[] = {
        {100, 1000, 500, CostCheck::Send},
        {500, 1000, 500, CostCheck::Send}, // at the threshold: not above it
        {501, 1000, 500, CostCheck::OverThreshold},
        {501, 1000, 0, CostCheck::Send},           // 0 turns the confirmation off
        {1001, 1000, 500, CostCheck::OverBalance}, // the balance wins over the threshold
        {1001, 1000, 0, CostCheck::OverBalance},   // and is checked with the confirmation off
        {1000, 1000, 0, CostCheck::Send},
        {1, 0, 500, CostCheck::OverBalance},
        {0, 0, 500, CostCheck::Send},
        {900, std::nullopt, 500, CostCheck::OverThreshold}, // balance not reported yet
        {900, std::nullopt, 0, CostCheck::Send},
    };
    // In a failure message a balance of -1 stands for one that was not reported.
    for (const auto& c : cases)
        EXPECT_EQ(check_job_cost(c.cost, c.balance, c.threshold), c.expected)
            << c.cost << " " << c.balance.value_or(-1) << " " << c.threshold;
}

// Text becomes exact cents or nothing: "5.5" gives 550 and ".5" gives 50, while a third decimal is
// refused rather than rounded. Commas must mark groups of three digits, so "1,250.75" passes and
// "1,25" does not. "0" is a real amount and must stay distinct from nullopt.
TEST(CostCheck, dollarsAsTyped) {
    const struct {
        const char* text;
        std::optional<long long> cents;
    } cases[] = {
        {"5", 500},
        {"5.00", 500},
        {" $5.5 ", 550},
        {"$ 12.34", 1234},
        {"0", 0},
        {"0.07", 7},
        {".5", 50},
        {"5.", 500},
        {"1,250.75", 125075},
        {"99,999,999.99", MAX_CONFIRM_ABOVE_CENTS},
        {"100,000,000", std::nullopt},
        {"-5", std::nullopt},
        {"5.001", std::nullopt},
        {"", std::nullopt},
        {"$", std::nullopt},
        {".", std::nullopt},
        {"abc", std::nullopt},
        {"1,25", std::nullopt},
        {",125", std::nullopt},
        {"12,3456", std::nullopt},
        {"5e3", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_dollars(c.text), c.cents) << c.text;
}

TEST(CostCheck, settingIsKeptInTheDataFolder) {
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString();
    // Nothing has been saved yet, so a missing file has to yield the default.
    EXPECT_EQ(load_confirm_above(folder), DEFAULT_CONFIRM_ABOVE_CENTS);
    // 0 switches the confirmation off, so it must read back as 0 and not be taken for a missing
    // setting.
    save_confirm_above(folder, 0);
    EXPECT_EQ(load_confirm_above(folder), 0);
    save_confirm_above(folder, 1234);
    EXPECT_EQ(load_confirm_above(folder), 1234);
    EXPECT_THROW(save_confirm_above(folder, -1), std::runtime_error);
    EXPECT_EQ(load_confirm_above(folder), 1234) << "a refused amount leaves the file as it was";
}

TEST(CostCheck, unreadableSettingIsMovedAsideAndTheDefaultHolds) {
    // One byte past the limit, the smallest size that is too large.
    const std::string huge(MAX_COST_SETTINGS_BYTES + 1, ' ');
    for (const std::string& text :
         {std::string("not json"), std::string("[500]"), std::string(R"({"confirm_above_cents":-3})"),
          std::string(R"({"confirm_above_cents":"500"})"), huge}) {
        QTemporaryDir dir;
        const std::string folder = dir.path().toStdString();
        write_file_atomic(cost_settings_path(folder), text);
        EXPECT_EQ(load_confirm_above(folder), DEFAULT_CONFIRM_ABOVE_CENTS) << text.substr(0, 40);
        EXPECT_FALSE(std::filesystem::exists(cost_settings_path(folder)));
        // Exactly one file may be set aside, and it must still hold the original bytes, so the
        // unreadable content can be recovered.
        const QStringList aside = QDir(dir.path()).entryList({QStringLiteral("*.unreadable-*")}, QDir::Files);
        ASSERT_EQ(aside.size(), 1);
        EXPECT_EQ(read_file(dir.filePath(aside.front()).toStdString()), text);
    }
}

TEST(CostCheck, textsCarryTheFigures) {
    EXPECT_EQ(over_balance_text(1234, 99),
              "This job is estimated to cost $12.34, more than your balance of $0.99.\n\n"
              "Top up your wallet, or cancel: nothing has been sent.");
    // Each figure is different, so two swapped arguments would show up as a missing part.
    const std::string asked = over_threshold_text(1234567, 61729, 100000, 500);
    for (const char* part : {"1,234,567 tokens", "$617.29", "$1,000.00", "$5.00"})
        EXPECT_NE(asked.find(part), std::string::npos) << part;
    EXPECT_EQ(confirm_above_label(500), "Confirm jobs over $5.00");
    EXPECT_EQ(confirm_above_label(0), "Confirm jobs over: off");
}
