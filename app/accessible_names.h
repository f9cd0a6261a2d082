#pragma once
// The words a screen reader says for each control. Labels here often start with an emoji or are
// one ("⬅️", "🔄", "📂 Open File"); a reader would spell those out, or say nothing for an icon. Each
// focusable control gets a name of words: its label without the symbols, else its tooltip's first
// sentence, unless it was given one of its own; its tooltip, which names its shortcut, becomes its
// description.
#include <QString>

class QWidget;

namespace quenor::app {

// label without emoji and other symbols, its spaces collapsed: "📂 Open File" -> "Open File".
QString spoken_words(const QString& label);

// Names every focusable control under root (root included) that has no accessible name yet.
void name_controls_for_readers(QWidget* root);

// A top-level window made of a plain widget is read as a window, not as a pane. Call before
// anything asks how the widget is described.
void read_as_window(QWidget* window);

} // namespace quenor::app
