#pragma once
// Steps of the user's stories that both story programs take: documents on disk, highlights in
// the left view, samples in the results list, and a router that answers slowly.
#include "core/json_forms.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class QuenorBrowserGUI;

namespace quenor::e2e {

// Writes a small text file and returns its path.
QString write_text_document(const QString& folder, const QString& name, const QString& text);
// Writes a one-page PDF whose lines are the given lines, drawn with Qt's own PDF writer.
QString write_pdf_document(const QString& folder, const QString& name, const QStringList& lines);

// Types path into the address field, presses Return and waits until the left view has the
// document and the page bridge is ready. False on time-out.
bool open_through_address_field(QuenorBrowserGUI& window, const QString& path);

// Highlights needle in the left view's page; with release, the user lets go of the mouse over the
// page. False when the page does not hold needle (or the release did not reach the page).
bool highlight_in_left_view(QuenorBrowserGUI& window, const QString& needle, bool release);

// The annotations the window holds now, in order.
std::vector<std::string> annotations_of(const QuenorBrowserGUI& window);

// The results list's row of (timestamp, index), or -1.
int sample_item(const QuenorBrowserGUI& window, const std::string& timestamp, int index);
// Clicks a row of the results list where the user would.
void click_item(QuenorBrowserGUI& window, int row);

// The greatest timestamp key of the window's results store ("" when empty).
std::string latest_key(const QuenorBrowserGUI& window);

// Presses Process and waits until the job has ended (spinner hidden, button enabled). True when
// the store gained a record.
bool process_and_wait(QuenorBrowserGUI& window, int timeout_ms);

// A cpp-httplib proxy in front of the router that holds every answer back for a while.
class SlowProxy {
  public:
    explicit SlowProxy(std::string target_base);
    ~SlowProxy();
    std::string base_url() const;
    // Milliseconds each answer is held back; result_delay_ms applies to GET /result/... only.
    std::atomic<int> delay_ms{0};
    std::atomic<int> result_delay_ms{0};

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace quenor::e2e
