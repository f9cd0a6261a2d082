// The results list's rows under a search filter: what the view is shown, where the selection and
// the current row go, and that appends, moves and removals keep the model consistent (Qt's model
// tester checks every signal against the rows it reports, and stops the program on the first
// inconsistency).
#include "app/history_list.h"

#include <QAbstractItemModelTester>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using quenor::app::HistoryList;
using quenor::app::HistorySample;

namespace {

const std::string A = "2026-01-01 00:00:00.000000";
const std::string B = "2026-02-01 00:00:00.000000";
const std::string C = "2026-03-01 00:00:00.000000";

class HistoryListTest : public ::testing::Test {
  protected:
    HistoryList list;
    QAbstractItemModelTester tester{list.rows(), QAbstractItemModelTester::FailureReportingMode::Fatal};
    std::uint32_t next_id = 0;

    void add(const std::string& ts, int index) {
        list.rows()->append_sample(ts, index, ts + " • " + std::to_string(index), next_id++);
    }
    // Samples whose search id is in `ids`.
    void keep(std::set<std::uint32_t> ids) {
        list.rows()->set_filter([ids](std::uint32_t id) { return ids.count(id) != 0; });
    }
    std::vector<HistorySample> shown() const {
        std::vector<HistorySample> out;
        for (int row = 0; row < list.count(); ++row)
            out.push_back(list.sample(row).value());
        return out;
    }
    std::vector<HistorySample> all() const {
        std::vector<HistorySample> out;
        for (int row = 0; row < list.rows()->all_rows(); ++row)
            out.push_back(list.rows()->sample_of_all(row).value());
        return out;
    }
    std::set<HistorySample> selected() const {
        std::set<HistorySample> out;
        for (int row : list.selected_rows())
            out.insert(list.sample(row).value());
        return out;
    }
};

TEST_F(HistoryListTest, rowsCarryLabelAndItemDataAndThePlaceholderNone) {
    add(A, 0);
    add(A, 1);
    list.rows()->append_placeholder("No history yet.");
    ASSERT_EQ(list.count(), 3);
    EXPECT_EQ(list.text(1).toStdString(), A + " • 1");
    const QVariantMap data = list.index_at(1).data(Qt::UserRole).toMap();
    EXPECT_EQ(data.value("timestamp").toString().toStdString(), A);
    EXPECT_EQ(data.value("index").toInt(), 1);
    EXPECT_FALSE(list.index_at(2).data(Qt::UserRole).isValid());
    EXPECT_EQ(list.text(2).toStdString(), "No history yet.");
    EXPECT_EQ(list.rows()->sample_count(), 2);

    // Filling: rows added without signals arrive as one reset.
    list.rows()->begin_fill();
    list.clear();
    for (int i = 0; i < 1000; ++i)
        add(B, i);
    list.rows()->end_fill();
    EXPECT_EQ(list.count(), 1000);
    EXPECT_EQ(list.sample(999), (HistorySample{B, 999}));
}

TEST_F(HistoryListTest, filterKeepsTheSelectionOfShownRowsAndDropsTheRest) {
    add(A, 0); // id 0
    add(A, 1); // id 1
    add(B, 0); // id 2
    add(C, 0); // id 3
    list.rows()->append_placeholder("placeholder");
    list.set_selected(list.row_of({A, 1}), true);
    list.set_selected(list.row_of({C, 0}), true);
    list.set_current_row(list.row_of({C, 0}), QItemSelectionModel::NoUpdate);

    keep({0, 3});
    EXPECT_EQ(shown(), (std::vector<HistorySample>{{A, 0}, {C, 0}})) << "the placeholder matches no query";
    EXPECT_EQ(selected(), (std::set<HistorySample>{{C, 0}}));
    EXPECT_EQ(list.sample(list.current_row()), (HistorySample{C, 0}));
    EXPECT_EQ(list.rows()->sample_count(), 4);
    EXPECT_EQ(list.rows()->shown_sample_count(), 2);

    // Added while filtered: listed at the end, shown only when it matches.
    add(C, 1); // id 4, hidden
    keep({0, 3, 5});
    add(C, 2); // id 5, shown
    EXPECT_EQ(shown(), (std::vector<HistorySample>{{A, 0}, {C, 0}, {C, 2}}));
    EXPECT_EQ(list.rows()->all_rows(), 7);

    list.rows()->set_filter(nullptr);
    EXPECT_EQ(list.count(), 7);
    EXPECT_EQ(selected(), (std::set<HistorySample>{{C, 0}}));
    EXPECT_EQ(list.sample(list.current_row()), (HistorySample{C, 0}));
}

TEST_F(HistoryListTest, movesAndRemovalsUnderAFilterKeepEveryRowInPlace) {
    add(A, 0); // id 0
    add(B, 0); // id 1
    add(B, 1); // id 2
    add(C, 0); // id 3
    add(B, 2); // id 4
    keep({0, 2, 3});
    list.set_selected(list.row_of({C, 0}), true);

    // A shown row moved up past hidden and shown rows; the selection follows its sample.
    add(A, 1); // id 5, hidden
    list.rows()->move_row(5, 1);
    keep({0, 2, 3, 5});
    EXPECT_EQ(all(), (std::vector<HistorySample>{{A, 0}, {A, 1}, {B, 0}, {B, 1}, {C, 0}, {B, 2}}));
    EXPECT_EQ(shown(), (std::vector<HistorySample>{{A, 0}, {A, 1}, {B, 1}, {C, 0}}));
    list.rows()->move_row(1, 4); // down, shown
    EXPECT_EQ(shown(), (std::vector<HistorySample>{{A, 0}, {B, 1}, {C, 0}, {A, 1}}));
    list.rows()->move_row(1, 0); // (B, 0), hidden: the view does not change
    EXPECT_EQ(shown(), (std::vector<HistorySample>{{A, 0}, {B, 1}, {C, 0}, {A, 1}}));
    EXPECT_EQ(selected(), (std::set<HistorySample>{{C, 0}}));

    // Removing a record takes its shown and hidden rows, wherever they are.
    list.rows()->remove_record(B);
    EXPECT_EQ(all(), (std::vector<HistorySample>{{A, 0}, {C, 0}, {A, 1}}));
    EXPECT_EQ(shown(), (std::vector<HistorySample>{{A, 0}, {C, 0}, {A, 1}}));
    EXPECT_EQ(selected(), (std::set<HistorySample>{{C, 0}}));
    list.rows()->remove_record("not listed");
    EXPECT_EQ(list.rows()->all_rows(), 3);
}

} // namespace
