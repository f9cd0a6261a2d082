/*
 * Stores the results list as compact rows and shows them through a list view, optionally narrowed
 * by a search filter. Samples are appended with a shared key id and a slice of one label buffer;
 * text and item data are built on request. Two numberings run side by side: positions among all
 * rows, and view rows, which skip what the filter rejects; to_all and shown_before convert between
 * them. Changes to the rows must keep the shown flags and shown_ in step and be announced to the
 * view, singly or as one reset around a bulk fill.
 */
#include "app/history_list.h"

#include <QPainter>
#include <QStyledItemDelegate>
#include <QVariantMap>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace quenor::app {

namespace {

constexpr int EMPTY_TEXT_MARGIN = 8;

// Rows ask for no width of their own, so every row is exactly as wide as the view: a long label
// ends in "…" (its whole text is the row's tooltip) instead of widening the list past its column.
class ViewWidthRows : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setWidth(1);
        return size;
    }
};

} // namespace

bool SeenSamples::contains(const std::string& timestamp, int index) const {
    const auto found = by_key_.find(timestamp);
    return found != by_key_.end() &&
           std::find(found->second.begin(), found->second.end(), index) != found->second.end();
}

// Adding a pair that is already present changes nothing, so size_ counts distinct pairs: (a, 0),
// (a, 1), (a, 0) gives 2.
void SeenSamples::insert(const std::string& timestamp, int index) {
    std::vector<int>& indexes = by_key_[timestamp];
    if (std::find(indexes.begin(), indexes.end(), index) != indexes.end())
        return;
    indexes.push_back(index);
    ++size_;
}

void SeenSamples::erase_key(const std::string& timestamp) {
    const auto found = by_key_.find(timestamp);
    if (found == by_key_.end())
        return;
    size_ -= found->second.size();
    by_key_.erase(found);
}

void SeenSamples::clear() {
    by_key_ = {};
    size_ = 0;
}

int HistoryListModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid())
        return 0;
    return static_cast<int>(keep_ ? shown_.size() : rows_.size());
}

// Turns a view row into an all-row position. With shown_ = {1, 4}, view row 1 gives 4 and view row
// 2 gives -1.
int HistoryListModel::to_all(int view_row) const {
    if (view_row < 0 || view_row >= rowCount())
        return -1;
    return keep_ ? static_cast<int>(shown_[static_cast<std::size_t>(view_row)]) : view_row;
}

// Relies on shown_ being sorted. With shown_ = {1, 4}, all-row 4 gives 1 and all-row 5 gives 2; a
// hidden row gives the place it would take, so view_row checks the shown flag first.
int HistoryListModel::shown_before(int all_row) const {
    if (!keep_)
        return all_row;
    return static_cast<int>(
        std::lower_bound(shown_.begin(), shown_.end(), static_cast<std::uint32_t>(all_row)) - shown_.begin());
}

int HistoryListModel::view_row(int all_row) const {
    if (all_row < 0 || all_row >= all_rows() || !rows_[static_cast<std::size_t>(all_row)].shown)
        return -1;
    return shown_before(all_row);
}

// Without a filter each row passes, the placeholder included; with one, a row lacking a search id
// fails before keep_ is called.
bool HistoryListModel::passes(const Row& row) const {
    return !keep_ || (row.search_id != NONE && keep_(row.search_id));
}

// Reads the shown flags, so callers update those first. Walking rows_ in order leaves shown_
// ascending, which the binary search in shown_before needs.
void HistoryListModel::rebuild_shown() {
    shown_.clear();
    if (!keep_)
        return;
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].shown)
            shown_.push_back(static_cast<std::uint32_t>(i));
}

QVariant HistoryListModel::data(const QModelIndex& index, int role) const {
    const int all = index.isValid() ? to_all(index.row()) : -1;
    if (all < 0)
        return {};
    const Row& row = rows_[static_cast<std::size_t>(all)];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
    case Qt::ToolTipRole:
        return QString::fromUtf8(labels_.data() + row.label_offset, static_cast<qsizetype>(row.label_length));
    case Qt::UserRole: {
        if (row.key == NONE)
            return {};
        QVariantMap map;
        map.insert(QStringLiteral("timestamp"), QString::fromStdString(keys_[row.key]));
        map.insert(QStringLiteral("index"), row.index);
        return map;
    }
    case SEARCH_ID_ROLE:
        return row.search_id == NONE ? QVariant() : QVariant(row.search_id);
    default:
        return {};
    }
}

void HistoryListModel::clear() {
    // During a fill the reset is already open, and end_fill closes it, so a second one must not be
    // nested. keep_ survives: rows added afterwards are still filtered.
    if (!filling_)
        beginResetModel();
    rows_.clear();
    rows_.shrink_to_fit();
    shown_.clear();
    shown_.shrink_to_fit();
    labels_.clear();
    labels_.shrink_to_fit();
    // The map's keys are views into keys_, so the map is emptied before the strings they point to.
    key_ids_.clear();
    keys_.clear();
    if (!filling_)
        endResetModel();
}

void HistoryListModel::begin_fill() {
    if (filling_)
        return;
    beginResetModel();
    filling_ = true;
}

void HistoryListModel::end_fill() {
    if (!filling_)
        return;
    filling_ = false;
    // Filled by doubling: what the list will not use is given back.
    rows_.shrink_to_fit();
    labels_.shrink_to_fit();
    endResetModel();
}

// Returns the id of a record key, its position in keys_, adding it on first use. Keys a, a, b, a
// give ids 0, 0, 1, 0: the second by the shortcut, the last by the map.
std::uint32_t HistoryListModel::intern(std::string_view timestamp) {
    // Rows of one record are added together: the last key is the usual answer.
    if (!keys_.empty() && keys_.back() == timestamp)
        return static_cast<std::uint32_t>(keys_.size() - 1);
    if (const auto found = key_ids_.find(timestamp); found != key_ids_.end())
        return found->second;
    // NONE marks a row without a key, so it must not be handed out as an id.
    if (keys_.size() >= NONE)
        throw std::length_error("history list: too many records");
    keys_.emplace_back(timestamp);
    // The map's view is taken from the stored string, since the caller's buffer may not outlive
    // this call.
    key_ids_.emplace(keys_.back(), static_cast<std::uint32_t>(keys_.size() - 1));
    return static_cast<std::uint32_t>(keys_.size() - 1);
}

// Appends the label to the buffer and the row to the list. Labels "ab" and "cde" get offsets 0 and
// 2, lengths 2 and 3. The total is checked before the buffer grows because offsets are 32-bit.
void HistoryListModel::push(Row row, std::string_view label) {
    if (labels_.size() + label.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("history list: labels too long");
    row.label_offset = static_cast<std::uint32_t>(labels_.size());
    row.label_length = static_cast<std::uint32_t>(label.size());
    row.shown = passes(row);
    labels_.append(label);
    // Taken before the insertion: the number of rows shown so far is the new row's view position.
    const int at = rowCount();
    const bool signal = row.shown && !filling_;
    if (signal)
        beginInsertRows(QModelIndex(), at, at);
    if (row.shown && keep_)
        shown_.push_back(static_cast<std::uint32_t>(rows_.size()));
    rows_.push_back(row);
    if (signal)
        endInsertRows();
}

void HistoryListModel::append_sample(std::string_view timestamp, int index, std::string_view label,
                                     std::optional<std::uint32_t> search_id) {
    Row row;
    row.key = intern(timestamp);
    row.index = index;
    row.search_id = search_id && *search_id != NONE ? *search_id : NONE;
    push(row, label);
}

void HistoryListModel::append_placeholder(std::string_view label) {
    push(Row{}, label);
}

// Out-of-range positions and from == to are ignored. The view hears of the move only when the row
// is shown and its place among the shown rows changes.
void HistoryListModel::move_row(int from, int to) {
    const int rows = all_rows();
    if (from < 0 || from >= rows || to < 0 || to >= rows || from == to)
        return;
    const bool shown = rows_[static_cast<std::size_t>(from)].shown;
    // In the view: from its shown position to the number of shown rows that will precede it.
    const int view_from = shown ? shown_before(from) : -1;
    // Moving down, the count up to and including `to` still contains the moved row, hence the - 1.
    // With four rows all shown, moving 0 to 2 gives view_to 2 and, for Qt, destination 3.
    const int view_to = !shown ? -1 : to < from ? shown_before(to) : shown_before(to + 1) - 1;
    // Qt names the destination as the row before which the moved row lands, before the move.
    const bool signal = shown && view_from != view_to;
    if (signal && !beginMoveRows(QModelIndex(), view_from, view_from, QModelIndex(),
                                 view_to > view_from ? view_to + 1 : view_to))
        return;
    const Row moved = rows_[static_cast<std::size_t>(from)];
    rows_.erase(rows_.begin() + from);
    rows_.insert(rows_.begin() + to, moved);
    rebuild_shown();
    if (signal)
        endMoveRows();
}

// Removes run by run: with keys K K X K, row 3 goes first, then rows 0 to 1. The key keeps its id
// and the label bytes stay in labels_ until clear, so a record added again reuses the id.
void HistoryListModel::remove_record(std::string_view timestamp) {
    const auto found = key_ids_.find(timestamp);
    if (found == key_ids_.end())
        return;
    const std::uint32_t key = found->second;
    // From the end, so that the rows before a removed run keep their numbers.
    for (int last = all_rows() - 1; last >= 0; --last) {
        if (rows_[static_cast<std::size_t>(last)].key != key)
            continue;
        int first = last;
        while (first > 0 && rows_[static_cast<std::size_t>(first - 1)].key == key)
            --first;
        // The run's shown rows are neighbours in the view too.
        const int view_first = shown_before(first);
        // When no row of the run is shown this comes out as view_first - 1, and no signal is sent.
        const int view_last = shown_before(last + 1) - 1;
        const bool signal = view_last >= view_first;
        if (signal)
            beginRemoveRows(QModelIndex(), view_first, view_last);
        rows_.erase(rows_.begin() + first, rows_.begin() + last + 1);
        rebuild_shown();
        if (signal)
            endRemoveRows();
        last = first;
    }
}

void HistoryListModel::set_filter(std::function<bool(std::uint32_t)> keep) {
    if (!keep && !keep_)
        return;
    // Must come before the persistent indexes are read: the selection model saves its selection as
    // persistent indexes when it gets this signal.
    emit layoutAboutToBeChanged();
    // Persistent indexes (the selection, the current row) name view rows of the old filter:
    // each goes to its row's place under the new one, or away when the row is no longer shown.
    const QModelIndexList from = persistentIndexList();
    std::vector<int> from_all;
    from_all.reserve(static_cast<std::size_t>(from.size()));
    // to_all still answers by the old filter here, so this has to finish before keep_ and shown_
    // change.
    for (const QModelIndex& index : from)
        from_all.push_back(to_all(index.row()));

    keep_ = std::move(keep);
    for (Row& row : rows_)
        row.shown = passes(row);
    rebuild_shown();

    // Matched to `from` by position, so a hidden row needs an invalid index rather than being left
    // out. View row 1 of {1, 4} is all-row 4; if the new filter shows {4, 6}, it moves to view row
    // 0.
    QModelIndexList to;
    to.reserve(from.size());
    for (std::size_t i = 0; i < from_all.size(); ++i) {
        const int row = view_row(from_all[i]);
        to.push_back(row < 0 ? QModelIndex() : createIndex(row, from[static_cast<qsizetype>(i)].column()));
    }
    changePersistentIndexList(from, to);
    emit layoutChanged();
}

std::optional<HistorySample> HistoryListModel::sample_of_all(int all_row) const {
    if (all_row < 0 || all_row >= all_rows())
        return std::nullopt;
    const Row& r = rows_[static_cast<std::size_t>(all_row)];
    if (r.key == NONE)
        return std::nullopt;
    return HistorySample{keys_[r.key], r.index};
}

std::optional<HistorySample> HistoryListModel::sample(int row) const {
    return sample_of_all(to_all(row));
}

std::optional<std::uint32_t> HistoryListModel::search_id(int row) const {
    const int all = to_all(row);
    if (all < 0)
        return std::nullopt;
    const std::uint32_t id = rows_[static_cast<std::size_t>(all)].search_id;
    return id == NONE ? std::nullopt : std::optional<std::uint32_t>(id);
}

QString HistoryListModel::text(int row) const {
    return data(index(row, 0), Qt::DisplayRole).toString();
}

int HistoryListModel::sample_count() const {
    return static_cast<int>(
        std::count_if(rows_.begin(), rows_.end(), [](const Row& r) { return r.search_id != NONE; }));
}

int HistoryListModel::shown_sample_count() const {
    return static_cast<int>(std::count_if(rows_.begin(), rows_.end(),
                                          [](const Row& r) { return r.shown && r.search_id != NONE; }));
}

HistoryList::HistoryList(QWidget* parent) : QListView(parent), rows_(new HistoryListModel(this)) {
    setModel(rows_);
    setEditTriggers(NoEditTriggers);
    // Every row is one line of text: the view need not measure 50,000 rows one by one.
    setUniformItemSizes(true);
    setItemDelegate(new ViewWidthRows(this));
    setTextElideMode(Qt::ElideRight);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A reader does not see the line drawn in an empty list: it hears it as the list's description.
    for (const auto changed : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(rows_, changed, this, &HistoryList::describe_emptiness);
    connect(rows_, &QAbstractItemModel::modelReset, this, &HistoryList::describe_emptiness);
}

void HistoryList::set_empty_text(const QString& text) {
    if (text == empty_text_)
        return;
    empty_text_ = text;
    describe_emptiness();
    viewport()->update();
}

void HistoryList::describe_emptiness() {
    setAccessibleDescription(empty_text_shown() ? empty_text_ : QString());
}

void HistoryList::paintEvent(QPaintEvent* event) {
    QListView::paintEvent(event);
    if (!empty_text_shown())
        return;
    // The rows' own colour, in italics: a paler grey would fall under a readable contrast on the
    // list's light background.
    QPainter painter(viewport());
    QFont font = painter.font();
    font.setItalic(true);
    painter.setFont(font);
    painter.setPen(palette().color(QPalette::Text));
    painter.drawText(viewport()->rect().adjusted(EMPTY_TEXT_MARGIN, EMPTY_TEXT_MARGIN, -EMPTY_TEXT_MARGIN,
                                                 -EMPTY_TEXT_MARGIN),
                     Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, empty_text_);
}

// Linear in the shown rows, and a sample the filter hides is reported as -1.
int HistoryList::row_of(const HistorySample& wanted) const {
    for (int row = 0, rows = count(); row < rows; ++row) {
        const auto s = rows_->sample(row);
        if (s && *s == wanted)
            return row;
    }
    return -1;
}

std::vector<int> HistoryList::selected_rows() const {
    std::vector<int> out;
    if (!selectionModel())
        return out;
    // Each range is contiguous and is listed top to bottom; the ranges themselves are not sorted
    // by row.
    for (const QItemSelectionRange& range : selectionModel()->selection())
        for (int row = range.top(); row <= range.bottom(); ++row)
            out.push_back(row);
    return out;
}

int HistoryList::current_row() const {
    const QModelIndex current = currentIndex();
    return current.isValid() ? current.row() : -1;
}

// Unlike set_selected, this does no range check: a row outside the list becomes an invalid index,
// which leaves no current row.
void HistoryList::set_current_row(int row, QItemSelectionModel::SelectionFlags how) {
    if (selectionModel())
        selectionModel()->setCurrentIndex(index_at(row), how);
}

void HistoryList::set_selected(int row, bool selected) {
    if (selectionModel() && row >= 0 && row < count())
        selectionModel()->select(index_at(row),
                                 selected ? QItemSelectionModel::Select : QItemSelectionModel::Deselect);
}

bool HistoryList::is_selected(int row) const {
    return selectionModel() && selectionModel()->isSelected(index_at(row));
}

void HistoryList::scroll_to_row(int row, ScrollHint hint) {
    if (row >= 0 && row < count())
        scrollTo(index_at(row), hint);
}

} // namespace quenor::app
