#pragma once
#include <QString>

namespace quenor::app {
// The main window's one style sheet; single widgets override it where they differ.
QString main_window_style();
} // namespace quenor::app
