// Selections with the real engine: highlights released in the left view, the annotation pane in
// the right view, the three removals, the list previews and the activity log kept in step.
#include "app/quenor_browser_gui.h"
#include "app/selections_panel.h"
#include "browsing/js_bridge.h"
#include "tests/support/web_wait.h"
#include "wallet/wallet_controller.h"

#include <QJsonDocument>
#include <QListWidget>
#include <QPushButton>
#include <QSplitter>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>

using namespace quenor::testing;

namespace {

// The two paragraphs keep jobs apart: tests put their own text into "t", while flush_captures
// writes to "marker", so flushing doesn't overwrite the passage under test.
const char* const PAGE = R"(<html><body><p id="t">placeholder</p><p id="marker">marker</p></body></html>)";

// Starting a web engine window is slow, so one window serves the whole suite and state carries
// over from test to test. SetUp therefore empties the selections and puts the wallet figures back.
// Anything else a test changes, such as the splitter, it has to restore itself. Captures, page
// scripts and pane drawings finish asynchronously, so the helpers poll for a result instead of
// reading it once.
class Selections : public ::testing::Test {
  protected:
    static inline QTemporaryDir* root = nullptr;
    static inline QuenorBrowserGUI* window = nullptr;

    // The environment variable has to be set before the window is constructed, or the constructor
    // would see the real user's folder. The page is then loaded before the bridge is polled, since
    // the bridge object belongs to the loaded document.
    static void SetUpTestSuite() {
        root = new QTemporaryDir();
        qputenv("LOCALAPPDATA", root->path().toLocal8Bit());
        window = new QuenorBrowserGUI();
        ASSERT_TRUE(wait_for_load(window->left_view(),
                                  [] { window->show_html(window->left_view(), QString::fromUtf8(PAGE)); }));
        ASSERT_TRUE(bridge_ready(window->left_view()));
    }
    // The bridge lives in its own script world; the test stands in for the application's scripts.
    static bool bridge_ready(QWebEngineView* view) {
        // The check runs in the bridge's own script world, because an object put there can't be
        // seen from the page's main world, where the other scripts of these tests run. Using
        // typeof gives "undefined" rather than an error while the bridge is not there yet, so
        // polling can go on.
        return wait_until([view] {
            return run_js(view, JSBridge::SCRIPT_WORLD, QStringLiteral("typeof window.pyBridge"))
                       .toString() == QLatin1String("object");
        });
    }
    // The window goes first: deleting the QTemporaryDir removes the folder from disk, and the
    // window may still be using it until it is destroyed.
    static void TearDownTestSuite() {
        delete window;
        delete root;
    }

    void SetUp() override {
        // The list is read again after each removal, and index 0 stays valid as long as something
        // is left, so no index has to be adjusted while the list shrinks.
        while (!annotations().empty())
            window->remove_annotation_by_index(0);
        // Both figures are in cents and an empty optional leaves the other one alone. The second
        // argument is the rate per 1K tokens, here $0.50, and the first is the balance. Tests that
        // check money set their own figures.
        window->wallet()->take_figures(std::nullopt, 50);
        window->wallet()->take_figures(0, std::nullopt);
    }

    // Returns a fresh copy in list order, so a result taken earlier does not follow later changes.
    // Polling lambdas have to call it again on each round.
    static std::vector<std::string> annotations() {
        std::vector<std::string> out;
        for (const auto& a : window->current_state()["annotations"])
            out.push_back(a.get<std::string>());
        return out;
    }
    // Gives the text of the rows as shown, which is the preview and not always the whole
    // selection. It equals annotations() while the selections are short enough not to be cut.
    static std::vector<std::string> list_items() {
        std::vector<std::string> out;
        for (int i = 0; i < window->selections_panel()->selection_list()->count(); ++i)
            out.push_back(window->selections_panel()->selection_list()->item(i)->text().toStdString());
        return out;
    }
    // Counts entries by exact full text. Tests use it both ways: 1 proves that a repeated add
    // logged nothing more, 0 proves that a removal took its log entry along.
    static int log_entries_with(const std::string& text) {
        int n = 0;
        for (const auto& e : window->logger()->entries)
            n += e["text"] == text ? 1 : 0;
        return n;
    }
    // Turns any text into a quoted JavaScript literal. A JSON document needs an array or object at
    // the top, so the string is wrapped in a list and the brackets are cut off again: a"b becomes
    // ["a\"b"] and then "a\"b".
    static QString js_string(const QString& s) {
        return QString::fromUtf8(QJsonDocument::fromVariant(QVariantList{s}).toJson(QJsonDocument::Compact))
            .mid(1)
            .chopped(1);
    }
    // Puts text into the left page, highlights it and releases the mouse there as the user does
    // (the capture handler ignores releases that scripts make up).
    static void highlight_and_release(const QString& text, const char* element = "t") {
        // Both values go into one arg() call, so a "%1" or "%2" inside the text is not replaced in
        // a second pass. Setting textContent keeps markup in the text as plain characters, and the
        // old ranges are dropped first so that the selection is exactly this paragraph.
        run_js(
            window->left_view(),
            QStringLiteral("(function(){var p=document.getElementById('%1');p.textContent=%2;"
                           "var r=document.createRange();r.selectNodeContents(p);var s=window.getSelection();"
                           "s.removeAllRanges();s.addRange(r);})()")
                .arg(QLatin1String(element), js_string(text)));
        // The script has returned by now, so the release finds the new selection. A failed
        // assertion here leaves this helper only; the calling test runs on.
        ASSERT_TRUE(release_mouse(window->left_view(), QPoint(5, 5)));
    }
    // Highlights a marker passage; once it has arrived, every earlier release has been handled.
    static void flush_captures() {
        // The marker must itself pass the capture rules: it is longer than ten characters, and the
        // current count in it keeps it from repeating an earlier marker while the list grows.
        const QString marker = QStringLiteral("marker passage %1").arg(annotations().size());
        highlight_and_release(marker, "marker");
        ASSERT_TRUE(wait_until([&] {
            const auto a = annotations();
            return !a.empty() && a.back() == marker.toStdString();
        }));
        // The index is worked out again here, because releases made before the marker may have
        // been added after its text was composed. The caller finds the list without the marker.
        window->remove_annotation_by_index(static_cast<long long>(annotations().size()) - 1);
    }
    // True once the pane shows exactly the current annotations as cards (drawings replace each
    // other asynchronously, so a count alone could match an older drawing).
    static bool pane_shows_cards(int n) {
        // The expected texts are joined with U+0001, as the script joins the marks, so commas or
        // line breaks inside a selection can't make two different lists look equal. The state is
        // read anew on each round, since the selections themselves may still be arriving.
        return wait_until([n] {
            const auto expected = annotations();
            if (static_cast<int>(expected.size()) != n)
                return false;
            QStringList parts;
            for (const auto& a : expected)
                parts << QString::fromStdString(a);
            return run_js(window->right_view(),
                          QStringLiteral("Array.from(document.querySelectorAll('.ann mark')).map(function(m)"
                                         "{return m.textContent;}).join('\\u0001')"))
                       .toString() == parts.join(QChar(1));
        });
    }
    // True once the pane shows exactly the selections [first, end) as cards, under their numbers.
    static bool pane_shows_page(std::size_t first, std::size_t end) {
        // Each card is compared as its index, U+0002 and its text. The index counts from zero over
        // the whole list, not within the page: the first card of [50, 100) must carry 50. The
        // check on end keeps the loop inside the list while selections are still being added or
        // removed.
        return wait_until([first, end] {
            const auto all = annotations();
            if (end > all.size())
                return false;
            QStringList parts;
            for (std::size_t i = first; i < end; ++i)
                parts << QString::number(i) + QChar(2) + QString::fromStdString(all[i]);
            return run_js(
                       window->right_view(),
                       QStringLiteral("Array.from(document.querySelectorAll('.ann')).map(function(c){return "
                                      "c.dataset.idx+'\\u0002'+c.querySelector('mark').textContent;})"
                                      ".join('\\u0001')"))
                       .toString() == parts.join(QChar(1));
        });
    }
    // innerText gives what a reader sees, so escaped markup comes back as its characters. A
    // document that is still loading may have no body, which yields an empty string and lets
    // callers keep polling.
    static QString pane_text() {
        return run_js(window->right_view(), QStringLiteral("document.body ? document.body.innerText : ''"))
            .toString();
    }
};

TEST_F(Selections, releasedHighlightsInsideTheLengthWindowAreCapturedOnce) {
    struct Row {
        QString text;
        bool captured;
    };
    const QString astral_10 = QString(8, u'x') + QStringLiteral("😀😀"); // 10 code points, 12 UTF-16 units
    // The limits are tested from both sides: 9 is refused and 10 taken, 1000 taken and 1001
    // refused. The third row has 15 characters but 9 without its outer spaces, and is refused.
    // Three rows are left in the expected list.
    const Row rows[] = {
        {QString(9, u'a'), false},
        {QString(10, u'b'), true},
        {QStringLiteral("   ") + QString(9, u'c') + QStringLiteral("   "), false},
        {QString(1000, u'd'), true},
        {QString(1001, u'e'), false},
        {QString(10, u'b'), false}, // duplicate
        {astral_10, true},
    };
    std::vector<std::string> expected;
    for (const Row& r : rows) {
        highlight_and_release(r.text);
        if (r.captured)
            expected.push_back(r.text.trimmed().toStdString());
    }
    // A refused highlight leaves nothing to wait for, so the rows are released one after another
    // and the list is compared once the marker has come through.
    flush_captures();
    EXPECT_EQ(annotations(), expected);
    EXPECT_EQ(window->selections_panel()->selection_list()->count(), static_cast<int>(expected.size()));
    for (const auto& text : expected)
        EXPECT_EQ(log_entries_with(text), 1);
}

TEST_F(Selections, addSelectionTakesAnyHighlightAndNothingWhenNothingIsHighlighted) {
    const QString long_text = QString(1001, u'f');
    run_js(window->left_view(), QStringLiteral("window.getSelection().removeAllRanges()"));
    window->capture_and_add_selection();
    run_js(window->left_view(), QStringLiteral("1")); // results come back in order
    EXPECT_TRUE(annotations().empty());

    // At 1001 characters the release alone captures nothing, so the one selection that arrives
    // must come from the explicit call, which has no such upper limit.
    highlight_and_release(long_text);
    window->capture_and_add_selection();
    ASSERT_TRUE(wait_until([] { return annotations().size() == 1; }));
    EXPECT_EQ(annotations().front(), long_text.toStdString());
}

TEST_F(Selections, malformedPayloadsPrintAndAddNothing) {
    // The payloads fail at different stages: the first is not JSON, the second parses but is not
    // an object, and the third is an object whose text is not a string.
    for (const char* payload : {"not json", "[1, 2]", "{\"text\": 5}"}) {
        ::testing::internal::CaptureStdout();
        window->js_bridge()->receiveSelection(QString::fromUtf8(payload));
        EXPECT_NE(
            ::testing::internal::GetCapturedStdout().find("[JSBridge Error] Failed to process selection: "),
            std::string::npos)
            << payload;
    }
    // An object without a "text" key is tried apart from the others because here only the
    // unchanged list is checked, not the console.
    window->js_bridge()->receiveSelection(QStringLiteral("{\"other\": 1}"));
    EXPECT_TRUE(annotations().empty());

    ::testing::internal::CaptureStdout();
    // One value is no number at all, the other is a number far beyond a 64-bit integer (about
    // 9.2e18). Both calls share one capture, so the test asks that both messages appear in it.
    window->js_bridge()->removeAnnotationByIndex(QVariant(QStringLiteral("abc")));
    window->js_bridge()->removeAnnotationByIndex(QVariant(1e30));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[JSBridge] removeAnnotationByIndex error: "), std::string::npos);
    EXPECT_NE(out.find("[Remove] Invalid index: "), std::string::npos);
}

TEST_F(Selections, paneShowsCardsTotalsCostRateAndBalance) {
    // Draws the empty pane first, so that the placeholder is seen before any card replaces it.
    window->render_right_pane();
    ASSERT_TRUE(wait_until([] { return pane_text().contains(QStringLiteral("No selections yet.")); }));

    window->wallet()->take_figures(std::nullopt, 150);
    window->wallet()->take_figures(123456, std::nullopt);
    window->add_to_right_pane(QStringLiteral("  I don't know <b>why</b>.  "));
    window->add_to_right_pane(QStringLiteral("Second selection here."));
    ASSERT_TRUE(pane_shows_cards(2));
    const QString text = pane_text();
    EXPECT_TRUE(text.contains(QStringLiteral("I don't know <b>why</b>."))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("🔢 10 tokens")));
    EXPECT_TRUE(text.contains(QStringLiteral("Total: 14 tokens")));
    // The cost is rounded up to a whole cent: 14 tokens at 150 cents per 1000 make 2.1 cents,
    // shown as $0.03. The 14 is the 10 of the first card plus 4 of the second.
    EXPECT_TRUE(text.contains(QStringLiteral("Est. cost: $0.03 at $1.50/1K"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("💳 Balance: $1,234.56")));
    EXPECT_EQ(window->logger()->entries.back()["token_count"], 4);

    // A stored count is kept even when it is 0; only missing counts are worked out.
    window->current_state()["token_counts"]["Second selection here."] = 0;
    // The state was changed directly, so the pane has to be drawn by hand. If 0 were taken for a
    // missing count, the text would be counted again as 4 and the total would stay at 14 instead
    // of falling to 10.
    window->render_right_pane();
    ASSERT_TRUE(wait_until([] { return pane_text().contains(QStringLiteral("Total: 10 tokens")); }));
}

TEST_F(Selections, doubleClickingTheThirdCardRemovesTheThirdSelection) {
    const std::vector<std::string> texts = {"first selection", "second selection", "third selection",
                                            "fourth selection"};
    for (const auto& t : texts)
        window->add_to_right_pane(QString::fromStdString(t));
    // Adding a text that is already there must change neither the list nor the log, so four cards
    // and a single log entry are expected after five calls.
    window->add_to_right_pane(QStringLiteral("third selection"));
    EXPECT_EQ(log_entries_with("third selection"), 1);
    ASSERT_TRUE(pane_shows_cards(4));
    ASSERT_TRUE(bridge_ready(window->right_view()));
    // The event bubbles so that a handler on the card or on an element above it can hear it. The
    // bridge was awaited first, because the handler needs it to tell the application which card to
    // remove.
    run_js(window->right_view(), QStringLiteral("document.querySelector('.ann[data-idx=\"2\"]')"
                                                ".dispatchEvent(new MouseEvent('dblclick',{bubbles:true}))"));
    ASSERT_TRUE(wait_until([] { return annotations().size() == 3; }));
    EXPECT_EQ(annotations(),
              (std::vector<std::string>{"first selection", "second selection", "fourth selection"}));
    EXPECT_EQ(list_items(), annotations());
    EXPECT_EQ(log_entries_with("third selection"), 0);
    ASSERT_TRUE(pane_shows_cards(3));
    // The card that was at index 3 now stands third and must have been renumbered to 2; an old
    // number would make the next double-click remove the wrong selection.
    EXPECT_EQ(run_js(window->right_view(), QStringLiteral("document.querySelectorAll('.ann')[2].dataset.idx"))
                  .toString(),
              QStringLiteral("2"));
}

TEST_F(Selections, removeHighlightedTakesTheWholeCardTheContainingCardOrNothing) {
    // The texts are nested on purpose: "beta" lies in "alpha beta gamma", which lies in "alpha
    // beta gamma delta". A wrong choice between shortest and longest match would therefore remove
    // a different card.
    for (const char* t : {"alpha beta gamma", "beta", "delta epsilon", "alpha beta gamma delta"})
        window->add_to_right_pane(QString::fromUtf8(t));
    ASSERT_TRUE(pane_shows_cards(4));
    // The removal has to ask the page for its selection, which is answered later. The trailing
    // script acts as a barrier: once its result is back, the earlier answer has been handled and
    // the list can be compared without polling.
    auto highlight_in_pane = [](const QString& selector_or_words) {
        run_js(window->right_view(), selector_or_words);
        window->_remove_highlighted();
        run_js(window->right_view(), QStringLiteral("1"));
    };
    // A whole card with its token line: the longest annotation inside it.
    highlight_in_pane(QStringLiteral("(function(){var r=document.createRange();"
                                     "r.selectNodeContents(document.querySelectorAll('.ann')[0]);"
                                     "var s=getSelection();s.removeAllRanges();s.addRange(r);})()"));
    // The highlight holds both "alpha beta gamma" and "beta", and the longer one is taken. The
    // fourth text is longer still but is not contained in the highlight.
    EXPECT_EQ(annotations(), (std::vector<std::string>{"beta", "delta epsilon", "alpha beta gamma delta"}));
    ASSERT_TRUE(pane_shows_cards(3));
    // A few words inside a card, in other case and spacing: the shortest annotation holding them.
    window->remove_annotation_by_text(QStringLiteral("DELTA\n  eps"));
    // With case and spacing evened out the words are "delta eps", found in "delta epsilon" but not
    // in the text that ends in "delta".
    EXPECT_EQ(annotations(), (std::vector<std::string>{"beta", "alpha beta gamma delta"}));
    // Nothing highlighted: nothing happens; unmatched text: only a console line.
    highlight_in_pane(QStringLiteral("getSelection().removeAllRanges()"));
    ::testing::internal::CaptureStdout();
    window->remove_annotation_by_text(QStringLiteral("zeta"));
    window->remove_annotation_by_text(QStringLiteral("   "));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Remove] No matching annotation found for selection."), std::string::npos);
    EXPECT_NE(out.find("[Remove] Empty text to remove."), std::string::npos);
    EXPECT_EQ(annotations().size(), 2u);
    EXPECT_EQ(list_items(), annotations());
}

TEST_F(Selections, previewsCountCollisionsAndLeaveTheListWithTheirSelection) {
    // The head is 80 characters, so the three selections differ only after it. The first preview
    // is the head itself; the next two would be the same, so they are cut to 75 characters and get
    // an ellipsis and a number, 1 and 2.
    const QString head = QString(79, u'p') + u' ';
    for (const char* tail : {"one", "two", "three"})
        window->add_to_right_pane(head + QString::fromUtf8(tail));
    const std::string stem = std::string(75, 'p') + "…";
    EXPECT_EQ(list_items(), (std::vector<std::string>{head.toStdString(), stem + "1", stem + "2"}));
    EXPECT_EQ(window->current_state()["preview_map"].begin().key(), head.toStdString());

    window->remove_annotation_by_index(0);
    // The remaining previews keep their numbers when the first one goes. They are not counted
    // afresh, so a row's label stays the same as long as its selection exists.
    EXPECT_EQ(list_items(), (std::vector<std::string>{stem + "1", stem + "2"}));
    // The full text is passed along with the row because the label "2" is cut short. Row 1 is
    // "three" now that the first row is gone, which leaves "two" under the label ending in 1.
    window->_remove_from_selections(window->selections_panel()->selection_list()->item(1),
                                    head + QStringLiteral("three"));
    EXPECT_EQ(list_items(), std::vector<std::string>{stem + "1"});
    EXPECT_EQ(annotations(), std::vector<std::string>{QString(head + QStringLiteral("two")).toStdString()});
    EXPECT_EQ(log_entries_with(QString(head + QStringLiteral("three")).toStdString()), 0);
}

TEST_F(Selections, clickingAListItemOutlinesItsCardAndSplitViewSharesTheWidth) {
    // Quotes and a closing script tag would break a search script that took the text in unescaped,
    // so finding this card also tests the quoting.
    window->add_to_right_pane(QStringLiteral("a card to find \"quoted\" </script>"));
    window->add_to_right_pane(QStringLiteral("another card"));
    ASSERT_TRUE(pane_shows_cards(2));
    window->scroll_to_selection(window->selections_panel()->selection_list()->item(0));
    EXPECT_TRUE(
        run_js(window->right_view(), QStringLiteral("document.querySelectorAll('mark')[0].style.outline"))
            .toString()
            .contains(QStringLiteral("orange")));
    EXPECT_TRUE(
        run_js(window->right_view(), QStringLiteral("document.querySelectorAll('mark')[1].style.outline"))
            .toString()
            .isEmpty());

    // setChecked() does not emit clicked(), so the toggle is called directly, after the button has
    // the state it is to act on.
    window->selections_panel()->split_button()->setChecked(true);
    window->toggle_split_view();
    const auto sizes = window->splitter()->sizes();
    EXPECT_GT(sizes[1], 0);
    // An odd width can't be halved exactly: 801 pixels give 400 and 401.
    EXPECT_LE(std::abs(sizes[0] - sizes[1]), 1);
    // Besides testing the way back, this closes the right pane again for the tests that share the
    // window.
    window->selections_panel()->split_button()->setChecked(false);
    window->toggle_split_view();
    EXPECT_EQ(window->splitter()->sizes()[1], 0);
}

TEST_F(Selections, aCardAddedToTheShownPaneKeepsThePageAndDrawsAsTheWholePaneWould) {
    window->wallet()->take_figures(std::nullopt, 150);
    window->wallet()->take_figures(123456, std::nullopt);
    window->add_to_right_pane(QStringLiteral("first card"));
    window->add_to_right_pane(QStringLiteral("second card"));
    ASSERT_TRUE(pane_shows_cards(2));
    ASSERT_TRUE(bridge_ready(window->right_view()));
    QWebEnginePage* page = window->right_view()->page();
    // Cards can be added in place only to a pane that has finished loading, so the test waits for
    // that before it marks the document.
    ASSERT_TRUE(wait_until([page] { return !page->property("quenor_pane_loading").toBool(); }));
    // The flag is a global of the current document. It survives changes to the page's elements and
    // vanishes when a new document is loaded, which shows whether the pane grew in place or was
    // loaded again.
    run_js(window->right_view(), QStringLiteral("window.sameDocument = true"));

    // The balance changes before the next cards are added, so growing in place must also bring the
    // figures around the cards up to date: 99 cents appear as $0.99.
    window->wallet()->take_figures(99, std::nullopt);
    for (const char* text : {"a <b>third</b> & \"quoted\" card\nover two lines \xF0\x9F\x98\x80",
                             "</mark></div><script>alert(1)</script> fourth"})
        window->add_to_right_pane(QString::fromUtf8(text));
    ASSERT_TRUE(pane_shows_cards(4));
    EXPECT_EQ(run_js(window->right_view(), QStringLiteral("typeof window.sameDocument")).toString(),
              QStringLiteral("boolean"))
        << "the pane was loaded again";
    // Kept before the full drawing so that the two ways of building the pane can be compared
    // markup for markup. A difference in escaping, numbering or totals would show here.
    const QString grown = run_js(window->right_view(), QStringLiteral("document.body.innerHTML")).toString();
    EXPECT_TRUE(pane_text().contains(QStringLiteral("💳 Balance: $0.99")));

    window->render_right_pane();
    // The cards are the same before and after, so their text can't tell when the new drawing is
    // there. The missing flag can.
    ASSERT_TRUE(wait_until([] {
        return run_js(window->right_view(), QStringLiteral("typeof window.sameDocument")).toString() ==
               QLatin1String("undefined");
    }));
    ASSERT_TRUE(pane_shows_cards(4));
    EXPECT_EQ(
        run_js(window->right_view(), QStringLiteral("document.body.innerHTML")).toString().toStdString(),
        grown.toStdString());

    // The added cards answer a double-click once, with their own index, as the drawn ones do.
    window->add_to_right_pane(QStringLiteral("fifth card"));
    ASSERT_TRUE(bridge_ready(window->right_view()));
    ASSERT_TRUE(wait_until([page] { return !page->property("quenor_pane_loading").toBool(); }));
    // The full drawing above removed the flag with the old document, so it has to be set again.
    run_js(window->right_view(), QStringLiteral("window.sameDocument = true"));
    window->add_to_right_pane(QStringLiteral("sixth card"));
    window->add_to_right_pane(QStringLiteral("seventh card"));
    ASSERT_TRUE(pane_shows_cards(7));
    EXPECT_EQ(run_js(window->right_view(), QStringLiteral("typeof window.sameDocument")).toString(),
              QStringLiteral("boolean"));
    run_js(window->right_view(), QStringLiteral("document.querySelector('.ann[data-idx=\"5\"]')"
                                                ".dispatchEvent(new MouseEvent('dblclick',{bubbles:true}))"));
    ASSERT_TRUE(pane_shows_cards(6));
    // Index 5 was the sixth card, and the seventh has moved into its place. A second removal for
    // the same double-click would have taken the seventh too.
    EXPECT_EQ(annotations().back(), "seventh card");
    EXPECT_EQ(annotations()[4], "fifth card");
}

// The pane holds one page of cards at a time: the newest grows in place, starting a page of its
// own past each fiftieth card, and the others are reached by their buttons, by a list item and by
// the double-click that removes a card; the totals always cover every selection.
TEST_F(Selections, aLongListIsShownAPageAtATimeAndEveryCardStaysReachable) {
    for (int i = 0; i < 100; ++i)
        window->add_to_right_pane(QStringLiteral("paged selection %1").arg(i));
    // A hundred selections fill two pages of fifty exactly, so the newest page is still the second
    // one.
    ASSERT_TRUE(pane_shows_page(50, 100));
    ASSERT_TRUE(bridge_ready(window->right_view()));
    QWebEnginePage* page = window->right_view()->page();
    ASSERT_TRUE(wait_until([page] { return !page->property("quenor_pane_loading").toBool(); }));
    run_js(window->right_view(), QStringLiteral("window.sameDocument = true"));

    // The first of these, at index 100, begins the third page, and the other two grow it. The flag
    // set above must survive both steps.
    for (int i = 100; i < 103; ++i)
        window->add_to_right_pane(QStringLiteral("paged selection %1").arg(i));
    ASSERT_TRUE(pane_shows_page(100, 103));
    EXPECT_EQ(run_js(window->right_view(), QStringLiteral("typeof window.sameDocument")).toString(),
              QStringLiteral("boolean"))
        << "a new page was loaded instead of started in place";
    // Only the first 25 are sent, so only they count, wherever their cards are.
    long long total = 0;
    for (std::size_t i = 0; i < 25; ++i)
        total += window->current_state()["token_counts"][annotations()[i]].get<long long>();
    const QString text = pane_text();
    EXPECT_TRUE(text.contains(QStringLiteral("Total: %1 tokens").arg(total))) << text.toStdString();
    // The line counts from one while the card indexes count from zero, so the range [100, 103)
    // reads 101–103.
    EXPECT_TRUE(text.contains(QStringLiteral("Showing 101–103 of 103"))) << text.toStdString();
    const QString grown = run_js(window->right_view(), QStringLiteral("document.body.innerHTML")).toString();
    window->render_right_pane();
    ASSERT_TRUE(wait_until([] {
        return run_js(window->right_view(), QStringLiteral("typeof window.sameDocument")).toString() ==
               QLatin1String("undefined");
    }));
    ASSERT_TRUE(pane_shows_page(100, 103));
    EXPECT_EQ(
        run_js(window->right_view(), QStringLiteral("document.body.innerHTML")).toString().toStdString(),
        grown.toStdString());

    // The Older button, then a double-click there: the page stays, the later cards move up into it.
    ASSERT_TRUE(bridge_ready(window->right_view()));
    // Page numbers count from zero: page 1 holds the indexes 50 to 99.
    run_js(window->right_view(), QStringLiteral("document.querySelector('button[data-page=\"1\"]').click()"));
    ASSERT_TRUE(pane_shows_page(50, 100));
    ASSERT_TRUE(bridge_ready(window->right_view()));
    run_js(window->right_view(), QStringLiteral("document.querySelector('.ann[data-idx=\"60\"]')"
                                                ".dispatchEvent(new MouseEvent('dblclick',{bubbles:true}))"));
    ASSERT_TRUE(wait_until([] { return annotations().size() == 102; }));
    EXPECT_EQ(annotations()[60], "paged selection 61");
    // The range is the same as before the removal, but the cards are not: the selection formerly
    // at index 100 now fills place 99, so an old drawing can't pass.
    ASSERT_TRUE(pane_shows_page(50, 100));

    // A list item whose card is on another page brings that page and outlines the card there.
    window->scroll_to_selection(window->selections_panel()->selection_list()->item(3));
    ASSERT_TRUE(pane_shows_page(0, 50));
    // The outline is set after the other page has been brought in, so it is polled for. On the
    // first page a card's place and its index agree, and both are 3.
    EXPECT_TRUE(wait_until([] {
        return run_js(window->right_view(),
                      QStringLiteral("document.querySelectorAll('.ann mark')[3].style.outline"))
            .toString()
            .contains(QStringLiteral("orange"));
    }));

    // A new selection brings the newest page back.
    window->add_to_right_pane(QStringLiteral("paged selection 103"));
    // One selection was removed and one added, so there are 103 again and "paged selection 103"
    // stands at index 102.
    ASSERT_TRUE(pane_shows_page(100, 103));
}

} // namespace
