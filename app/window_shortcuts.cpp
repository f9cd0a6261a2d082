// The keyboard: the window's shortcuts, shown in the tooltips of the controls they stand for (and
// in the menus where there are menus), and a Tab order over every control. Each shortcut does
// what its button does, and only when its button would.
#include "app/quenor_browser_gui.h"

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

    focus_address_action = action(QStringLiteral("focus_address"), {ctrl_l}, [this] {
        url_entry->setFocus(Qt::ShortcutFocusReason);
        url_entry->selectAll();
    });
    open_file_action = action(QStringLiteral("open_file"), {ctrl_o}, [this] { open_file(); });
    back_action = action(QStringLiteral("back"), {alt_left}, [this] {
        if (back_button->isEnabled())
            go_back();
    });
    forward_action = action(QStringLiteral("forward"), {alt_right}, [this] {
        if (forward_button->isEnabled())
            go_forward();
    });
    reload_action = action(QStringLiteral("reload"), reload_keys, [this] {
        if (reload_button->isEnabled())
            reload_page();
    });
    process_action = action(QStringLiteral("process"), process_keys, [this] {
        if (process_button->isEnabled())
            process_selections();
    });
    history_action = action(QStringLiteral("history"), {ctrl_h}, [this] {
        if (qnr_only_toggle->isEnabled())
            qnr_only_toggle->toggle();
    });
    search_action = action(QStringLiteral("search_history"), {ctrl_f}, [this] { focus_history_search(); });
    export_action = action(QStringLiteral("export_selected"), {ctrl_e}, [this] {
        if (export_result_button->isEnabled())
            export_selected_result();
    });
    remove_selection_action = widget_action(selection_list, QStringLiteral("remove_selection"), {del},
                                            [this] { remove_current_selection(); });
    delete_sample_action = widget_action(results_list, QStringLiteral("delete_sample"), {del}, [this] {
        if (delete_result_button->isEnabled())
            delete_selected_result();
    });
    if (history_search) {
        // Escape empties the search; on an empty field it hands the focus back to the list.
        close_search_action = widget_action(history_search, QStringLiteral("close_search"), {escape}, [this] {
            if (!history_search->text().isEmpty())
                history_search->clear();
            else
                results_list->setFocus(Qt::ShortcutFocusReason);
        });
    }

    show_keys(back_button, QStringLiteral("Back"), {alt_left});
    show_keys(forward_button, QStringLiteral("Forward"), {alt_right});
    show_keys(reload_button, QStringLiteral("Reload"), reload_keys);
    show_keys(url_entry, QStringLiteral("Address or file path"), {ctrl_l});
    show_keys(open_button, QStringLiteral("Open File"), {ctrl_o});
    show_keys(process_button, QStringLiteral("Process the selections"), {process_keys.front()});
    show_keys(qnr_only_toggle, qnr_only_toggle->toolTip(), {ctrl_h});
    show_keys(export_result_button, QStringLiteral("Export Selected"), {ctrl_e});
    if (delete_result_button)
        delete_result_button->setToolTip(
            QStringLiteral("Delete the current sample (%1 in the list; %2 undoes)")
                .arg(del.toString(QKeySequence::NativeText),
                     undo_action->shortcut().toString(QKeySequence::NativeText)));
    selection_list->setToolTip(QStringLiteral("Your selections: %1 removes the chosen one, %2 brings it back")
                                   .arg(del.toString(QKeySequence::NativeText),
                                        undo_action->shortcut().toString(QKeySequence::NativeText)));
    if (history_search)
        show_keys(history_search, history_search->toolTip(), {ctrl_f});
    _set_tab_order();
}

void QuenorBrowserGUI::_set_tab_order() {
    // Top bar, menu column, results column, then the views: every control is reached before
    // the focus enters a page, where Tab moves between the page's own elements.
    const QList<QWidget*> chain{back_button,
                                forward_button,
                                reload_button,
                                url_entry,
                                open_button,
                                logo_button,
                                split_button,
                                selection_list,
                                segmentation_mode_dropdown,
                                process_button,
                                job_progress_panel_->cancel_job_button(),
                                wallet_panel_->topup_button(),
                                wallet_panel_->cost_confirm_button(),
                                chain_button,
                                logout_button,
                                qnr_only_toggle,
                                history_search,
                                join_button,
                                results_list,
                                export_result_button,
                                delete_result_button,
                                arrival_show_button,
                                left_view,
                                right_view};
    QWidget* previous = nullptr;
    for (QWidget* w : chain) {
        if (!w)
            continue;
        if (previous)
            QWidget::setTabOrder(previous, w);
        previous = w;
    }
}
