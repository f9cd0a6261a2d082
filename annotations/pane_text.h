#pragma once
// Widget-free parts of the annotation list and pane: the estimated cost, the pane's money and
// rate texts, list previews, the matching form used by removal by text, and the pane's page.
#include <QString>

#include <functional>
#include <string>
#include <vector>

namespace quenor::annotations {

inline constexpr long long CENTS_RATE_LIMIT = 100; // rates below this are shown in cents
inline constexpr int PREVIEW_CODE_POINTS = 80;
inline constexpr int PREVIEW_STEM_CODE_POINTS = 75; // kept before "…N" when previews collide
inline constexpr char16_t PREVIEW_COUNTER_MARK = u'\u2026';

// White space as the application's text functions see it (Unicode separators and the control
// characters that separate text).
bool is_white_space(char16_t c);

// Cents as dollars with two decimals and commas between thousands: 123456 -> "1,234.56".
std::string dollars_text(long long cents);
// "50¢/1K" below 100 cents, "$1.50/1K" from 100 cents up.
std::string pane_rate_text(long long rate_cents_per_1k);

// The first n code points of text (a surrogate pair is one code point).
QString first_code_points(const QString& text, int n);

// The list preview of text. recorded(preview) gives the full text already recorded for a
// preview, or nullptr when the preview is free. When a candidate met on the way is recorded for
// text itself, already_recorded is set and preview holds that candidate.
struct PreviewChoice {
    QString preview;
    bool already_recorded = false;
};
PreviewChoice choose_preview(const QString& text,
                             const std::function<const QString*(const QString&)>& recorded);

// Runs of white space become one space, the ends are trimmed, and the text is lower-cased with
// full Unicode case mapping (final sigma included).
QString normalize_for_match(const QString& text);

// Which annotation a removal by text takes, given the annotations' matching forms in list order
// and the matching form of the highlighted text; -1 when none matches.
int pick_annotation_to_remove(const std::vector<QString>& annotation_forms, const QString& wanted_form);

struct PaneCard {
    std::string text; // UTF-8, as selected
    long long tokens = 0;
    std::string not_sent; // why a job would leave this selection out; empty when it is sent
};
// The pane shows its cards a page at a time, oldest first, so that the page the engine holds
// stays small however long the list grows: an engine's script round trip grows with its page.
inline constexpr std::size_t PANE_PAGE_CARDS = 50;
// The cards [first, end) of a list of `of`; a list without cards has one empty page.
struct PaneSpan {
    std::size_t first = 0;
    std::size_t end = 0;
    std::size_t of = 0;
};
std::size_t pane_page_count(std::size_t cards);
std::size_t pane_page_of(std::size_t index);
// page past the last is the last.
PaneSpan pane_page_span(std::size_t page, std::size_t cards);

// The totals cover the cards that are sent; not_sent counts the others. shown is the page drawn;
// left empty, the page holds every card and has no page buttons.
struct PaneFigures {
    long long total_tokens = 0;
    long long cost_cents = 0;
    long long rate_cents_per_1k = 0;
    long long balance_cents = 0;
    std::size_t not_sent = 0;
    PaneSpan shown;
};

// Fills page_template's {{NAME}} fields in one pass (inserted values are never read again).
// Unknown fields are left as they are.
std::string fill_template(const std::string& page_template,
                          const std::vector<std::pair<std::string, std::string>>& values);
// The annotation pane: heading, totals bar, one card per annotation and the double-click script.
// cards are those of figures.shown, numbered from its first.
std::string build_pane_page(const std::string& page_template, const std::string& dblclick_script,
                            const std::vector<PaneCard>& cards, const PaneFigures& figures);
// The line that says which cards a page shows, with buttons to the others (data-page holds the
// page's number); empty when one page holds them all.
std::string pane_pages_html(const PaneSpan& shown);
// One card as build_pane_page writes it, without its line end.
std::string pane_card_html(std::size_t index, const PaneCard& card);
// The totals element (<div class="totals">...</div>) of page_template filled with figures, byte
// for byte as build_pane_page writes it; empty when the template has no such element.
std::string pane_totals_html(const std::string& page_template, const PaneFigures& figures);
// The pane without selections.
std::string empty_pane_page();

} // namespace quenor::annotations
