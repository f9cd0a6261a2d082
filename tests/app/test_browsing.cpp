// The window's web views with the real engine: page policy, new windows, downloads, navigation
// controls, the bridge bootstrap and its isolation from pages, local pages and other local
// files, the application's own pages and document loading.
#include "app/browsing_panel.h"
#include "app/quenor_browser_gui.h"
#include "app/selections_panel.h"
#include "browsing/custom_web_engine_page.h"
#include "browsing/data_scheme_handler.h"
#include "browsing/js_bridge.h"
#include "documents/document_pages.h"
#include "documents/pdf_text.h"
#include "docx/zip_package.h"
#include "tests/support/document_fixtures.h"
#include "tests/support/web_wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <QtMath>

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

using namespace quenor::testing;

namespace {

// The tests click these links through getElementById, so each id here is part of their contract.
// The relative addresses /b and /download resolve against the test server, which means the page
// has to be served by it rather than set as bare HTML.
const char* const PAGE_A = R"(<html><body><p>page a</p>
<a id="blank" target="_blank" href="/b">blank</a>
<a id="file" href="file:///etc/hosts">file</a>
<a id="data" href="data:text/html,hi">data</a>
<a id="ftp" href="ftp://example.com/">ftp</a>
<a id="own" href="quenor:/x.png">own scheme</a>
<a id="http" href="/b">http</a>
<a id="dl" href="/download">download</a>
</body></html>)";

// Gives the whole file as raw bytes. A file that can't be opened gives an empty string, the same
// as an empty file, so a missing fixture shows up later as an empty response and not here. Paths
// starting with ":/" read from Qt's built-in resources.
std::string read_file(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

// QUENOR_TEST_PAGES has to be a string literal from the build, since it is joined to "/" by the
// preprocessor and compiler, not at run time.
QString page_fixture(const char* name) {
    return QStringLiteral(QUENOR_TEST_PAGES "/") + QLatin1String(name);
}

// One temporary folder, one browser window and one HTTP server on its own thread serve the whole
// suite. The window therefore keeps its address, history, annotations and log from one test to the
// next: tests compare with a count or copy taken beforehand, clear what they need cleared, or
// build a window of their own.
class Browsing : public ::testing::Test {
  protected:
    static inline QTemporaryDir* root = nullptr;
    static inline QuenorBrowserGUI* window = nullptr;
    static inline httplib::Server* server = nullptr;
    static inline std::thread* server_thread = nullptr;
    static inline int port = 0;

    static void SetUpTestSuite() {
        root = new QTemporaryDir();
        // Has to come before the window is constructed, so that its constructor already finds the
        // variable pointing into the temporary folder.
        qputenv("LOCALAPPDATA", root->path().toLocal8Bit());
        window = new QuenorBrowserGUI();
        server = new httplib::Server();
        server->Get("/a", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(PAGE_A, "text/html");
        });
        server->Get("/b", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html><body>page b</body></html>", "text/html");
        });
        // A hostile page with a same-origin and a cross-origin frame, and Qt's own channel
        // library for them to use as the application's scripts do.
        for (const char* name : {"bridge_attack.html", "bridge_attack_frame.html", "bridge_attack.js"}) {
            const std::string body = read_file(page_fixture(name));
            const char* type =
                QLatin1String(name).endsWith(QLatin1String(".js")) ? "text/javascript" : "text/html";
            // The handler runs later, on the server's side, when this iteration's locals are gone,
            // so it holds its own copy of the body. Copying the pointer in type is enough because
            // it points to a string literal.
            server->Get(std::string("/") + name,
                        [body, type](const httplib::Request&, httplib::Response& res) {
                            res.set_content(body, type);
                        });
        }
        const std::string channel_library = read_file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
        server->Get("/qwebchannel.js", [channel_library](const httplib::Request&, httplib::Response& res) {
            res.set_content(channel_library, "text/javascript");
        });
        server->Get("/download", [](const httplib::Request&, httplib::Response& res) {
            // The attachment header makes the engine start a download instead of navigating to the
            // response.
            res.set_header("Content-Disposition", "attachment; filename=\"x.bin\"");
            res.set_content(std::string(1024, 'x'), "application/octet-stream");
        });
        // Binding is separate from listening so that the port is known before the thread starts
        // and before local() builds an address from it. The system picks a free port, which keeps
        // test programs running side by side from colliding.
        port = server->bind_to_any_port("127.0.0.1");
        server_thread = new std::thread([] { server->listen_after_bind(); });
        // Returns to the tests once the server reports that it is running, so that none of them
        // begins while the thread is still starting.
        while (!server->is_running())
            std::this_thread::yield();
    }
    static void TearDownTestSuite() {
        // The order matters: stop() makes listen_after_bind() return, which lets join() finish,
        // and the server can be deleted only when its thread no longer uses it. The folder goes
        // last, because deleting a QTemporaryDir removes it from the disk and the window was set
        // up to work there.
        server->stop();
        server_thread->join();
        delete server_thread;
        delete server;
        delete window;
        delete root;
    }

    static QUrl local(const char* path) {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QLatin1String(path)));
    }
    // The bridge appears some time after the page has loaded, so this polls for it. It asks in the
    // application's script world, because the page's own world reports "undefined" even when the
    // bridge is there.
    static bool bridge_ready(QWebEngineView* view) {
        return wait_until([view] {
            return run_js(view, JSBridge::SCRIPT_WORLD, QStringLiteral("typeof window.pyBridge"))
                       .toString() == QLatin1String("object");
        });
    }
    // Takes a fresh copy from the window's state on each call, so a list saved earlier stays as it
    // was when the state changes. A state without the key counts as having no annotations.
    static std::vector<std::string> annotations() {
        std::vector<std::string> out;
        for (const auto& a : window->current_state().value("annotations", quenor::Json::array()))
            out.push_back(a.get<std::string>());
        return out;
    }
    // The check for a body covers a document that is still being built. textContent keeps line
    // breaks and spaces as they stand in the page, which the exact comparisons with file contents
    // depend on.
    static QString body_text(QWebEngineView* view) {
        return run_js(view, QStringLiteral("document.body ? document.body.textContent : ''")).toString();
    }
    // Only builds the path; nothing is created. The folder is shared by the suite, so a name used
    // in two tests means the same file.
    std::string tmp(const char* name) { return root->filePath(QString::fromUtf8(name)).toStdString(); }
    // Hands the load to wait_for_load as a callback, to be started from there. Success means that
    // some page loaded, not that the document was accepted: a refused or broken document also
    // gives true, since the application answers with a page of its own. Callers check the text as
    // well.
    bool load_file(const std::string& path, int timeout_ms = quenor::testing::LOAD_TIMEOUT_MS) {
        return wait_for_load(
            window->left_view(), [&] { window->load_file(QString::fromStdString(path)); }, timeout_ms);
    }
};

TEST_F(Browsing, filterRefusesEverySchemeButHttpAndHttps) {
    // An empty second field means that the address is let through; otherwise it is the start of
    // the expected log line, which goes on after it. QUrl lowers the case of a scheme, so "HTTP"
    // and "FILE" must behave like their lower-case forms.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"https://example.com/", ""},
        {"http://example.com/", ""},
        {"HTTP://example.com/", ""},
        {"file:///etc/hosts", "[SECURITY] Blocked navigation to: "},
        {"data:text/html,x", "[SECURITY] Blocked navigation to: "},
        {"blob:https://example.com/1", "[SECURITY] Blocked navigation to: "},
        {"filesystem:https://example.com/t", "[SECURITY] Blocked navigation to: "},
        {"FILE:///etc/hosts", "[SECURITY] Blocked navigation to: "},
        {"ftp://example.com/", "[SECURITY] Blocked non-http scheme: "},
        {"javascript:alert(1)", "[SECURITY] Blocked non-http scheme: "},
        {"quenor:/x.png", "[SECURITY] Blocked non-http scheme: "},
    };
    for (const auto& [url, prefix] : cases) {
        const QString line = CustomWebEnginePage::refusal_line(QUrl(QString::fromLatin1(url)));
        // Allowed addresses need a check of their own, because each string starts with the empty
        // string and startsWith() would accept a refusal too.
        if (*prefix == '\0')
            EXPECT_TRUE(line.isEmpty()) << url;
        else
            EXPECT_TRUE(line.startsWith(QLatin1String(prefix))) << url << " -> " << line.toStdString();
    }
}

TEST_F(Browsing, pageLinksToRefusedSchemesDoNotNavigateButHttpIsFollowed) {
    ASSERT_TRUE(load_and_wait(window->left_view(), local("/a")));
    // Recording begins after /a has loaded. From then on the followed link should be the sole
    // source of address changes, so a refused link that did navigate would leave an entry other
    // than /b.
    QList<QUrl> seen;
    // The connection dies with this scope, so a failed assertion cannot leave it writing into a
    // dead list when later tests navigate.
    QObject scope;
    QObject::connect(window->left_view(), &QWebEngineView::urlChanged, &scope,
                     [&seen](const QUrl& u) { seen.append(u); });
    for (const char* id : {"file", "data", "ftp", "own"})
        run_js(window->left_view(),
               QStringLiteral("document.getElementById('%1').click()").arg(QLatin1String(id)));
    // A refused navigation may still report a failed load after its click returns, so wait for
    // the followed link's address and content rather than for the next loadFinished.
    run_js(window->left_view(), QStringLiteral("document.getElementById('http').click()"));
    // The address can change before the new document is in place, so both the address and the
    // finished state are waited for.
    ASSERT_TRUE(wait_until([&] {
        return window->left_view()->url() == local("/b") &&
               run_js(window->left_view(), QStringLiteral("document.readyState")).toString() ==
                   QLatin1String("complete");
    }));
    EXPECT_EQ(window->left_view()->url(), local("/b"));
    for (const QUrl& u : seen)
        EXPECT_EQ(u, local("/b"));
    EXPECT_EQ(window->browsing_panel()->url_entry()->text(), local("/b").toString());
}

TEST_F(Browsing, navigationButtonsFollowTheLeftHistory) {
    // A window of its own is needed, as the shared one has history from earlier tests. Both
    // buttons start disabled; after /a and then /b only back is enabled, and going back to /a
    // enables forward.
    QuenorBrowserGUI fresh;
    EXPECT_FALSE(fresh.browsing_panel()->back_button()->isEnabled());
    EXPECT_FALSE(fresh.browsing_panel()->forward_button()->isEnabled());
    EXPECT_TRUE(fresh.browsing_panel()->reload_button()->isEnabled());
    ASSERT_TRUE(load_and_wait(fresh.left_view(), local("/a")));
    ASSERT_TRUE(load_and_wait(fresh.left_view(), local("/b")));
    EXPECT_TRUE(fresh.browsing_panel()->back_button()->isEnabled());
    EXPECT_FALSE(fresh.browsing_panel()->forward_button()->isEnabled());
    ASSERT_TRUE(wait_for_load(fresh.left_view(), [&] { fresh.go_back(); }));
    EXPECT_EQ(fresh.left_view()->url(), local("/a"));
    EXPECT_TRUE(fresh.browsing_panel()->forward_button()->isEnabled());
}

TEST_F(Browsing, blankTargetOpensSharedProfileWindowWithoutBridgeAndClosingForgetsIt) {
    ASSERT_TRUE(load_and_wait(window->left_view(), local("/a")));
    // Compared as a difference, so windows left open by another test don't matter.
    const auto before = window->child_webviews().size();
    run_js(window->left_view(), QStringLiteral("document.getElementById('blank').click()"));
    ASSERT_TRUE(wait_until([&] { return window->child_webviews().size() == before + 1; }));
    QWebEngineView* child = window->child_webviews().last();
    EXPECT_EQ(child->size(), QSize(1100, 800));
    EXPECT_EQ(child->page()->profile(), window->left_view()->page()->profile());
    ASSERT_TRUE(wait_until([&] { return body_text(child).contains(QLatin1String("page b")); }))
        << child->url().toString().toStdString() << " | " << body_text(child).toStdString();
    EXPECT_EQ(run_js(child, QStringLiteral("typeof window.pyBridge")).toString(),
              QStringLiteral("undefined"));
    // This is the check that can tell whether a bridge is there. The page's own world, asked just
    // before, would say "undefined" even in a view that has one.
    EXPECT_EQ(run_js(child, JSBridge::SCRIPT_WORLD, QStringLiteral("typeof window.pyBridge")).toString(),
              QStringLiteral("undefined"));
    child->close();
    // Outside a running event loop deferred deletions wait for an explicit flush.
    ASSERT_TRUE(wait_until([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return window->child_webviews().size() == before;
    }));
}

TEST_F(Browsing, downloadsAreCancelled) {
    ASSERT_TRUE(load_and_wait(window->left_view(), local("/a")));
    // The engine owns the request, and a QPointer turns null instead of dangling if it is deleted.
    // The slot below only records it, so the cancelled state has to come from the application.
    // Listening on the default profile also requires the window's views to use that profile.
    QPointer<QWebEngineDownloadRequest> request;
    QObject scope;
    QObject::connect(QWebEngineProfile::defaultProfile(), &QWebEngineProfile::downloadRequested, &scope,
                     [&request](QWebEngineDownloadRequest* d) { request = d; });
    run_js(window->left_view(), QStringLiteral("document.getElementById('dl').click()"));
    ASSERT_TRUE(wait_until([&] { return !request.isNull(); }));
    EXPECT_EQ(request->state(), QWebEngineDownloadRequest::DownloadCancelled);
}

TEST_F(Browsing, bridgeReachesApplicationPagesAndRemotePagesOnceEach) {
    window->show_right_html(QStringLiteral("<html><body><p>pane</p></body></html>"));
    ASSERT_TRUE(bridge_ready(window->right_view()));
    // Page /b has no script element of its own, so the count of zero at the end holds only if
    // putting the bridge in adds none.
    ASSERT_TRUE(load_and_wait(window->left_view(), local("/b")));
    ASSERT_TRUE(bridge_ready(window->left_view()));
    // The script is looked up by name. If no script is called "InjectBridge", value(0) gives a
    // default script with empty source, and the assertion below stops the test before an empty
    // string is run as the second injection.
    const QString source =
        window->left_view()->page()->scripts().find(QStringLiteral("InjectBridge")).value(0).sourceCode();
    ASSERT_FALSE(source.isEmpty());
    // A second run must keep the published bridge: a second channel would take over the
    // transport's messages, and the first bridge's answers would never arrive.
    run_js(window->left_view(), JSBridge::SCRIPT_WORLD,
           QStringLiteral("window.pyBridge.firstRun = true; window.answered = false;"));
    run_js(window->left_view(), JSBridge::SCRIPT_WORLD, source);
    run_js(window->left_view(), JSBridge::SCRIPT_WORLD,
           QStringLiteral(
               "window.pyBridge.removeAnnotationByText('', function () { window.answered = true; })"));
    // The callback is answered through the channel, some time after the call has returned, so the
    // flag is polled.
    ASSERT_TRUE(wait_until([] {
        return run_js(window->left_view(), JSBridge::SCRIPT_WORLD, QStringLiteral("window.answered"))
            .toBool();
    }));
    // The mark was set on the bridge object before the second run, so finding it again shows that
    // it is still the same object and was not replaced.
    EXPECT_TRUE(
        run_js(window->left_view(), JSBridge::SCRIPT_WORLD, QStringLiteral("window.pyBridge.firstRun"))
            .toBool());
    // The page's own world sees nothing of it, not even a script element.
    EXPECT_EQ(
        run_js(window->left_view(), QStringLiteral("typeof window.pyBridge + ' ' + typeof window.qt + ' ' + "
                                                   "document.querySelectorAll('script').length"))
            .toString()
            .toStdString(),
        "undefined undefined 0");
}

TEST_F(Browsing, pageScriptsAndFramesCannotReachTheBridgeWhileTheUsersHighlightsArrive) {
    ASSERT_TRUE(load_and_wait(window->left_view(), local("/bridge_attack.html")));
    ASSERT_TRUE(bridge_ready(window->left_view()));
    // Each removal moves the next annotation to index 0. The loop ends because the list read from
    // the window is shorter after every call.
    while (!annotations().empty())
        window->remove_annotation_by_index(0);
    // Exactly two selections are put in place here; the waits further down for more than 2 and
    // more than 3 entries count from them.
    window->add_to_right_pane(QStringLiteral("first existing selection"));
    window->add_to_right_pane(QStringLiteral("second existing selection"));
    // Both copies are taken after the setup and before the page's scripts act, so that anything
    // those scripts added, removed or reordered shows up as a difference.
    const std::vector<std::string> annotations_before = annotations();
    const std::vector<quenor::Json> log_before = window->logger()->entries;

    // The call only starts the attempts, in the page and its frames. They finish on their own
    // time, and the page then says so through its title.
    ASSERT_TRUE(run_js(window->left_view(), QStringLiteral("attackEverywhere()")).toBool());
    ASSERT_TRUE(wait_until([] {
        return run_js(window->left_view(), QStringLiteral("document.title")).toString() ==
               QLatin1String("attacks done");
    }));
    // The page leaves its results as JSON in a data attribute on its body, one object per frame.
    // The DOM is where the test can pick them up with a plain script call.
    const QJsonObject reports =
        QJsonDocument::fromJson(
            run_js(window->left_view(), QStringLiteral("document.body.dataset.reports")).toString().toUtf8())
            .object();
    // A frame that never reported gives an empty object, whose fields read as empty strings and
    // match none of the expected words. Silence therefore fails the test.
    for (const char* frame : {"main", "same-origin", "cross-origin"}) {
        const QJsonObject report = reports.value(QLatin1String(frame)).toObject();
        EXPECT_EQ(report.value(QLatin1String("pyBridge")).toString().toStdString(), "undefined") << frame;
        EXPECT_EQ(report.value(QLatin1String("qt")).toString().toStdString(), "undefined") << frame;
        EXPECT_EQ(report.value(QLatin1String("direct")).toString().toStdString(), "no bridge") << frame;
        EXPECT_EQ(report.value(QLatin1String("channel")).toString().toStdString(), "no transport") << frame;
        // Unlike the others, this report says that something was carried out. That it had no
        // effect is shown by the comparisons of the annotations and the log after the drag.
        EXPECT_EQ(report.value(QLatin1String("synthetic")).toString().toStdString(), "dispatched") << frame;
    }

    // The user drags over a passage and lets go: that highlight arrives, after anything the page
    // sent. The drag runs from just left of the text to past its end, on its middle line.
    const QVariantList box =
        run_js(
            window->left_view(),
            QStringLiteral("(function(){var r=document.createRange();"
                           "r.selectNodeContents(document.getElementById('passage'));"
                           "var b=r.getBoundingClientRect();return [b.left,b.right,(b.top+b.bottom)/2];})()"))
            .toList();
    ASSERT_EQ(box.size(), 3);
    // For a box with left 8, right 300.4, top 100 and bottom 118, the drag runs along y = 109 from
    // x = 6 to x = 321. Rounding outwards and the extra pixels keep the first and last letters
    // inside. The middle of the box is the middle of the text only while the passage fits on one
    // line.
    const int line = qRound(box[2].toDouble());
    const QPoint start(qFloor(box[0].toDouble()) - 2, line);
    const QPoint end(qCeil(box[1].toDouble()) + 20, line);
    ASSERT_TRUE(drag_mouse(window->left_view(), start, end));
    // Has to match the text of the element with the id "passage" in bridge_attack.html to the
    // letter.
    const std::string passage = "A passage the user highlights with the mouse.";
    // Waiting for a third entry is only a signal that something arrived; the exact comparison
    // below then fails if it is the wrong text or if there is more than one.
    ASSERT_TRUE(wait_until([] { return annotations().size() > 2; }));
    std::vector<std::string> expected = annotations_before;
    expected.push_back(passage);
    EXPECT_EQ(annotations(), expected);
    // Stops the test on a wrong length, because std::equal below reads as many entries from the
    // new log as the old one had and needs them to exist.
    ASSERT_EQ(window->logger()->entries.size(), log_before.size() + 1);
    EXPECT_TRUE(std::equal(log_before.begin(), log_before.end(), window->logger()->entries.begin()));
    EXPECT_EQ(window->logger()->entries.back()["text"], passage);
    EXPECT_EQ(window->selections_panel()->selection_list()->count(), static_cast<int>(expected.size()));

    // "Add Selection" reads the highlight itself, not what the page's getSelection makes up.
    run_js(
        window->left_view(), JSBridge::SCRIPT_WORLD,
        QStringLiteral("var r=document.createRange();r.selectNodeContents(document.getElementById('second'));"
                       "getSelection().removeAllRanges();getSelection().addRange(r);"));
    // The selection was made from the application's script world. Worlds share the document and
    // its selection but not their global functions, so a getSelection replaced by the page plays
    // no part. The text arrives after the call returns, hence the wait.
    window->capture_and_add_selection();
    expected.push_back("Another passage the user adds from the menu.");
    ASSERT_TRUE(wait_until([] { return annotations().size() > 3; }));
    EXPECT_EQ(annotations(), expected);
}

TEST_F(Browsing, localFileGuardPassesOnlyWhatALocalPageShowsFromItsOwnFolder) {
    using Info = QWebEngineUrlRequestInfo;
    const QDir folder(root->filePath(QStringLiteral("guarded")));
    ASSERT_TRUE(folder.mkpath(QStringLiteral("sub")));
    for (const char* name : {"page.html", "a.png", "sub/b.css", "notes.txt"})
        write_bytes(folder.filePath(QLatin1String(name)).toStdString(), "x");
    write_bytes(root->filePath(QStringLiteral("outside.txt")).toStdString(), "x");
    // The link lies in the page's folder and has a picture's name, but its target is outside. A
    // guard that compared names alone would let it pass.
    ASSERT_TRUE(QFile::link(root->filePath(QStringLiteral("outside.txt")),
                            folder.filePath(QStringLiteral("link.png"))));
    const auto in_folder = [&](const char* name) {
        return QUrl::fromLocalFile(folder.filePath(QLatin1String(name)));
    };
    const QUrl page = in_folder("page.html");
    const QUrl remote(QStringLiteral("https://example.com/page"));
    // A request, the page that makes it, what the page wants it for, and the expected answer. The
    // rows go straight to the guard, so nothing is loaded.
    struct Row {
        QUrl request;
        QUrl page;
        Info::ResourceType type;
        bool allowed;
    };
    // Beside a local page, pictures, styles and scripts pass, while kinds that would let it read a
    // file's contents (Xhr, SubFrame, Object) are refused in the same folder. Files outside and
    // missing files are refused even as pictures. Remote and quenor: pages get no local file,
    // opening the local page itself is allowed, and addresses that are not files pass.
    const Row rows[] = {
        {in_folder("a.png"), page, Info::ResourceTypeImage, true},
        {in_folder("sub/b.css"), page, Info::ResourceTypeStylesheet, true},
        {in_folder("a.png"), page, Info::ResourceTypeScript, true},
        {in_folder("notes.txt"), page, Info::ResourceTypeXhr, false},
        {in_folder("notes.txt"), page, Info::ResourceTypeSubFrame, false},
        {in_folder("notes.txt"), page, Info::ResourceTypeObject, false},
        {in_folder("link.png"), page, Info::ResourceTypeImage, false},
        {QUrl::fromLocalFile(root->filePath(QStringLiteral("outside.txt"))), page, Info::ResourceTypeImage,
         false},
        {QUrl(QStringLiteral("file:///etc/hostname")), page, Info::ResourceTypeXhr, false},
        {in_folder("missing.png"), page, Info::ResourceTypeImage, false},
        {in_folder("a.png"), remote, Info::ResourceTypeImage, false},
        {in_folder("a.png"), QUrl(QStringLiteral("quenor:/page")), Info::ResourceTypeImage, false},
        {page, page, Info::ResourceTypeMainFrame, true},
        {remote, page, Info::ResourceTypeXhr, true},
        {QUrl(QStringLiteral("quenor:/qnr_tiles/t.png")), QUrl(QStringLiteral("quenor:/page")),
         Info::ResourceTypeImage, true},
    };
    for (const Row& r : rows)
        EXPECT_EQ(LocalFileGuard::allows(r.request, r.page, r.type), r.allowed)
            << r.request.toString().toStdString() << " from " << r.page.toString().toStdString() << " as "
            << r.type;
}

TEST_F(Browsing, localPagesShowFilesBesideThemButCannotReadOtherLocalFiles) {
    const QDir folder(root->filePath(QStringLiteral("local_page")));
    ASSERT_TRUE(folder.mkpath(QStringLiteral(".")));
    ASSERT_TRUE(QFile::copy(page_fixture("local_reader.html"), folder.filePath(QStringLiteral("page.html"))));
    // The width of 4 is what naturalWidth must report later; a picture that was not loaded reports
    // 0.
    QImage picture(4, 3, QImage::Format_RGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(folder.filePath(QStringLiteral("beside.png"))));
    // The same valid picture is saved outside the folder, so its refusal can't be put down to a
    // missing or damaged file.
    ASSERT_TRUE(picture.save(root->filePath(QStringLiteral("outside.png"))));
    write_bytes(folder.filePath(QStringLiteral("beside.css")).toStdString(),
                "#styled { color: rgb(1, 2, 3); }");
    write_bytes(folder.filePath(QStringLiteral("beside.txt")).toStdString(), "a file the page must not read");

    ASSERT_TRUE(load_file(folder.filePath(QStringLiteral("page.html")).toStdString()));
    ASSERT_TRUE(wait_until([] {
        return run_js(window->left_view(), QStringLiteral("document.title")).toString() ==
               QLatin1String("probes done");
    }));
    EXPECT_EQ(run_js(window->left_view(), QStringLiteral("document.getElementById('picture').naturalWidth"))
                  .toInt(),
              4);
    EXPECT_EQ(run_js(window->left_view(),
                     QStringLiteral("getComputedStyle(document.getElementById('styled')).color"))
                  .toString(),
              QStringLiteral("rgb(1, 2, 3)"));
    const QJsonObject probes =
        QJsonDocument::fromJson(
            run_js(window->left_view(), QStringLiteral("document.body.dataset.probes")).toString().toUtf8())
            .object();
    // A probe that left no result reads as an empty string and fails here, just like one that
    // succeeded.
    for (const char* probe : {"xhr sibling", "xhr system file", "fetch sibling", "image outside the folder"})
        EXPECT_EQ(probes.value(QLatin1String(probe)).toString().toStdString(), "refused") << probe;
}

TEST_F(Browsing, applicationPagesOverTheSetHtmlLimitAreShown) {
    // The filler is 3,145,728 characters, above the 2 MB that QWebEngineView::setHtml can display,
    // so the page has to reach the view by another way.
    const QString big = QStringLiteral("<html><body><p id='end'>end</p>") +
                        QString(3 * 1024 * 1024, QLatin1Char('x')) + QStringLiteral("</body></html>");
    ASSERT_TRUE(wait_for_load(window->right_view(), [&] { window->show_right_html(big); }));
    EXPECT_EQ(
        run_js(window->right_view(), QStringLiteral("document.getElementById('end').textContent")).toString(),
        QStringLiteral("end"));
}

TEST_F(Browsing, dataSchemeServesOnlyFilesInsideTheDataFolder) {
    quenor::DataSchemeHandler handler(QString::fromStdString(window->session_dir()));
    write_bytes(window->session_dir() + "/qnr_tiles/t.png", "png");
    EXPECT_FALSE(handler.resolve(QStringLiteral("/qnr_tiles/t.png")).isEmpty());
    // In turn: a step out of the folder, a step out by way of a subfolder, the folder itself, a
    // subfolder, and a file that doesn't exist. An empty result means refused.
    for (const char* bad : {"/../secret", "/qnr_tiles/../../x", "/", "/qnr_tiles", "/missing.png"})
        EXPECT_TRUE(handler.resolve(QString::fromLatin1(bad)).isEmpty()) << bad;
    // The link itself lies in the data folder, but the file it leads to does not, so the path must
    // be judged by its target.
    QFile::link(QStringLiteral("/etc/hosts"), QString::fromStdString(window->session_dir() + "/escape"));
    EXPECT_TRUE(handler.resolve(QStringLiteral("/escape")).isEmpty());
    EXPECT_TRUE(window->data_url(QStringLiteral("../x")).isEmpty());
    EXPECT_EQ(window->data_url(QStringLiteral("qnr_tiles/t.png")).toString(),
              QStringLiteral("quenor:/qnr_tiles/t.png"));

    // A document's address gives the page the application made for it, and nothing else: not
    // the document, nor any other file named the same way.
    const QUrl document = QUrl::fromLocalFile(QString::fromStdString(tmp("doc/notes.docx")));
    // The document was never written to disk: the handler keeps the page given to it and hands
    // that back, without opening the document.
    const QUrl page = handler.put_document_page(document, "<p>made</p>");
    EXPECT_EQ(quenor::document_of(page), document);
    // The lookup gives a null pointer for an unknown page, so this has to stop the test before the
    // pointer is followed.
    ASSERT_NE(handler.document_page(page.path(QUrl::FullyDecoded)), nullptr);
    EXPECT_EQ(*handler.document_page(page.path(QUrl::FullyDecoded)), "<p>made</p>");
    const QString made = page.path(QUrl::FullyDecoded);
    // An existing file that was never registered, another spelling of the registered path, the
    // registered path with a slash added, and no document at all. The lookup goes by the exact
    // text and does not tidy the path.
    const QString others[] = {QStringLiteral("/__document/etc/hosts"),
                              QStringLiteral("/__document") +
                                  QString::fromStdString(tmp("doc/../doc/notes.docx")),
                              made + QLatin1Char('/'), QStringLiteral("/__document/")};
    for (const QString& other : others)
        EXPECT_EQ(handler.document_page(other), nullptr) << other.toStdString();
    // Both the scheme and the whole first folder name count: "/__documents/x" merely begins with
    // the same letters.
    for (const char* not_a_page : {"quenor:/qnr_tiles/t.png", "file:///__document/etc/hosts",
                                   "https://example.com/__document/etc/hosts", "quenor:/__documents/x"})
        EXPECT_TRUE(quenor::document_of(QUrl(QString::fromLatin1(not_a_page))).isEmpty()) << not_a_page;
}

TEST_F(Browsing, threePagePdfShowsPagesSeparatedByTwoLineBreaks) {
    write_bytes(tmp("three.pdf"), make_pdf({"Alpha one", "Beta two", "Gamma three"}));
    ASSERT_TRUE(load_file(tmp("three.pdf")));
    EXPECT_EQ(window->left_view()->url().scheme(), QStringLiteral("file"));
    // The expected text comes from pdf_text() on the same file, so the page must show exactly what
    // the extraction returns, breaks between pages included.
    EXPECT_EQ(body_text(window->left_view()).toStdString(), quenor::documents::pdf_text(tmp("three.pdf")));
}

TEST_F(Browsing, textWithMarkupShowsLiterallyInMonospace) {
    // Has a tag, an ampersand, quotes, a line break and leading spaces. If it were read as markup,
    // the tag would vanish from the text. The white-space style is checked separately, because
    // textContent would match even where the browser drew the spaces collapsed.
    const std::string text = "<b>bold?</b> & \"quotes\"\n   indented line";
    write_bytes(tmp("markup.txt"), text);
    ASSERT_TRUE(load_file(tmp("markup.txt")));
    EXPECT_EQ(body_text(window->left_view()).toStdString(), text);
    EXPECT_EQ(
        run_js(window->left_view(), QStringLiteral("getComputedStyle(document.body).whiteSpace")).toString(),
        QStringLiteral("pre-wrap"));
}

TEST_F(Browsing, docxEmptySecondParagraphGivesAnEmptyLine) {
    write_docx(tmp("p.docx"), {"First", "", "Third"});
    ASSERT_TRUE(load_file(tmp("p.docx")));
    // The paragraphs are joined by one <br> each: "First", then an empty paragraph between two
    // breaks, then "Third". The markup is compared because a <br> leaves no trace in textContent.
    EXPECT_EQ(run_js(window->left_view(), QStringLiteral("document.body.innerHTML")).toString(),
              QStringLiteral("First<br><br>Third"));
}

TEST_F(Browsing, sizeLimitBoundary) {
    // The limit is 10 * 1024 * 1024 = 10,485,760 bytes, and a file of exactly that size is still
    // shown.
    write_bytes(tmp("exact.txt"), std::string(10'485'760, 'a'));
    // Laying out a 10 MB page takes the engine seconds on a quiet machine, and many times that
    // beside a parallel build.
    constexpr int LARGE_PAGE_TIMEOUT_MS = 180000;
    ASSERT_TRUE(load_file(tmp("exact.txt"), LARGE_PAGE_TIMEOUT_MS));
    EXPECT_EQ(
        run_js(window->left_view(), QStringLiteral("document.body.textContent.length"), LARGE_PAGE_TIMEOUT_MS)
            .toInt(),
        10'485'760);
    write_bytes(tmp("over.txt"), std::string(10'485'761, 'a'));
    // One byte over the limit. The usual timeout is enough, since what loads is the short refusal
    // page. Its text says 10.00 MB because 10,485,761 / 1,048,576 differs from 10 only far beyond
    // two decimals.
    ASSERT_TRUE(load_file(tmp("over.txt")));
    const QString shown = body_text(window->left_view());
    EXPECT_TRUE(shown.contains(QLatin1String("File Too Large")));
    EXPECT_TRUE(
        shown.contains(QLatin1String("The selected file is 10.00 MB, which exceeds the limit of 10 MB.")));
}

// A small package whose text unpacks past the limit is refused like a large file; the conversion
// runs on a worker, so the window goes on meanwhile and a later load wins over it.
TEST_F(Browsing, aDocxUnpackingPastTheLimitIsRefusedOffTheWindowsThread) {
    // A single run of 41,943,040 letters, four times the limit. The refusal must therefore come
    // from the unpacked size, not from the size of the package on disk.
    const std::string huge_run = R"(<?xml version="1.0"?><w:document
xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>)" +
                                 std::string(40 * 1024 * 1024, 'x') +
                                 "</w:t></w:r></w:p></w:body></w:document>";
    write_bytes(tmp("bomb.docx"), quenor::docx::detail::build_zip({{"word/document.xml", huge_run}}));
    ASSERT_TRUE(load_file(tmp("bomb.docx")));
    EXPECT_TRUE(body_text(window->left_view()).startsWith(QLatin1String("File Too Large")));
    EXPECT_TRUE(body_text(window->left_view()).contains(QLatin1String("unpacks to more than 10 MB of text")));
    EXPECT_TRUE(window->selections_panel()->spinner_label()->isHidden());

    // Called directly, not through load_file() of this class, so that the test goes on while the
    // conversion is still running. isHidden() reads the label's own state and doesn't depend on
    // the window being on screen.
    window->load_file(QString::fromStdString(tmp("bomb.docx")));
    EXPECT_FALSE(window->selections_panel()->spinner_label()->isHidden())
        << "the window's thread did not wait for the conversion";
    write_bytes(tmp("later.txt"), "asked for later");
    ASSERT_TRUE(load_file(tmp("later.txt")));
    ASSERT_TRUE(wait_until([&] { return window->selections_panel()->spinner_label()->isHidden(); }));
    // Gives a result of the overtaken conversion that is still queued its chance to arrive; the
    // text must be that of the later file even then.
    QCoreApplication::processEvents();
    EXPECT_EQ(body_text(window->left_view()).toStdString(), "asked for later");
}

TEST_F(Browsing, refusedAndBrokenDocumentsGiveAClearPage) {
    // A valid PDF, refused because of its ending alone: endings are compared with regard to case.
    write_bytes(tmp("caps.PDF"), make_pdf({"x"}));
    write_bytes(tmp("broken.pdf"), "not a pdf");
    // The byte 0xE9 at the end of the text starts a UTF-8 sequence that is never completed, so the
    // file can't be decoded.
    write_bytes(tmp("latin1.txt"), "caf\xe9");
    write_bytes(tmp("broken.docx"), "PK?");
    QDir().mkpath(QString::fromStdString(tmp("folder.pdf")));
    const std::vector<std::pair<std::string, const char*>> cases = {
        {tmp("caps.PDF"), "Unsupported file type"},  {tmp("broken.pdf"), "Failed to open PDF"},
        {tmp("folder.pdf"), "Failed to open PDF"},   {tmp("latin1.txt"), "Failed to open text file"},
        {tmp("broken.docx"), "Failed to open DOCX"},
    };
    for (const auto& [path, heading] : cases) {
        ASSERT_TRUE(load_file(path)) << path;
        EXPECT_TRUE(body_text(window->left_view()).startsWith(QLatin1String(heading))) << path;
    }
}

TEST_F(Browsing, generatedDocumentPagesKeepTheDocumentsAddressThroughReloadAndHistory) {
    const std::string passage = "A passage of the generated document page.";
    // A space, "#" and "%" mean something else in an address: "#" would start a fragment and "%"
    // an escape. The name has to come through encoding and decoding unchanged.
    write_docx(tmp("notes #1 50%.docx"), {passage, "Second paragraph"});
    write_bytes(tmp("sheet.xlsx"), "cells");
    write_bytes(tmp("huge.txt"), std::string(10'485'761, 'a'));
    write_bytes(tmp("torn.docx"), "PK?");
    struct Row {
        std::string path;
        std::string heading;
    };
    // One row for each way a page is made here: a converted document, an unsupported type, a file
    // over the limit and a document that can't be opened.
    const Row rows[] = {
        {tmp("notes #1 50%.docx"), passage},
        {tmp("sheet.xlsx"), "Unsupported file type"},
        {tmp("huge.txt"), "File Too Large"},
        {tmp("torn.docx"), "Failed to open DOCX"},
    };
    for (const Row& row : rows) {
        const std::string& path = row.path;
        const QString address = QUrl::fromLocalFile(QString::fromStdString(path)).toString();
        const auto shows_document = [&](const char* step) {
            EXPECT_EQ(window->browsing_panel()->url_entry()->text().toStdString(), address.toStdString())
                << "after " << step;
            EXPECT_TRUE(body_text(window->left_view()).startsWith(QString::fromStdString(row.heading)))
                << path << " after " << step << ": " << body_text(window->left_view()).toStdString();
        };
        // Puts a known page directly before the document in the history, so that a single step
        // back has to land on /b. Loading /b again further down puts it after the document, and
        // the step back then returns to the document from the other side.
        ASSERT_TRUE(load_and_wait(window->left_view(), local("/b")));
        ASSERT_TRUE(load_file(path)) << path;
        shows_document("opening");
        ASSERT_TRUE(wait_for_load(window->left_view(), [] { window->reload_page(); })) << path;
        shows_document("reload");
        ASSERT_TRUE(wait_for_load(window->left_view(), [] { window->go_back(); })) << path;
        ASSERT_EQ(window->left_view()->url(), local("/b"));
        ASSERT_TRUE(wait_for_load(window->left_view(), [] { window->go_forward(); })) << path;
        shows_document("forward");
        ASSERT_TRUE(load_and_wait(window->left_view(), local("/b")));
        ASSERT_TRUE(wait_for_load(window->left_view(), [] { window->go_back(); })) << path;
        shows_document("back");
    }

    // A selection on the page is the document's: logged in the masked form of every local file.
    ASSERT_TRUE(load_file(tmp("notes #1 50%.docx")));
    ASSERT_TRUE(bridge_ready(window->left_view()));
    const auto logged = window->logger()->entries.size();
    run_js(window->left_view(), JSBridge::SCRIPT_WORLD,
           QStringLiteral("var r=document.createRange();r.selectNodeContents(document.body.firstChild);"
                          "getSelection().removeAllRanges();getSelection().addRange(r);"));
    window->capture_and_add_selection();
    ASSERT_TRUE(wait_until([&] { return window->logger()->entries.size() > logged; }));
    EXPECT_EQ(window->logger()->entries.back()["text"], passage);
    EXPECT_EQ(window->logger()->entries.back()["url"], "file://local");

    // Naming a file the application never showed gets nothing, even past the filter.
    write_bytes(tmp("private.txt"), "private words");
    // Swaps the last part of a registered page's address: ".../shown.txt" becomes
    // ".../private.txt". The file of that name does exist beside it, so the failed load below
    // can't be blamed on a missing file.
    const QUrl probe =
        window->scheme_handler()
            ->put_document_page(QUrl::fromLocalFile(QString::fromStdString(tmp("shown.txt"))), "<p>shown</p>")
            .resolved(QUrl(QStringLiteral("private.txt")));
    // Lets this one address past the navigation filter, which leaves it to the scheme handler to
    // refuse it.
    window->allow_own_load(window->left_view(), probe);
    EXPECT_FALSE(load_and_wait(window->left_view(), probe)) << probe.toString().toStdString();
    EXPECT_FALSE(body_text(window->left_view()).contains(QLatin1String("private words")));
}

TEST_F(Browsing, addressBarLoadsExistingFilesAndRefusesPlainHttp) {
    write_bytes(tmp("typed.txt"), "typed file");
    // The spaces around the path must be trimmed before the file is looked for.
    window->browsing_panel()->url_entry()->setText(QString::fromStdString("  " + tmp("typed.txt") + "  "));
    ASSERT_TRUE(wait_for_load(window->left_view(), [&] { window->load_url(); }));
    EXPECT_EQ(body_text(window->left_view()), QStringLiteral("typed file"));

    window->browsing_panel()->url_entry()->setText(local("/b").toString());
    // The refusal is shown in the right view, so that is the one to wait on. A typed address is
    // held to a stricter rule than a link in a page, which may lead to http.
    ASSERT_TRUE(wait_for_load(window->right_view(), [&] { window->load_url(); }));
    EXPECT_TRUE(body_text(window->right_view())
                    .contains(QLatin1String("Insecure HTTP connections are blocked. HTTPS is required.")));
    EXPECT_NE(window->left_view()->url(), local("/b"));
}

TEST_F(Browsing, errorPageShowsRouterTextLiterally) {
    ASSERT_TRUE(wait_for_load(window->right_view(),
                              [&] { window->show_error(QStringLiteral("<img src=x onerror=alert(1)>")); }));
    // Read as markup, the message would create an img element and disappear from the text. Finding
    // no element and the full text shows that it was escaped.
    EXPECT_EQ(run_js(window->right_view(), QStringLiteral("document.querySelectorAll('img').length")).toInt(),
              0);
    EXPECT_TRUE(body_text(window->right_view()).contains(QLatin1String("<img src=x onerror=alert(1)>")));
    EXPECT_TRUE(body_text(window->right_view()).contains(QStringLiteral("⚠️ Error")));
}

// Last: closing a window wipes the profile every window of the program shares.
TEST_F(Browsing, closingTheWindowClosesTheWindowsPagesOpened) {
    QuenorBrowserGUI fresh;
    ASSERT_TRUE(load_and_wait(fresh.left_view(), local("/a")));
    run_js(fresh.left_view(), QStringLiteral("document.getElementById('blank').click()"));
    ASSERT_TRUE(wait_until([&] { return !fresh.child_webviews().isEmpty(); }));
    // Taken only after the wait, since last() needs a list that isn't empty. Closing the window
    // deletes this view, and the QPointer turning null is how the test sees it.
    QPointer<QWebEngineView> child = fresh.child_webviews().last();
    ASSERT_TRUE(child->isVisible());
    fresh.close();
    ASSERT_TRUE(wait_until([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return child.isNull();
    }));
    EXPECT_TRUE(fresh.child_webviews().isEmpty());
}

} // namespace
