// The keyboard: the window's shortcuts, shown in the tooltips of the controls they stand for (and
// in the menus where there are menus), and a Tab order over every control. Each shortcut does
// what its button does, and only when its button would.
#include "app/quenor_browser_gui.h"

#include "app/arrival_notice.h"
#include "app/browsing_panel.h"
#include "app/history_panel.h"
#include "app/selections_panel.h"

#include "app/history_list.h"
#include "app/job_progress_panel.h"
#include "app/wallet_panel.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QKeySequence>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QUndoStack>
#include <QWebEngineView>

namespace {

// "Reload (F5, Ctrl+R)"
QString with_keys(const QString& tip, const QList<QKeySequence>& keys) {
    QStringList texts;
    for (const QKeySequence& k : keys)
        texts.push_back(k.toString(QKeySequence::NativeText));
    return tip + QStringLiteral(" (") + texts.join(QStringLiteral(", ")) + u')';
}

void show_keys(QWidget* widget, const QString& tip, const QList<QKeySequence>& keys) {
    if (widget)
        widget->setToolTip(with_keys(tip, keys));
}

} // namespace

QKeySequence QuenorBrowserGUI::add_selection_keys() {
    return QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_A);
}

void QuenorBrowserGUI::_install_shortcuts() {
    // Window-wide: they work wherever the focus is in this window, except where the focused
    // control has a meaning of its own for the key (Ctrl+Z in the address field undoes typing).
    const auto action = [this](const QString& name, const QList<QKeySequence>& keys, auto&& run) {
        auto* a = new QAction(name, this);
        a->setObjectName(name);
        a->setShortcuts(keys);
        a->setShortcutContext(Qt::WindowShortcut);
        connect(a, &QAction::triggered, this, std::forward<decltype(run)>(run));
        addAction(a);
        return a;
    };
    // Only when the control it stands for has the focus (Delete in a list).
    const auto widget_action = [this](QWidget* owner, const QString& name, const QList<QKeySequence>& keys,
                                      auto&& run) {
        auto* a = new QAction(name, owner);
        a->setObjectName(name);
        a->setShortcuts(keys);
        a->setShortcutContext(Qt::WidgetShortcut);
        connect(a, &QAction::triggered, this, std::forward<decltype(run)>(run));
        owner->addAction(a);
        return a;
    };

    const QKeySequence ctrl_l(Qt::CTRL | Qt::Key_L);
    const QKeySequence ctrl_o(Qt::CTRL | Qt::Key_O);
    const QKeySequence alt_left(Qt::ALT | Qt::Key_Left);
    const QKeySequence alt_right(Qt::ALT | Qt::Key_Right);
    const QList<QKeySequence> reload_keys{QKeySequence(Qt::Key_F5), QKeySequence(Qt::CTRL | Qt::Key_R)};
    // Return on the main keyboard, Enter on the keypad.
    const QList<QKeySequence> process_keys{QKeySequence(Qt::CTRL | Qt::Key_Return),
                                           QKeySequence(Qt::CTRL | Qt::Key_Enter)};
    const QKeySequence ctrl_h(Qt::CTRL | Qt::Key_H);
    const QKeySequence ctrl_f(Qt::CTRL | Qt::Key_F);
    const QKeySequence ctrl_e(Qt::CTRL | Qt::Key_E);
    const QKeySequence del(Qt::Key_Delete);
    const QKeySequence escape(Qt::Key_Escape);
    const QKeySequence sync_keys(Qt::CTRL | Qt::SHIFT | Qt::Key_S);

    action(QStringLiteral("focus_address"), {ctrl_l}, [this] { browsing_->focus_address(); });
    open_file_action_ = action(QStringLiteral("open_file"), {ctrl_o}, [this] { open_file(); });
    action(QStringLiteral("back"), {alt_left}, [this] {
        if (browsing_->back_button()->isEnabled())
            go_back();
    });
    action(QStringLiteral("forward"), {alt_right}, [this] {
        if (browsing_->forward_button()->isEnabled())
            go_forward();
    });
    action(QStringLiteral("reload"), reload_keys, [this] {
        if (browsing_->reload_button()->isEnabled())
            reload_page();
    });
    action(QStringLiteral("process"), process_keys, [this] {
        if (selections_->process_button()->isEnabled())
            process_selections();
    });
    action(QStringLiteral("history"), {ctrl_h}, [this] {
        if (history_->qnr_only_toggle()->isEnabled())
            history_->qnr_only_toggle()->toggle();
    });
    action(QStringLiteral("search_history"), {ctrl_f}, [this] { focus_history_search(); });
    // What the page's menu does with a highlight, without the mouse: the text selected with the
    // keyboard is added, and the menu key opens the page's own menu where the mouse would.
    action(QStringLiteral("add_selection"), {add_selection_keys()}, [this] { capture_and_add_selection(); });
    auto* page_menu = new QAction(QStringLiteral("page_menu"), left_view_);
    page_menu->setObjectName(QStringLiteral("page_menu"));
    page_menu->setShortcuts({QKeySequence(Qt::Key_Menu), QKeySequence(Qt::SHIFT | Qt::Key_F10)});
    page_menu->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(page_menu, &QAction::triggered, this,
            [this] { show_left_context_menu(left_view_->rect().center()); });
    left_view_->addAction(page_menu);
    sync_now_action_ = action(QStringLiteral("sync_now"), {sync_keys}, [this] { sync_now(); });
    action(QStringLiteral("export_selected"), {ctrl_e}, [this] {
        if (history_->export_result_button()->isEnabled())
            export_selected_result();
    });
    widget_action(selections_->selection_list(), QStringLiteral("remove_selection"), {del},
                  [this] { remove_current_selection(); });
    widget_action(history_->results_list(), QStringLiteral("delete_sample"), {del}, [this] {
        if (history_->delete_result_button()->isEnabled())
            delete_selected_result();
    });
    // Escape empties the search; on an empty field it hands the focus back to the list.
    widget_action(history_->history_search(), QStringLiteral("close_search"), {escape}, [this] {
        if (!history_->search_text().isEmpty())
            history_->clear_search();
        else
            history_->results_list()->setFocus(Qt::ShortcutFocusReason);
    });

    show_keys(browsing_->back_button(), QStringLiteral("Back"), {alt_left});
    show_keys(browsing_->forward_button(), QStringLiteral("Forward"), {alt_right});
    show_keys(browsing_->reload_button(), QStringLiteral("Reload"), reload_keys);
    show_keys(browsing_->url_entry(), QStringLiteral("Address or file path"), {ctrl_l});
    show_keys(browsing_->open_button(), QStringLiteral("Open File"), {ctrl_o});
    show_keys(selections_->process_button(), QStringLiteral("Process the selections"),
              {process_keys.front()});
    show_keys(history_->qnr_only_toggle(), history_->qnr_only_toggle()->toolTip(), {ctrl_h});
    show_keys(history_->export_result_button(), QStringLiteral("Export Selected"), {ctrl_e});
    history_->delete_result_button()->setToolTip(
        QStringLiteral("Delete the current sample (%1 in the list; %2 undoes)")
            .arg(del.toString(QKeySequence::NativeText),
                 undo_action_->shortcut().toString(QKeySequence::NativeText)));
    selections_->selection_list()->setToolTip(
        QStringLiteral("Your selections: %1 removes the chosen one, %2 brings it back")
            .arg(del.toString(QKeySequence::NativeText),
                 undo_action_->shortcut().toString(QKeySequence::NativeText)));
    show_keys(history_->history_search(), history_->history_search()->toolTip(), {ctrl_f});
    show_keys(history_->sync_now_button(), QStringLiteral("Sync the history with your other machines now"),
              {sync_keys});
    _set_tab_order();
}

void QuenorBrowserGUI::_set_tab_order() {
    // Top bar, menu column, results column, then the views: every control is reached before
    // the focus enters a page, where Tab moves between the page's own elements.
    QList<QWidget*> chain = browsing_->focus_chain() + selections_->focus_chain() + history_->focus_chain();
    chain << arrival_->arrival_show_button() << left_view_ << right_view_;
    QWidget* previous = nullptr;
    for (QWidget* w : chain) {
        if (!w)
            continue;
        if (previous)
            QWidget::setTabOrder(previous, w);
        previous = w;
    }
}
