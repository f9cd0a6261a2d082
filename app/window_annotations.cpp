// The main window's selection operations: capture, annotation list and pane.
// Every script run here goes to the bridge's world: a page cannot replace what it sees there
// (window.getSelection, say), while the highlight and the pane's marks are the shared DOM.
#include "annotations/pane_text.h"
#include "annotations/tokenizer.h"
#include "app/app_paths.h"
#include "app/quenor_browser_gui.h"

#include "activity_log/log_manager.h"
#include "app/browsing_panel.h"
#include "app/selections_panel.h"
#include "browsing/js_bridge.h"
#include "core/billing.h"
#include "core/console.h"
#include "core/json_forms.h"
#include "core/text_util.h"
#include "router/job.h"

#include <QAction>
#include <QFile>
#include <QKeySequence>
#include <QLineEdit>
#include <QListWidget>
#include <QListWidgetItem>
#include <QMenu>
#include <QPoint>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qa = quenor::annotations;
namespace pl = quenor::pipeline;
using quenor::Json;

namespace {

const QString SELECTION_SCRIPT = QStringLiteral("window.getSelection().toString();");
const QString TRIMMED_SELECTION_SCRIPT = QStringLiteral("window.getSelection().toString().trim();");
const QString PANE_TEMPLATE_FILE = QStringLiteral("annotations/pane.html");
const QString SCROLL_SCRIPT_FILE = QStringLiteral("annotations/scroll_to_selection.js");
const QString PANE_APPEND_SCRIPT_FILE = QStringLiteral("annotations/pane_append.js");
// Kept on the right view's page: set while a load runs there (our full drawings included, from
// the moment they are asked for), and whether the page's load signals are watched already.
const char* const PANE_LOADING = "quenor_pane_loading";
const char* const PANE_WATCHED = "quenor_pane_watched";
// The page of cards the user chose (absent: the newest), and a card to scroll to once the page
// that holds it has loaded.
const char* const PANE_PAGE = "quenor_pane_page";
const char* const PANE_PENDING_SCROLL = "quenor_pane_scroll";
constexpr int COUNT_ONLY = -1;
constexpr int OUTLINE_MS = 2000;
// QSplitter raises each given size to its pane's minimum width, then shares the width out in
// proportion: {1, 1} with the arrival notice shown became 1 against the notice's few hundred
// pixels and left the document a few pixels wide. Sizes above any pane's minimum share it in halves.
constexpr int SPLIT_EQUAL = 10'000;
constexpr int SPLIT_COLLAPSED = 0;
const char* const SELECTION_ACTION = "selection";

std::string read_page_resource(const QString& name) {
    QFile file(quenor::app::resource_path(name));
    if (!file.open(QIODevice::ReadOnly)) {
        quenor::console("[UI] Page resource missing: ", file.fileName().toStdString());
        return std::string();
    }
    return file.readAll().toStdString();
}

// The working record's parts, repaired to their types so that every operation can rely on them.
Json& annotations_of(Json& state) {
    if (!state.contains("annotations") || !state["annotations"].is_array())
        state["annotations"] = Json::array();
    return state["annotations"];
}
Json& token_counts_of(Json& state) {
    if (!state.contains("token_counts") || !state["token_counts"].is_object())
        state["token_counts"] = Json::object();
    return state["token_counts"];
}
Json& preview_map_of(Json& state) {
    if (!state.contains("preview_map") || !state["preview_map"].is_object())
        state["preview_map"] = Json::object();
    return state["preview_map"];
}

// A selection's text, empty when the part is not a string: a reference into value, good while
// value is unchanged.
const std::string& text_of(const Json& value) {
    static const std::string none;
    return value.is_string() ? value.get_ref<const std::string&>() : none;
}

void take_item(QListWidget* list, QListWidgetItem* item) {
    delete list->takeItem(list->row(item));
}

// Stored counts by text: the counts object keeps insertion order and finds a key by a linear
// search, which over every card would cost the square of their number. The keys are the counts
// object's own, so it must outlive the map and stay unchanged meanwhile.
std::unordered_map<std::string_view, long long> counts_by_text(const Json& counts) {
    std::unordered_map<std::string_view, long long> out;
    out.reserve(counts.size());
    for (auto it = counts.begin(); it != counts.end(); ++it)
        if (it.value().is_number_integer())
            out.emplace(it.key(), it.value().get<long long>());
    return out;
}

// The log keeps an over-long selection cut short with a mark after it, so a selection and its
// log entry are matched by the text up to the limit: past it, nothing is sent either way. A view
// into text.
std::string_view selection_key(const std::string& text) {
    if (text.size() <= pl::MAX_SELECTION_CHARS) // never more code points than bytes
        return text;
    return std::string_view(text).substr(0, quenor::utf8_prefix(text, pl::MAX_SELECTION_CHARS).size());
}

// Why the job would leave each selection out, by selection_key, read from the log the job is
// built from with the job's own rule. A text listed twice is sent when any one of its entries is.
// The keys are views into the log's entries, which must stay as they are while it is used.
using NotSentMarks = std::unordered_map<std::string_view, std::string>;
NotSentMarks not_sent_marks(const quenor::LogManager* log) {
    NotSentMarks marks;
    if (!log)
        return marks;
    const std::vector<pl::SelectionFate> fates = pl::selection_fates(log->entries);
    std::unordered_map<std::string_view, bool> sent;
    for (std::size_t i = 0; i < fates.size(); ++i) {
        if (fates[i] == pl::SelectionFate::NotSelection)
            continue;
        const std::string_view key = selection_key(log->entries[i].at("text").get_ref<const std::string&>());
        const auto [at, first] = sent.emplace(key, fates[i] == pl::SelectionFate::Sent);
        if (first && !at->second)
            marks.emplace(key, pl::not_sent_mark(fates[i]));
        else if (fates[i] == pl::SelectionFate::Sent && !at->second) {
            at->second = true;
            marks.erase(key);
        }
    }
    return marks;
}

std::string mark_of(const NotSentMarks& marks, const std::string& text) {
    if (marks.empty())
        return std::string();
    const auto it = marks.find(selection_key(text));
    return it == marks.end() ? std::string() : it->second;
}

// Rows change without the pane (undo puts rows back unmarked), so every row is marked afresh when
// the pane is drawn; a selection added at the end changes no earlier row's mark, so only the rows
// from first_row on are marked then.
void mark_listed_selections(QuenorBrowserGUI* window, const NotSentMarks& marks, int first_row = 0) {
    QListWidget* list = window->selections_panel()->selection_list();
    // Read only: adding a missing part here would move the parts that callers hold references to.
    const Json& state = std::as_const(*window).current_state();
    const auto previews = state.is_object() ? state.find("preview_map") : state.end();
    const bool have_previews = previews != state.end() && previews->is_object();
    std::unordered_map<std::string_view, const std::string*> text_by_preview;
    if (!marks.empty() && have_previews && list->count() - first_row > 1)
        for (auto it = previews->begin(); it != previews->end(); ++it)
            if (it.value().is_string())
                text_by_preview.emplace(it.key(), &it.value().get_ref<const std::string&>());
    // The full text a row's preview stands for; the preview itself when none is recorded.
    const auto full_text = [&](const std::string& preview) -> std::string {
        if (!text_by_preview.empty()) {
            const auto text = text_by_preview.find(preview);
            return text != text_by_preview.end() ? *text->second : quenor::trim(preview);
        }
        if (have_previews)
            if (const auto it = previews->find(preview); it != previews->end() && it->is_string())
                return it->get<std::string>();
        return quenor::trim(preview);
    };
    for (int row = std::max(first_row, 0); row < list->count(); ++row) {
        QListWidgetItem* item = list->item(row);
        std::string why;
        if (!marks.empty())
            why = mark_of(marks, full_text(item->text().toStdString()));
        quenor::app::SelectionsPanel::set_not_sent(item, QString::fromStdString(why));
    }
}

// A JSON string literal with every non-ASCII character escaped, so nothing in the text can end
// the literal or the script it goes into.
QString js_literal(const std::string& text) {
    return QString::fromStdString(Json(text).dump(-1, ' ', true, Json::error_handler_t::replace));
}

QString pane_script_call(const std::string& card_html, const std::string& totals_html, long long index,
                         std::size_t first) {
    return QString::fromStdString(read_page_resource(PANE_APPEND_SCRIPT_FILE)) + u'(' +
           js_literal(card_html) + QStringLiteral(", ") + js_literal(totals_html) + QStringLiteral(", ") +
           QString::number(index) + QStringLiteral(", ") + QString::number(first) + QStringLiteral(");");
}

QString scroll_script_call(const std::string& text) {
    return QString::fromStdString(read_page_resource(SCROLL_SCRIPT_FILE)) + u'(' + js_literal(text) +
           QStringLiteral(", ") + QString::number(OUTLINE_MS) + QStringLiteral(");");
}

std::size_t chosen_pane_page(const QWebEnginePage* page, std::size_t cards) {
    const QVariant chosen = page->property(PANE_PAGE);
    const std::size_t last = qa::pane_page_count(cards) - 1;
    return chosen.isValid() ? std::min<std::size_t>(chosen.toULongLong(), last) : last;
}

void choose_pane_page(QWebEnginePage* page, std::size_t chosen, std::size_t cards) {
    page->setProperty(PANE_PAGE,
                      chosen + 1 < qa::pane_page_count(cards) ? QVariant::fromValue(chosen) : QVariant());
}

// A card added, or a drawing replaced, while another load was on its way can be lost when that
// load lands; once a load has finished, a pane that shows another number of cards than there are
// selections is drawn again.
void watch_pane_loads(QuenorBrowserGUI* window) {
    QWebEnginePage* page = window->right_view()->page();
    if (page->property(PANE_WATCHED).toBool())
        return;
    page->setProperty(PANE_WATCHED, true);
    QObject::connect(page, &QWebEnginePage::loadStarted, page,
                     [page] { page->setProperty(PANE_LOADING, true); });
    QPointer<QuenorBrowserGUI> self(window);
    QObject::connect(page, &QWebEnginePage::loadFinished, page, [page, self](bool loaded) {
        page->setProperty(PANE_LOADING, false);
        // The scroll needs no bridge, which may arrive after the load has finished; a drawing
        // replaced by a later one waits for that one.
        const QString scroll = page->property(PANE_PENDING_SCROLL).toString();
        if (loaded && !scroll.isEmpty()) {
            page->setProperty(PANE_PENDING_SCROLL, QVariant());
            page->runJavaScript(scroll, JSBridge::SCRIPT_WORLD);
        }
        page->runJavaScript(pane_script_call(std::string(), std::string(), COUNT_ONLY, 0),
                            JSBridge::SCRIPT_WORLD, [self, page](const QVariant& shown) {
                                if (!self || !shown.isValid() || shown.toLongLong() < 0)
                                    return;
                                const std::size_t cards = annotations_of(self->current_state()).size();
                                const qa::PaneSpan span =
                                    qa::pane_page_span(chosen_pane_page(page, cards), cards);
                                if (shown.toLongLong() != static_cast<long long>(span.end))
                                    self->render_right_pane();
                            });
    });
}

// Until a drawing has loaded, a card added to the page there now would be drawn over.
void mark_pane_loading(QuenorBrowserGUI* window) {
    watch_pane_loads(window);
    window->right_view()->page()->setProperty(PANE_LOADING, true);
}

// Adds the last selection's card to the newest page of the pane already shown, or starts a page
// with it when that page is full, as render_right_pane would draw it, without reloading the page.
// False when that cannot be done here and now; when the page answers that it could not, the pane
// is drawn whole. Either way the newest page is the one shown from now on.
bool append_last_card(QuenorBrowserGUI* window) {
    watch_pane_loads(window);
    QWebEnginePage* page = window->right_view()->page();
    const Json& annotations = annotations_of(window->current_state());
    const QVariant chosen = page->property(PANE_PAGE);
    page->setProperty(PANE_PAGE, QVariant());
    if (page->property(PANE_LOADING).toBool() || annotations.size() < 2)
        return false;
    const std::size_t index = annotations.size() - 1;
    if (chosen.isValid() && chosen.toULongLong() != qa::pane_page_of(index - 1))
        return false;
    const qa::PaneSpan span = qa::pane_page_span(qa::pane_page_of(index), annotations.size());
    const auto counts = counts_by_text(token_counts_of(window->current_state()));
    const NotSentMarks marks = not_sent_marks(window->logger());
    long long total = 0;
    std::size_t not_sent = 0;
    for (const Json& item : annotations) {
        const std::string& text = text_of(item);
        const auto it = counts.find(text);
        if (it == counts.end())
            return false; // a count still to be worked out: the full drawing does that
        if (mark_of(marks, text).empty())
            total += it->second;
        else
            ++not_sent;
    }
    const std::string last_text = text_of(annotations.back());
    const qa::PaneCard last{last_text, counts.find(last_text)->second, mark_of(marks, last_text)};
    const long long rate = window->rate_cents_per_1k();
    const qa::PaneFigures figures{
        total, quenor::cost_cents(total, rate), rate, window->balance_cents(), not_sent, span};
    const std::string totals = qa::pane_totals_html(read_page_resource(PANE_TEMPLATE_FILE), figures);
    if (totals.empty())
        return false;
    mark_listed_selections(window, marks, window->selections_panel()->selection_list()->count() - 1);
    const std::string card = qa::pane_card_html(index, last);
    QPointer<QuenorBrowserGUI> self(window);
    page->runJavaScript(pane_script_call(card, totals, static_cast<long long>(index), span.first),
                        JSBridge::SCRIPT_WORLD, [self, index](const QVariant& shown) {
                            if (self && shown.toLongLong() != static_cast<long long>(index) + 1)
                                self->render_right_pane();
                        });
    return true;
}

} // namespace

void QuenorBrowserGUI::show_left_context_menu(const QPoint& position) {
    QMenu menu(left_view_);
    QAction* add = menu.addAction(QStringLiteral("➕ Add Selection"));
    QAction* copy = menu.addAction(QStringLiteral("📄 Copy"));
    QAction* paste = menu.addAction(QStringLiteral("📋 Paste"));
    QAction* chosen = menu.exec(left_view_->mapToGlobal(position));
    if (chosen == add)
        capture_and_add_selection();
    else if (chosen == copy)
        left_view_->page()->triggerAction(QWebEnginePage::Copy);
    else if (chosen == paste)
        left_view_->page()->triggerAction(QWebEnginePage::Paste);
}

void QuenorBrowserGUI::capture_and_add_selection() {
    // The result arrives later; the window may be gone by then.
    QPointer<QuenorBrowserGUI> self(this);
    left_view_->page()->runJavaScript(SELECTION_SCRIPT, JSBridge::SCRIPT_WORLD,
                                      [self](const QVariant& result) {
                                          if (!self || !result.isValid())
                                              return;
                                          const QString text = result.toString();
                                          if (quenor::trim(text.toStdString()).empty())
                                              return;
                                          self->add_to_right_pane(text);
                                      });
}

long long QuenorBrowserGUI::_token_count(const std::string& text) {
    try {
        return static_cast<long long>(
            qa::get_nlp(quenor::app::resource_dir()).count(QString::fromStdString(text)));
    } catch (const std::exception&) {
        return 0;
    }
}

void QuenorBrowserGUI::toggle_split_view() {
    if (selections_->split_button()->isChecked())
        splitter_->setSizes({SPLIT_EQUAL, SPLIT_EQUAL});
    else
        splitter_->setSizes({SPLIT_EQUAL, SPLIT_COLLAPSED});
}

void QuenorBrowserGUI::add_to_right_pane(const QString& selected_text) {
    const std::string text = quenor::trim(selected_text.toStdString());
    if (text.empty())
        return;
    Json& annotations = annotations_of(current_state_);
    for (const Json& existing : annotations)
        if (text_of(existing) == text) {
            quenor::console("[Add] Duplicate annotation skipped.");
            return;
        }
    annotations.push_back(text);
    token_counts_of(current_state_)[text] = _token_count(text);

    Json& previews = preview_map_of(current_state_);
    const QString full = QString::fromStdString(text);
    QString owner_holder;
    const qa::PreviewChoice choice = qa::choose_preview(full, [&](const QString& preview) -> const QString* {
        const auto it = previews.find(preview.toStdString());
        if (it == previews.end())
            return nullptr;
        owner_holder = QString::fromStdString(text_of(*it));
        return &owner_holder;
    });
    if (choice.already_recorded) {
        quenor::console("[Add] Preview already exists for this text.");
        return;
    }
    selections_->selection_list()->addItem(choice.preview);
    previews[choice.preview.toStdString()] = text;

    long long log_count = 0;
    try {
        log_count = static_cast<long long>(qa::get_nlp(quenor::app::resource_dir()).count(full));
    } catch (const std::exception& e) {
        quenor::console("[Token Parse Error] ", e.what());
    }
    if (logger_)
        logger_->create_entry(SELECTION_ACTION, quenor::trim(browsing_->url_entry()->text().toStdString()),
                              text, "", log_count);
    if (!append_last_card(this))
        render_right_pane();
}

void QuenorBrowserGUI::render_right_pane() {
    const NotSentMarks marks = not_sent_marks(logger_.get());
    mark_listed_selections(this, marks);
    // Both parts exist before either is held: adding one moves the other.
    annotations_of(current_state_);
    Json& counts = token_counts_of(current_state_);
    const Json& annotations = annotations_of(current_state_);
    if (annotations.empty()) {
        show_right_html(QString::fromStdString(qa::empty_pane_page()));
        mark_pane_loading(this);
        return;
    }
    // Missing counts are worked out first: adding them moves the keys the map below views.
    std::vector<std::string> missing;
    {
        const auto known = counts_by_text(counts);
        for (const Json& item : annotations)
            if (std::string text = text_of(item); !known.count(text))
                missing.push_back(std::move(text));
    }
    for (const std::string& text : missing)
        counts[text] = _token_count(text);
    const auto known = counts_by_text(counts);

    const qa::PaneSpan span =
        qa::pane_page_span(chosen_pane_page(right_view_->page(), annotations.size()), annotations.size());
    std::vector<qa::PaneCard> cards;
    cards.reserve(span.end - span.first);
    long long total = 0;
    std::size_t not_sent = 0;
    for (std::size_t i = 0; i < annotations.size(); ++i) {
        const std::string& text = text_of(annotations[i]);
        const long long n = known.at(text);
        std::string why = mark_of(marks, text);
        if (why.empty())
            total += n;
        else
            ++not_sent;
        if (i >= span.first && i < span.end)
            cards.push_back({text, n, std::move(why)});
    }
    const qa::PaneFigures figures{
        total, quenor::cost_cents(total, rate_cents_per_1k()), rate_cents_per_1k(), balance_cents(), not_sent,
        span};
    // No script goes into the page itself: one there would run in the page's world, which has no
    // bridge. The double-click handler comes with the bridge, in the bridge's world.
    show_right_html(QString::fromStdString(
        qa::build_pane_page(read_page_resource(PANE_TEMPLATE_FILE), std::string(), cards, figures)));
    mark_pane_loading(this);
}

void QuenorBrowserGUI::show_pane_page(long long page) {
    const std::size_t cards = annotations_of(current_state_).size();
    choose_pane_page(right_view_->page(), page < 0 ? 0 : static_cast<std::size_t>(page), cards);
    render_right_pane();
}

void QuenorBrowserGUI::remove_annotation_by_index(long long index) {
    try {
        Json& annotations = annotations_of(current_state_);
        if (index < 0 || index >= static_cast<long long>(annotations.size())) {
            quenor::console("[Remove] Invalid index: ", index);
            return;
        }
        const std::string text = text_of(annotations[static_cast<std::size_t>(index)]);
        const auto undo_step = _record_selection_removal(text);
        annotations.erase(annotations.begin() + index);
        token_counts_of(current_state_).erase(text);
        if (logger_) {
            try {
                logger_->delete_selection(quenor::LogManager::logged_text(text));
            } catch (const std::exception& e) {
                quenor::console("[Remove] logger.delete_selection error: ", e.what());
            }
        }
        _remove_item_from_list(QString::fromStdString(text));
        render_right_pane();
    } catch (const std::exception& e) {
        quenor::console("[Remove] remove_annotation_by_index error: ", e.what());
    }
}

void QuenorBrowserGUI::remove_annotation_by_text(const QString& text) {
    const std::string trimmed = quenor::trim(text.toStdString());
    if (trimmed.empty()) {
        quenor::console("[Remove] Empty text to remove.");
        return;
    }
    const Json& annotations = annotations_of(current_state_);
    if (annotations.empty()) {
        quenor::console("[Remove] No annotations to remove from.");
        return;
    }
    std::vector<QString> forms;
    for (const Json& item : annotations)
        forms.push_back(_normalize_for_match(QString::fromStdString(text_of(item))));
    const int index =
        qa::pick_annotation_to_remove(forms, _normalize_for_match(QString::fromStdString(trimmed)));
    if (index < 0) {
        quenor::console("[Remove] No matching annotation found for selection.");
        return;
    }
    remove_annotation_by_index(index);
}

QString QuenorBrowserGUI::_normalize_for_match(const QString& text) const {
    return qa::normalize_for_match(text);
}

void QuenorBrowserGUI::_remove_item_from_list(const QString& text) {
    if (text.isEmpty())
        return;
    const std::string wanted = quenor::trim(text.toStdString());
    Json& previews = preview_map_of(current_state_);
    for (auto it = previews.begin(); it != previews.end(); ++it) {
        if (text_of(it.value()) != wanted)
            continue;
        const std::string preview = it.key();
        const QString preview_text = QString::fromStdString(preview);
        for (int row = 0; row < selections_->selection_list()->count(); ++row)
            if (selections_->selection_list()->item(row)->text() == preview_text) {
                take_item(selections_->selection_list(), selections_->selection_list()->item(row));
                break;
            }
        previews.erase(preview);
        quenor::console("[UI] Removed preview item: ", preview);
        return;
    }
    for (int row = 0; row < selections_->selection_list()->count(); ++row) {
        QListWidgetItem* item = selections_->selection_list()->item(row);
        const std::string item_text = quenor::trim(item->text().toStdString());
        if (wanted.compare(0, item_text.size(), item_text) == 0) {
            const std::string shown = item->text().toStdString();
            take_item(selections_->selection_list(), item);
            quenor::console("[UI] Removed preview item (prefix): ", shown);
            return;
        }
    }
    quenor::console("[UI] Warning: No matching preview found for: ", wanted);
}

void QuenorBrowserGUI::show_right_copy_menu(const QPoint& position) {
    QMenu menu(right_view_);
    QAction* copy = menu.addAction(QStringLiteral("📄 Copy"));
    QAction* paste = menu.addAction(QStringLiteral("📋 Paste"));
    QAction* select_all = menu.addAction(QStringLiteral("Select All"));
    menu.addSeparator();
    QAction* copy_image = menu.addAction(QStringLiteral("Copy Image (if any)"));
    QAction* copy_link = menu.addAction(QStringLiteral("Copy Link (if any)"));
    menu.addSeparator();
    QAction* export_sample = menu.addAction(QStringLiteral("⬇️ Export This Sample…"));
    QAction* remove = menu.addAction(QStringLiteral("🗑 Remove highlighted"));
    QAction* chosen = menu.exec(right_view_->mapToGlobal(position));
    QWebEnginePage* page = right_view_->page();
    if (chosen == copy)
        page->triggerAction(QWebEnginePage::Copy);
    else if (chosen == paste)
        page->triggerAction(QWebEnginePage::Paste);
    else if (chosen == select_all)
        page->triggerAction(QWebEnginePage::SelectAll);
    else if (chosen == copy_image)
        page->triggerAction(QWebEnginePage::CopyImageToClipboard);
    else if (chosen == copy_link)
        page->triggerAction(QWebEnginePage::CopyLinkToClipboard);
    else if (chosen == export_sample)
        _export_current_sample_dialog();
    else if (chosen == remove)
        _remove_highlighted();
}

void QuenorBrowserGUI::_remove_highlighted() {
    QPointer<QuenorBrowserGUI> self(this);
    right_view_->page()->runJavaScript(TRIMMED_SELECTION_SCRIPT, JSBridge::SCRIPT_WORLD,
                                       [self](const QVariant& result) {
                                           if (!self || !result.isValid())
                                               return;
                                           const QString text = result.toString();
                                           if (!text.isEmpty())
                                               self->remove_annotation_by_text(text);
                                       });
}

void QuenorBrowserGUI::scroll_to_selection(QListWidgetItem* item) {
    if (!item)
        return;
    const Json& previews = preview_map_of(current_state_);
    const auto it = previews.find(item->text().toStdString());
    const std::string full = it != previews.end() ? text_of(*it) : quenor::trim(item->text().toStdString());
    const QString script = scroll_script_call(full);
    // A card on another page of the pane is found by drawing that page and scrolling once it is in.
    QPointer<QuenorBrowserGUI> self(this);
    right_view_->page()->runJavaScript(
        script, JSBridge::SCRIPT_WORLD, [self, full, script](const QVariant& found) {
            if (!self || found.toInt() != 0)
                return;
            const Json& annotations = annotations_of(self->current_state_);
            for (std::size_t i = 0; i < annotations.size(); ++i)
                if (text_of(annotations[i]) == full) {
                    QWebEnginePage* page = self->right_view_->page();
                    choose_pane_page(page, qa::pane_page_of(i), annotations.size());
                    page->setProperty(PANE_PENDING_SCROLL, script);
                    self->render_right_pane();
                    return;
                }
        });
}

std::optional<std::string> QuenorBrowserGUI::_selection_full_text(QListWidgetItem* item) {
    const std::string preview = item->text().toStdString();
    const std::string trimmed = quenor::trim(preview);
    const Json& previews = preview_map_of(current_state_);
    if (const auto it = previews.find(preview); it != previews.end())
        return text_of(*it);
    const Json& annotations = annotations_of(current_state_);
    for (const Json& a : annotations)
        if (text_of(a) == trimmed)
            return trimmed;
    for (const Json& a : annotations)
        if (text_of(a).compare(0, trimmed.size(), trimmed) == 0)
            return text_of(a);
    return std::nullopt;
}

void QuenorBrowserGUI::show_selection_list_context_menu(const QPoint& position) {
    QListWidgetItem* item = selections_->selection_list()->itemAt(position);
    if (!item)
        return;
    const std::optional<std::string> full = _selection_full_text(item);
    if (!full) {
        quenor::console("[Context Menu] No match found for preview: ", item->text().toStdString());
        return;
    }
    QMenu menu(selections_->selection_list());
    QAction* remove = menu.addAction(QStringLiteral("❌ Remove from selections"));
    remove->setShortcut(QKeySequence::Delete); // shown in the menu; the list's own Delete does the same
    if (menu.exec(selections_->selection_list()->viewport()->mapToGlobal(position)) != remove)
        return;
    // The menu runs its own event loop, in which a page script may already have removed the item.
    QListWidgetItem* still_listed = nullptr;
    for (int row = 0; row < selections_->selection_list()->count(); ++row)
        if (selections_->selection_list()->item(row) == item)
            still_listed = item;
    _remove_from_selections(still_listed, QString::fromStdString(*full));
}

void QuenorBrowserGUI::_remove_from_selections(QListWidgetItem* item, const QString& full_text) {
    const std::string text = full_text.toStdString();
    const auto undo_step = _record_selection_removal(text);
    Json& annotations = annotations_of(current_state_);
    bool found = false;
    for (auto it = annotations.begin(); it != annotations.end(); ++it)
        if (text_of(*it) == text) {
            annotations.erase(it);
            found = true;
            break;
        }
    if (!found)
        quenor::console("[Context Menu] Annotation not found in list:\n", text);
    token_counts_of(current_state_).erase(text);
    if (logger_) {
        try {
            logger_->delete_selection(quenor::LogManager::logged_text(text));
        } catch (const std::exception& e) {
            quenor::console("[Logger Error] Failed to delete: ", e.what());
        }
    }
    if (item) {
        preview_map_of(current_state_).erase(item->text().toStdString());
        take_item(selections_->selection_list(), item);
    }
    render_right_pane();
}
