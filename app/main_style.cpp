#include "app/main_style.h"

namespace quenor::app {

QString main_window_style() {
    return QStringLiteral(R"QSS(
QMainWindow {
    background: qlineargradient(x1:0, y1:0, x2:1, y2:1,
        stop:0 rgba(247, 125, 255, 1), stop:1 rgba(105, 240, 245, 234));
}
QWidget {
    color: rgba(38, 32, 58, 0.92);
    font-family: "Segoe UI", "Inter", "Arial";
    font-size: 12px;
}
QLabel {
    color: rgba(38, 32, 58, 0.9);
    font-size: 15px;
    font-weight: 550;
}
QLineEdit {
    background: rgba(255, 255, 255, 0.55);
    border: 1px solid rgba(120, 100, 200, 0.22);
    border-radius: 12px;
    padding: 7px 10px;
}
QLineEdit:focus {
    border: 1px solid rgba(105, 240, 234, 0.60);
    background: rgba(255, 255, 255, 0.70);
}
QPushButton {
    background: rgba(255, 255, 255, 0.52);
    border: 1px solid rgba(120, 100, 200, 0.20);
    border-radius: 12px;
    padding: 7px 10px;
}
QPushButton:hover { background: rgba(105, 240, 234, 0.22); }
QPushButton:pressed { background: rgba(120, 100, 200, 0.18); }
QPushButton:disabled { color: rgba(38, 32, 58, 0.35); background: rgba(255, 255, 255, 0.28); }
QPushButton:checked { background: rgba(105, 240, 234, 0.26); }
QComboBox {
    background: rgba(255, 255, 255, 0.55);
    border-radius: 12px;
    padding: 6px 10px;
    min-height: 30px;
}
QComboBox::drop-down { width: 26px; border: none; }
QComboBox QAbstractItemView {
    background: #1A1F4F;
    color: #EAF0FF;
}
QComboBox QAbstractItemView::item { padding: 8px 10px; border-radius: 8px; }
QComboBox QAbstractItemView::item:hover { background: rgba(90, 220, 255, 0.10); }
QComboBox QAbstractItemView::item:selected { background: rgba(90, 220, 255, 0.18); }
QListWidget {
    background: rgba(255, 255, 255, 0.58);
    border: 1px solid rgba(120, 100, 200, 0.18);
    border-radius: 14px;
    padding: 6px;
}
QListWidget::item {
    padding: 8px 10px;
    border-radius: 12px;
    background: rgba(255, 255, 255, 0.18);
}
QListWidget::item:hover { background: rgba(105, 240, 234, 0.18); }
QListWidget::item:selected {
    background: rgba(105, 240, 234, 0.28);
    border: 1px solid rgba(105, 240, 234, 0.45);
}
QCheckBox { spacing: 8px; }
QCheckBox::indicator { width: 16px; height: 16px; border-radius: 5px; }
QCheckBox::indicator:checked { background: rgba(105, 240, 234, 0.35); }
QSplitter { background: rgba(255, 255, 255, 0.18); }
QSplitter::handle { background: rgba(120, 100, 200, 0.10); border-radius: 3px; }
QWidget#menu_widget {
    background: rgba(0, 85, 130, 0.55);
    border: 1px solid rgba(120, 190, 255, 0.10);
    border-radius: 14px;
}
QWidget#results_widget {
    background: rgba(18, 24, 58, 0.30);
    border: 1px solid rgba(120, 190, 255, 0.10);
    border-radius: 14px;
}
QLabel#balance_label, QLabel#memory_label {
    font-weight: 700;
    color: rgba(220, 235, 255, 0.92);
}
QLabel#results_caption {
    font-weight: 700;
    color: rgba(232, 236, 247, 0.92);
}
QCheckBox#qnr_only_toggle { color: white; }
QPushButton#logout_button {
    color: rgba(255, 160, 160, 0.95);
    font-weight: 700;
    border: 1px solid rgba(255, 160, 160, 0.20);
}
QPushButton#logout_button:hover {
    background: rgba(255, 160, 160, 0.08);
    border: 1px solid rgba(255, 160, 160, 0.30);
}
QPushButton#logo_button {
    border: none;
    padding: 4px;
    background: transparent;
}
QPushButton#logo_button:hover {
    background: rgba(255, 255, 255, 0.06);
    border-radius: 6px;
}
)QSS");
}

} // namespace quenor::app
