/*
 * Carries out the steps of a user's story on the real window: it writes documents, opens and
 * highlights them, presses Process and finds the resulting rows. Each step acts through key
 * presses, clicks or page scripts and, where the effect comes later, polls until it shows.
 * SlowProxy stands between the application and the router and forwards requests after a delay that
 * a test can change while it runs.
 */
#include "tests/e2e/flow_helpers.h"

#include "app/browsing_panel.h"
#include "app/history_list.h"
#include "app/history_panel.h"
#include "app/quenor_browser_gui.h"
#include "app/selections_panel.h"
#include "browsing/js_bridge.h"
#include "router/http_client.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/web_wait.h"

#include <QDir>
#include <QFile>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QPushButton>
#include <QTest>
#include <QWebEngineView>

#include <httplib.h>

#include <chrono>
#include <thread>

namespace quenor::e2e {

namespace {

QString js_literal(const QString& text) {
    return QString::fromStdString(Json(text.toStdString()).dump(-1, ' ', true));
}

constexpr int PDF_RESOLUTION_DPI = 72;
constexpr int PDF_FONT_POINTS = 12;
constexpr int PDF_MARGIN = 72;
constexpr int PDF_LINE_STEP = 24;
// Where the user lets go of the mouse: inside the left page, near its top left corner.
const QPoint RELEASE_POINT(5, 5);

} // namespace

QString write_text_document(const QString& folder, const QString& name, const QString& text) {
    const QString path = QDir(folder).filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.write(text.toUtf8());
    return path;
}

QString write_pdf_document(const QString& folder, const QString& name, const QStringList& lines) {
    const QString path = QDir(folder).filePath(name);
    QPdfWriter writer(path);
    // At 72 dots per inch one unit is one point, so the margin is an inch and the first three
    // baselines lie at 72, 96 and 120. Lines are neither wrapped nor moved to a new page, so the
    // list has to fit on one.
    writer.setResolution(PDF_RESOLUTION_DPI);
    writer.setPageSize(QPageSize(QPageSize::A4));
    QPainter painter(&writer);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSize(PDF_FONT_POINTS);
    painter.setFont(font);
    int y = PDF_MARGIN;
    for (const QString& line : lines) {
        painter.drawText(PDF_MARGIN, y, line);
        y += PDF_LINE_STEP;
    }
    // Ending the painter finishes the PDF, so the file is complete when the path is returned.
    painter.end();
    return path;
}

bool open_through_address_field(QuenorBrowserGUI& window, const QString& path) {
    window.browsing_panel()->url_entry()->setText(path);
    const bool loaded = testing::wait_for_load(
        window.left_view(), [&] { QTest::keyClick(window.browsing_panel()->url_entry(), Qt::Key_Return); });
    if (!loaded)
        return false;
    // A finished load is not enough: the bridge object appears separately, and it is looked up in
    // the script world named here, not in the page's own.
    return testing::wait_until(
        [&] {
            return testing::run_js(window.left_view(), JSBridge::SCRIPT_WORLD,
                                   QStringLiteral("typeof window.pyBridge"))
                       .toString() == QLatin1String("object");
        },
        UI_WAIT_MS);
}

bool highlight_in_left_view(QuenorBrowserGUI& window, const QString& needle, bool release) {
    // Selects the first match that lies within a single text node; a needle split by an element,
    // such as a bold word, is not found. For cd in abcd the index is 2 and the range runs from 2
    // to 4.
    const QString script =
        QStringLiteral("(function(needle){"
                       "var w=document.createTreeWalker(document.body,NodeFilter.SHOW_TEXT),n;"
                       "while((n=w.nextNode())){var i=n.data.indexOf(needle);if(i<0)continue;"
                       "var r=document.createRange();r.setStart(n,i);r.setEnd(n,i+needle.length);"
                       "var s=window.getSelection();s.removeAllRanges();s.addRange(r);"
                       "return true;}return false;})(") +
        js_literal(needle) + QStringLiteral(")");
    if (!testing::run_js(window.left_view(), script).toBool())
        return false;
    // The capture handler takes only the user's own releases, not events that scripts make up.
    return !release || testing::release_mouse(window.left_view(), RELEASE_POINT);
}

std::vector<std::string> annotations_of(const QuenorBrowserGUI& window) {
    std::vector<std::string> out;
    const Json& annotations = window.current_state().value("annotations", Json::array());
    for (const Json& a : annotations)
        if (a.is_string())
            out.push_back(a.get<std::string>());
    return out;
}

int sample_item(const QuenorBrowserGUI& window, const std::string& timestamp, int index) {
    // Read through the item data the list hands out, as the window's own operations read it.
    for (int row = 0; row < window.history_panel()->results_list()->count(); ++row) {
        const QVariantMap data =
            window.history_panel()->results_list()->index_at(row).data(Qt::UserRole).toMap();
        if (data.value(QStringLiteral("timestamp")).toString().toStdString() == timestamp &&
            data.value(QStringLiteral("index")).toInt() == index)
            return row;
    }
    return -1;
}

void click_item(QuenorBrowserGUI& window, int row) {
    quenor::app::HistoryList* list = window.history_panel()->results_list();
    const QModelIndex item = list->index_at(row);
    // visualRect gives viewport coordinates, so the row has to be scrolled into view before its
    // centre can be clicked. A -1 from sample_item has to be ruled out by the caller.
    list->scrollTo(item);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualRect(item).center());
}

// Keys are compared as text, so the greatest is also the newest only while timestamps sort the
// same way as text and as time.
std::string latest_key(const QuenorBrowserGUI& window) {
    std::string latest;
    for (const std::string& key : window.processed_results().keys())
        if (key > latest)
            latest = key;
    return latest;
}

bool process_and_wait(QuenorBrowserGUI& window, int timeout_ms) {
    const std::size_t before = window.processed_results().size();
    QTest::mouseClick(window.selections_panel()->process_button(), Qt::LeftButton);
    // An idle window meets this condition too, so the click must have disabled the button or shown
    // the spinner before the first look. A job that ends without a new record returns false, just
    // as a time-out does.
    const bool ended = testing::wait_until(
        [&] {
            return window.selections_panel()->process_button()->isEnabled() &&
                   window.selections_panel()->spinner_label()->isHidden();
        },
        timeout_ms);
    return ended && window.processed_results().size() > before;
}

struct SlowProxy::Impl {
    std::string target;
    httplib::Server server;
    std::thread thread;
    int port = 0;
};

// The handler runs on the server's threads while the test sets the delays, which is why they are
// atomic.
SlowProxy::SlowProxy(std::string target_base) : impl_(std::make_unique<Impl>()) {
    impl_->target = std::move(target_base);
    const auto forward = [this](const httplib::Request& req, httplib::Response& res) {
        http::Request out;
        out.method = req.method;
        out.url = impl_->target + req.target;
        out.body = req.body;
        out.timeout_ms = JOB_WAIT_MS;
        // Only these headers are passed on; another one the router comes to need has to be added
        // here.
        for (const char* name : {"Content-Type", "X-Qnr-User", "X-Qnr-Auth"})
            if (req.has_header(name))
                out.headers[name] = req.get_header_value(name);
        // The hold comes before the router is asked, so the router also sees the request late.
        // With delays of 100 and 400, a GET of /result/ waits 500 ms and other requests 100.
        int hold = delay_ms.load();
        if (req.method == "GET" && req.path.rfind("/result/", 0) == 0)
            hold += result_delay_ms.load();
        if (hold > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(hold));
        try {
            const http::Response answer = http::perform(out);
            res.status = static_cast<int>(answer.status);
            const auto type = answer.headers.find("content-type");
            res.set_content(answer.body, type != answer.headers.end() ? type->second : "application/json");
        } catch (const std::exception& e) {
            res.status = 502;
            res.set_content(Json{{"error", e.what()}}.dump(), "application/json");
        }
    };
    impl_->server.Get(".*", forward);
    impl_->server.Post(".*", forward);
    // Binding first makes the port known before the thread starts, as listening blocks. The loop
    // below then waits for the server to run, since a stop that came earlier could be missed and
    // leave the destructor's join hanging.
    impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    while (!impl_->server.is_running())
        std::this_thread::yield();
}

SlowProxy::~SlowProxy() {
    // Stopping makes the listening call return so that the join can finish; the thread uses impl_
    // and must end before it is freed.
    impl_->server.stop();
    impl_->thread.join();
}

std::string SlowProxy::base_url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

} // namespace quenor::e2e
