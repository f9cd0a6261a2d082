/*
 * Runs the pane's text functions on fixed inputs and compares what they return: money texts,
 * previews, the form used for matching, the choice of the card to remove, and the HTML of the
 * pane. Most tests loop over a table of rows and put the row into the failure message. The page
 * tests read the template and scripts from the source resources folder through read_resource. They
 * build a whole page, then look in it for the totals and cards made on their own, which ties the
 * two ways of drawing together.
 */
#include "annotations/pane_text.h"
#include "core/billing.h"

#include <QFile>

#include <gtest/gtest.h>

#include <map>

namespace qa = quenor::annotations;

namespace {

// The macro has to expand to a string literal, since QStringLiteral takes nothing else.
const QString RESOURCES = QStringLiteral(QUENOR_SOURCE_RESOURCES);

// EXPECT_ rather than ASSERT_, because an ASSERT_ returns without a value and does not compile in
// a function that returns one. A file that does not open is reported by name and then read as
// empty, so the caller goes on with an empty string.
std::string read_resource(const QString& rel) {
    QFile f(RESOURCES + u'/' + rel);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << rel.toStdString();
    return f.readAll().toStdString();
}

// Rates are cents per 1,000 tokens and costs are whole cents. A fraction of a cent is rounded up.
TEST(PaneMoney, costRateAndDollarTexts) {
    struct Row {
        long long tokens, rate, cost;
        const char* cost_text;
        const char* rate_text;
    };
    // 1234 tokens at 50 come to 61.7 cents, so 62; 1 token comes to 0.05, so 1; 1001 at 100 come
    // to 100.1, so 101. Exact results stay as they are: 20 at 150 is 3, and no tokens cost
    // nothing. The rate is written in ¢ up to 99 and in dollars from 100 on, with thousands
    // grouped.
    const Row rows[] = {
        {1234, 50, 62, "0.62", "50¢/1K"},
        {1, 50, 1, "0.01", "50¢/1K"},
        {0, 50, 0, "0.00", "50¢/1K"},
        {1000, 99, 99, "0.99", "99¢/1K"},
        {1001, 100, 101, "1.01", "$1.00/1K"},
        {20, 150, 3, "0.03", "$1.50/1K"},
        {123456000, 100, 12345600, "123,456.00", "$1.00/1K"},
        {3, 123456, 371, "3.71", "$1,234.56/1K"},
    };
    for (const Row& r : rows) {
        const long long cost = quenor::cost_cents(r.tokens, r.rate);
        EXPECT_EQ(cost, r.cost) << r.tokens << " x " << r.rate;
        EXPECT_EQ(qa::dollars_text(cost), r.cost_text);
        EXPECT_EQ(qa::pane_rate_text(r.rate), r.rate_text);
    }
    EXPECT_EQ(qa::dollars_text(123456), "1,234.56");
    EXPECT_EQ(qa::dollars_text(100000000), "1,000,000.00");
    // The minus sign stands before the whole amount, and the cents carry no sign of their own.
    EXPECT_EQ(qa::dollars_text(-150), "-1.50");
    // Exact even where a floating-point product would round the wrong way.
    EXPECT_EQ(quenor::cost_cents(9007199254740993LL, 1000), 9007199254740993LL);
    // 2^53 + 1 is the first whole number a double cannot hold. At rate 1 the exact quotient is
    // 9007199254740.993, which rounds up to ...741. At rate 1000 the product, about 9.007e18,
    // still fits in a signed 64-bit integer, whose limit is about 9.223e18.
    EXPECT_EQ(quenor::cost_cents(9007199254740993LL, 1), 9007199254741LL);
}

// A preview is the first 80 code points of a text and serves as its key, so two texts that begin
// alike need different ones.
TEST(Previews, collidingPreviewsGetAStemAndACounter) {
    std::map<QString, QString> recorded;
    // Null means that the preview is free. Otherwise the pointer leads to the text recorded under
    // it, which lets choose_preview tell a collision from the same text coming back. It points
    // into the map, which changes only after the call has returned.
    auto lookup = [&](const QString& p) -> const QString* {
        const auto it = recorded.find(p);
        return it == recorded.end() ? nullptr : &it->second;
    };
    // The three texts differ only from the 81st code point on, so their plain previews are all
    // equal to head.
    const QString head = QString(79, u'a') + u' '; // 80th code point is a space
    const QString texts[] = {head + QStringLiteral("one"), head + QStringLiteral("two"),
                             head + QStringLiteral("three")};
    // The first preview keeps its trailing space, so it is not trimmed. The later ones are 75
    // letters, the ellipsis and a counter: 77 code points, within the limit of 80.
    const QString expected[] = {head, QString(75, u'a') + QStringLiteral("…1"),
                                QString(75, u'a') + QStringLiteral("…2")};
    for (int i = 0; i < 3; ++i) {
        const auto choice = qa::choose_preview(texts[i], lookup);
        EXPECT_FALSE(choice.already_recorded);
        EXPECT_EQ(choice.preview, expected[i]);
        // Recording each choice before the next call is what makes the next text collide: the
        // second finds head taken, the third finds both head and the …1 form taken.
        recorded[choice.preview] = texts[i];
    }
    // head belongs to the first text, but the …1 form holds this very text, so that preview is
    // given back and no …3 is made.
    const auto again = qa::choose_preview(texts[1], lookup);
    EXPECT_TRUE(again.already_recorded);
    EXPECT_EQ(again.preview, expected[1]);

    // A text under 80 code points is its own preview, with no ellipsis.
    const QString short_text = QStringLiteral("short text");
    EXPECT_EQ(qa::choose_preview(short_text, lookup).preview, short_text);
}

// Cutting by UTF-16 units could split a surrogate pair and leave half a character at the end of a
// preview.
TEST(Previews, countCodePointsNotUtf16Units) {
    const QString emoji = QStringLiteral("😀");
    QString text;
    for (int i = 0; i < 85; ++i)
        text += emoji;
    // Each emoji takes two UTF-16 units, so 80 of the 85 give a size of 160. A cut at 80 units
    // would keep only 40 of them.
    EXPECT_EQ(qa::first_code_points(text, 80).size(), 160);
    EXPECT_EQ(qa::first_code_points(QStringLiteral("ab"), 80), QStringLiteral("ab"));
}

TEST(MatchingForm, foldsWhiteSpaceAndCase) {
    struct Row {
        QString in, out;
    };
    // Runs of white space, Unicode spaces and the paragraph separator included, become one space,
    // and the ends are trimmed. Letters are lower-cased, not case-folded: ß does not become ss.
    // The result can be longer than the input, as İ becomes i and a combining dot, and Σ at the
    // end of a word becomes ς, so the letters around it matter.
    const Row rows[] = {
        {QStringLiteral("  Hello\n\tWORLD  "), QStringLiteral("hello world")},
        {QStringLiteral("a\u00A0\u2003b\u3000c\u2029d"), QStringLiteral("a b c d")},
        {QStringLiteral("Straße ÄÖÜ"), QStringLiteral("straße äöü")},
        {QStringLiteral("İ"), QStringLiteral("i\u0307")},
        {QStringLiteral("ΟΔΟΣ ΣΑΣ"), QStringLiteral("οδος σας")},
        {QString(), QString()},
    };
    for (const Row& r : rows)
        EXPECT_EQ(qa::normalize_for_match(r.in), r.out) << r.in.toStdString();
}

// Three rules are tried in order, and a later one counts only when the earlier ones find nothing.
// The wanted text and the forms are written here already lower-cased and with single spaces.
TEST(RemovalChoice, exactThenLongestInsideThenShortestContaining) {
    // gamma is here twice, at 1 and 4, to show that ties are settled differently: an exact match
    // takes the first, a form found inside the wanted text takes the last.
    const std::vector<QString> forms = {QStringLiteral("alpha beta"), QStringLiteral("gamma"),
                                        QStringLiteral("beta"), QStringLiteral("delta gamma"),
                                        QStringLiteral("gamma")};
    struct Row {
        QString wanted;
        int index;
    };
    // In the third row both gamma and delta gamma lie inside the wanted text, and the longer one
    // wins, index 3. For "et" no form lies inside it, but alpha beta and beta both contain it, and
    // the shorter one wins, index 2. With no match at all the result is -1.
    const Row rows[] = {
        {QStringLiteral("gamma"), 1},                            // exact, first of equals
        {QStringLiteral("alpha beta 🔢 3 tokens"), 0},            // whole card with its token line
        {QStringLiteral("delta gamma 🔢 2 tokens gamma 🔢 1"), 3}, // longest inside
        {QStringLiteral("x gamma y"), 4},                        // equal lengths: furthest down
        {QStringLiteral("lph"), 0},                              // part of one card
        {QStringLiteral("et"), 2},                               // shortest containing
        {QStringLiteral("nothing here"), -1},
    };
    for (const Row& r : rows)
        EXPECT_EQ(qa::pick_annotation_to_remove(forms, r.wanted), r.index) << r.wanted.toStdString();
}

TEST(PanePage, cardsTotalsAndEscaping) {
    // The first card holds markup and a template placeholder. The markup must come out escaped and
    // {{SCRIPT}} must stay as typed, so text inside a card is never filled in as if it were part
    // of the template. The figures are tokens, cost, rate and balance, the last three in cents.
    const std::string page = qa::build_pane_page(
        read_resource(QStringLiteral("annotations/pane.html")), "/*dbl*/",
        {{"<b>bold</b> & \"q\" {{SCRIPT}}", 3}, {"line one\nline two", 1231}}, {1234, 62, 50, 123456});
    for (const char* part : {"🧠 Selected Annotations",
                             "<b>Total:</b> 1234 tokens&nbsp;•&nbsp;<b>Est. cost:</b> $0.62 at 50¢/1K",
                             "💳 Balance: $1,234.56", "Highlight → Right-click → 🗑 Remove highlighted",
                             "<div class=\"ann\" data-idx=\"0\"><mark>&lt;b&gt;bold&lt;/b&gt; &amp; "
                             "&quot;q&quot; {{SCRIPT}}</mark>",
                             "🔢 3 tokens", "data-idx=\"1\"><mark>line one\nline two</mark>", "🔢 1231 tokens",
                             "#f1f7ff", "#cfe3ff", "#fff8b3", "#f7f7f7", "#e3e3e3", "/*dbl*/"})
        EXPECT_NE(page.find(part), std::string::npos) << part;
    // The search above finds the escaped form; this one makes sure that the raw form is not in the
    // page as well.
    EXPECT_EQ(page.find("<b>bold</b>"), std::string::npos);
    EXPECT_NE(qa::empty_pane_page().find("No selections yet."), std::string::npos);
}

// The script is searched as text, not run: the names it shares with the page and the bridge must
// appear in it, so renaming one on the other side means changing this list too.
TEST(PanePage, doubleClickScriptCallsTheBridgeWithTheCardIndex) {
    const std::string script = read_resource(QStringLiteral("annotations/pane_dblclick.js"));
    for (const char* part :
         {"dblclick", "data-idx", "removeAnnotationByIndex", "parseInt", "data-page", "showSelectionsPage"})
        EXPECT_NE(script.find(part), std::string::npos) << part;
}

// The pane is drawn whole, or grown one card at a time inside the page already shown; both must
// give the same bytes, so a later full drawing looks the same.
TEST(PanePage, cardsAndTotalsOnTheirOwnAreTheFullPagesBytes) {
    const std::string page_template = read_resource(QStringLiteral("annotations/pane.html"));
    // The placeholder in the first card would show up as a difference if the full page filled it
    // in, because pane_card_html is given no figures. The last card has multi-byte UTF-8 and a
    // count of zero.
    const std::vector<qa::PaneCard> cards = {{"<b>bold</b> & \"q\" {{TOTAL_TOKENS}}", 3},
                                             {"line one\nline two", 1231},
                                             {"caf\xC3\xA9 \xF0\x9F\x98\x80", 0}};
    const qa::PaneFigures figures{1234, 62, 150, 123456};
    const std::string page = qa::build_pane_page(page_template, "", cards, figures);
    // Each card is followed by one newline, as in the full page, and its index is its place in the
    // list.
    std::string card_run;
    for (std::size_t i = 0; i < cards.size(); ++i)
        card_run += qa::pane_card_html(i, cards[i]) + "\n";
    const std::string totals = qa::pane_totals_html(page_template, figures);
    // rfind from position 0 can match only at the start, so this checks that the fragment begins
    // with its own opening tag.
    EXPECT_EQ(totals.rfind("<div class=\"totals\">", 0), 0u) << totals;
    // Comparing positions, rather than just finding the run, also shows that it starts at the
    // first totals element of the page.
    EXPECT_EQ(page.find(totals + "\n" + card_run + "\n<script>"), page.find("<div class=\"totals\">"))
        << page;
    EXPECT_NE(
        totals.find(
            "Est. cost:</b> $0.62 at $1.50/1K</div>\n  <div>💳 Balance: $1,234.56</div>\n"
            "  <div class=\"hint\">Highlight → Right-click → 🗑 Remove highlighted</div>\n</div>"),
        std::string::npos)
        << totals;

    struct Row {
        const char* what;
        std::string page_template;
        std::string totals;
    };
    // The end of the element is found by counting divs. In the first row three are open at
    // {{TOTAL_TOKENS}}, two close before {{RATE}}, and the third closing tag ends the element, so
    // the div with "after" stays out. Without a totals element, or with one that never closes, the
    // result is empty rather than a piece of broken HTML.
    const Row rows[] = {
        {"nested divs close the element only at its own end",
         "<p><div class=\"totals\"><div><div>{{TOTAL_TOKENS}}</div></div>{{RATE}}</div><div>after</div>",
         "<div class=\"totals\"><div><div>1234</div></div>$1.50/1K</div>"},
        {"no totals element", "<body>{{CARDS}}</body>", ""},
        {"an element never closed", "<div class=\"totals\"><div>{{COST}}</div>", ""},
    };
    for (const Row& r : rows)
        EXPECT_EQ(qa::pane_totals_html(r.page_template, figures), r.totals) << r.what;
}

// A card the job leaves out says why beside its count, and the totals say that they leave it out;
// with every card sent the page has no trace of the marks.
TEST(PanePage, cardsNotSentAreMarkedAndTheTotalSaysSo) {
    const std::string page_template = read_resource(QStringLiteral("annotations/pane.html"));
    // A card's third value is the reason it is not sent; a card without one gets the plain class.
    // not_sent goes into the figures separately and picks the sentence in the totals: "1 selection
    // ... is", "2 selections ... are", and none for 0.
    const struct {
        const char* what;
        std::vector<qa::PaneCard> cards;
        std::size_t not_sent;
        std::vector<const char*> shown, absent;
    } cases[] = {
        {"all sent",
         {{"a", 1}, {"b", 2}},
         0,
         {"<div class=\"totals\">\n  <div><b>Total:</b> 3 tokens"},
         {"\"ann unsent\"", "Not sent"}},
        {"one over-long",
         {{"a", 1}, {"long", 2, "Not sent: over 20,000 characters"}},
         1,
         {"<div class=\"ann unsent\" data-idx=\"1\"><mark>long</mark><div class=\"tok\">🔢 2 tokens</div>"
          "<div class=\"unsent-note\">⚠️ Not sent: over 20,000 characters</div></div>",
          "<div class=\"ann\" data-idx=\"0\">", "1 selection marked “Not sent” is left out of the total"},
         {}},
        {"two, the mark escaped",
         {{"x", 1, "<past>"}, {"y", 2, "Not sent: past the 25th selection"}},
         2,
         {"⚠️ &lt;past&gt;</div>", "2 selections marked “Not sent” are left out of the total"},
         {"<past>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const qa::PaneFigures figures{3, 2, 50, 100, c.not_sent};
        const std::string page = qa::build_pane_page(page_template, "", c.cards, figures);
        for (const char* part : c.shown)
            EXPECT_NE(page.find(part), std::string::npos) << part << " in " << page;
        for (const char* part : c.absent)
            EXPECT_EQ(page.find(part), std::string::npos) << part;
        // Grown one card at a time, the pane carries the same marks.
        EXPECT_NE(page.find(qa::pane_totals_html(page_template, figures)), std::string::npos);
        // The last card is a marked one in both cases that have marks, so this compares the note
        // as well as the plain card.
        EXPECT_NE(page.find(qa::pane_card_html(c.cards.size() - 1, c.cards.back())), std::string::npos);
    }
}

// A long list is drawn a page at a time: the page's own cards under their list numbers, the
// totals of the whole list, and buttons to the pages either side, the same bytes the totals carry
// when the page grows one card at a time.
TEST(PanePage, aLongListIsDrawnAPageAtATime) {
    // A page holds 50 cards and pages count from 0. Page 7 of 1,000 cards covers 350 up to but not
    // including 400, shown to the reader as 351–400. A page past the end becomes the last one: 99
    // with 1,001 cards gives page 20, which holds the single card 1000. An empty list still has
    // one page.
    const struct {
        std::size_t page, cards, first, end, count;
        const char* pages_line; // "" when no line is drawn
        std::vector<const char*> buttons;
    } cases[] = {
        {0, 0, 0, 0, 1, "", {}},
        {0, 50, 0, 50, 1, "", {}},
        {9, 50, 0, 50, 1, "", {}},
        {0, 51, 0, 50, 2, "Showing 1–50 of 51", {"Newer ›", "Newest »"}},
        {1, 51, 50, 51, 2, "Showing 51–51 of 51", {"« Oldest", "‹ Older"}},
        {7,
         1000,
         350,
         400,
         20,
         "Showing 351–400 of 1,000",
         {"data-page=\"0\"", "data-page=\"6\"", "data-page=\"8\"", "data-page=\"19\""}},
        {99, 1001, 1000, 1001, 21, "Showing 1,001–1,001 of 1,001", {"data-page=\"19\" aria-label"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.page) + " of " + std::to_string(c.cards));
        EXPECT_EQ(qa::pane_page_count(c.cards), c.count);
        const qa::PaneSpan span = qa::pane_page_span(c.page, c.cards);
        EXPECT_EQ(span.first, c.first);
        EXPECT_EQ(span.end, c.end);
        // The guard keeps the empty list out: its end is 0, and 0 - 1 would wrap round to the
        // largest std::size_t.
        if (c.end > c.first)
            EXPECT_EQ(qa::pane_page_of(c.end - 1), qa::pane_page_of(c.first));
        const std::string line = qa::pane_pages_html(span);
        if (std::string(c.pages_line).empty()) {
            EXPECT_EQ(line, "");
            continue;
        }
        EXPECT_NE(line.find(c.pages_line), std::string::npos) << line;
        EXPECT_NE(line.find("role=\"navigation\""), std::string::npos);
        for (const char* button : c.buttons)
            EXPECT_NE(line.find(button), std::string::npos) << button << " in " << line;
        // The buttons towards older cards are missing exactly on the first page, and those towards
        // newer cards exactly on the last. "Older" is not part of "Oldest", nor "Newer" of
        // "Newest", so each search sees only its own label.
        EXPECT_EQ(line.find("Older") == std::string::npos, span.first == 0) << line;
        EXPECT_EQ(line.find("Newer") == std::string::npos, span.end == c.cards) << line;
    }

    const std::string page_template = read_resource(QStringLiteral("annotations/pane.html"));
    const std::vector<qa::PaneCard> shown = {{"fifty-first", 2}, {"fifty-second", 3}};
    // Page 1 of 52 cards is the span 50 to 52. The caller passes only those two cards, and their
    // numbers come from the span, so they are drawn as 50 and 51. The total of 500 tokens is that
    // of the whole list, not the 5 of the cards shown.
    qa::PaneFigures figures{500, 75, 150, 100, 0, qa::pane_page_span(1, 52)};
    const std::string page = qa::build_pane_page(page_template, "", shown, figures);
    const std::string totals = qa::pane_totals_html(page_template, figures);
    EXPECT_NE(totals.find("Showing 51–52 of 52"), std::string::npos) << totals;
    EXPECT_NE(page.find(totals + "\n" + qa::pane_card_html(50, shown[0]) + "\n" +
                        qa::pane_card_html(51, shown[1]) + "\n\n<script>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<b>Total:</b> 500 tokens"), std::string::npos);
    // A card numbered from the start of the page instead of the list would make a double click
    // remove the wrong selection.
    EXPECT_EQ(page.find("data-idx=\"0\""), std::string::npos);
}

// A card added later is not there when the page's own script runs, so the append script has to
// contain the double-click wiring too.
TEST(PanePage, appendScriptWiresTheCardItAddsAsTheBridgeWiresTheOthers) {
    const std::string script = read_resource(QStringLiteral("annotations/pane_append.js"));
    for (const char* part :
         {"insertAdjacentHTML", "dblclick", "data-idx", "removeAnnotationByIndex", "outerHTML"})
        EXPECT_NE(script.find(part), std::string::npos) << part;
}

} // namespace
