#pragma once
// A one-line label that, when its column is narrower than its text, draws the start of the text
// followed by "…" and offers the whole text as its tooltip. text() and the accessible name stay
// the whole text, so readers, tests and callers see what was set, not what fits. setText() is not
// virtual: the tooltip follows a new text when the label is next painted or resized.
#include <QLabel>
#include <QString>

namespace quenor::app {

class ElidedLabel : public QLabel {
    Q_OBJECT
  public:
    explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

    // What is drawn at the current width: text(), or its start and "…".
    QString shown_text() const;
    bool elided() const { return shown_text() != text(); }

    // Narrow enough for "…" alone: the label gives way to its neighbours instead of pushing the
    // column wider than the window leaves it.
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    QRect text_rect() const;
    // The tooltip says the whole text while part of it is hidden, and nothing otherwise.
    void sync_tooltip();
};

} // namespace quenor::app
