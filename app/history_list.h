#pragma once
// The results list: a list view over a model of compact rows, one per listed sample, instead of
// one item object per row. A row keeps its record key (shared by the record's rows), its entry
// position, its label in one text arena and its search id; the label text and the
// {"timestamp", "index"} item data are made when the view or a caller asks for them, so 50,000
// samples cost a few megabytes and no allocation per row.
//
// A search filters in the model: the view is shown the matching rows only, so hiding 50,000 rows
// costs one pass over the rows instead of a view-side record per hidden row. Row numbers of the
// view (what `row`, `count` and the selection speak of) count the shown rows; the "all rows"
// operations count every listed row, shown or not.
#include <QAbstractListModel>
#include <QItemSelectionModel>
#include <QListView>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quenor::app {

// (record key, entry position) of a listed sample.
using HistorySample = std::pair<std::string, int>;

// The samples the list holds, so that none is listed twice: entry positions grouped under their
// record key, a few bytes per sample instead of a tree node and a key copy each.
class SeenSamples {
  public:
    bool contains(const std::string& timestamp, int index) const;
    void insert(const std::string& timestamp, int index);
    // Forgets every sample of the record.
    void erase_key(const std::string& timestamp);
    void clear();
    std::size_t size() const { return size_; }

  private:
    std::unordered_map<std::string, std::vector<int>> by_key_;
    std::size_t size_ = 0;
};

class HistoryListModel : public QAbstractListModel {
    Q_OBJECT
  public:
    // The row's sample in the search index; rows without it (the placeholder) match no query.
    static constexpr int SEARCH_ID_ROLE = Qt::UserRole + 1;

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    void clear();
    // Between begin_fill and end_fill rows are added without a signal per row; the view takes
    // the whole list at end_fill as it takes a reset.
    void begin_fill();
    void end_fill();
    bool filling() const { return filling_; }

    // Rows are added at the end; one the filter rejects is listed but not shown.
    void append_sample(std::string_view timestamp, int index, std::string_view label,
                       std::optional<std::uint32_t> search_id);
    void append_placeholder(std::string_view label);
    // Moves one row, counted among all rows, so that it ends at all-row `to`; the selection
    // follows it.
    void move_row(int from, int to);
    // Removes every row of the record, shown or not.
    void remove_record(std::string_view timestamp);

    // Shows only the samples whose search id `keep` accepts (rows without an id, such as the
    // placeholder, are left out); an empty function shows every row. Selected rows that the
    // filter leaves out are deselected; the rest of the selection and the current row stay.
    void set_filter(std::function<bool(std::uint32_t)> keep);
    bool filtered() const { return static_cast<bool>(keep_); }

    // By row of the view.
    std::optional<HistorySample> sample(int row) const;
    std::optional<std::uint32_t> search_id(int row) const;
    QString text(int row) const;

    // Over all rows, shown or not.
    int all_rows() const { return static_cast<int>(rows_.size()); }
    std::optional<HistorySample> sample_of_all(int all_row) const;
    // The view's row of all-row `all_row`, or -1 when the filter hides it.
    int view_row(int all_row) const;
    // Samples listed, and those of them shown.
    int sample_count() const;
    int shown_sample_count() const;

  private:
    static constexpr std::uint32_t NONE = 0xffffffffu;
    struct Row {
        std::uint32_t key = NONE; // into keys_; NONE for the placeholder
        std::int32_t index = 0;
        std::uint32_t label_offset = 0;
        std::uint32_t label_length = 0;
        std::uint32_t search_id = NONE;
        bool shown = true;
    };
    std::uint32_t intern(std::string_view timestamp);
    void push(Row row, std::string_view label);
    bool passes(const Row& row) const;
    int to_all(int view_row) const;
    // Shown rows among all rows [0, all_row).
    int shown_before(int all_row) const;
    void rebuild_shown();

    std::vector<Row> rows_;
    // All-row positions of the shown rows, ascending; used only while a filter is set.
    std::vector<std::uint32_t> shown_;
    std::function<bool(std::uint32_t)> keep_;
    std::string labels_;           // UTF-8 labels end to end
    std::deque<std::string> keys_; // a deque, so that the map's views stay put as keys are added
    std::unordered_map<std::string_view, std::uint32_t> key_ids_;
    bool filling_ = false;
};

class HistoryList : public QListView {
    Q_OBJECT
  public:
    explicit HistoryList(QWidget* parent = nullptr);

    HistoryListModel* rows() const { return rows_; }
    int count() const { return rows_->rowCount(); }
    void clear() { rows_->clear(); }
    QModelIndex index_at(int row) const { return rows_->index(row, 0); }
    std::optional<HistorySample> sample(int row) const { return rows_->sample(row); }
    QString text(int row) const { return rows_->text(row); }
    // The first row listing the sample, or -1.
    int row_of(const HistorySample& sample) const;

    // Selected rows in the order the selection reports them (the order they were chosen in).
    std::vector<int> selected_rows() const;
    // The current row, or -1.
    int current_row() const;
    void set_current_row(int row,
                         QItemSelectionModel::SelectionFlags how = QItemSelectionModel::ClearAndSelect);
    void set_selected(int row, bool selected);
    bool is_selected(int row) const;
    void scroll_to_row(int row, ScrollHint hint = EnsureVisible);

    // Drawn in the empty list, where rows would be, to say how rows come; it is not a row, so it
    // cannot be selected, exported or searched. Empty: nothing is drawn.
    void set_empty_text(const QString& text);
    QString empty_text() const { return empty_text_; }
    bool empty_text_shown() const { return count() == 0 && !empty_text_.isEmpty(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    HistoryListModel* rows_;
    void describe_emptiness();
    QString empty_text_;
};

} // namespace quenor::app
