/*
 * Prepares the text and HTML of the annotations pane, and finds annotations by their text.
 * Previews are made distinct by a counter, and normalized forms let a highlight be matched to the
 * annotation it should remove. For the page, a span of cards is worked out first, then the cards
 * and figures are turned into HTML and put into a template's placeholders. The full page and the
 * totals block take their figures from the same function, so both show the same values.
 */
#include "annotations/pane_text.h"

#include "core/text_util.h"

#include <algorithm>

namespace quenor::annotations {
namespace {

constexpr char16_t CAPITAL_SIGMA = u'\u03A3';
constexpr char16_t SMALL_SIGMA = u'\u03C3';
constexpr char16_t FINAL_SIGMA = u'\u03C2';

bool is_cased(QChar c) {
    return c.isLower() || c.isUpper() || c.isTitleCase();
}
// Characters that do not break a word for the final-sigma rule (apostrophes, marks, ...).
bool is_case_ignorable(QChar c) {
    const auto cat = c.category();
    return cat == QChar::Mark_NonSpacing || cat == QChar::Mark_Enclosing || cat == QChar::Other_Format ||
           cat == QChar::Letter_Modifier || cat == QChar::Symbol_Modifier || c == u'\'' || c == u'.' ||
           c == u':' || c == u'\u00AD' || c == u'\u2019' || c == u'\u00B7';
}

// Σ lower-cases to ς at the end of a word: cased letter before it, none after it.
bool sigma_is_final(const QString& text, qsizetype i) {
    // Ignorable characters are stepped over on both sides. In "ΟΔΟΣ." the last Σ is final: Δ and Ο
    // stand before it and only a full stop follows. A Σ standing alone has no cased letter before
    // it and is not.
    bool before = false;
    for (qsizetype k = i - 1; k >= 0; --k) {
        if (is_case_ignorable(text[k]))
            continue;
        before = is_cased(text[k]);
        break;
    }
    if (!before)
        return false;
    for (qsizetype k = i + 1; k < text.size(); ++k) {
        if (is_case_ignorable(text[k]))
            continue;
        return !is_cased(text[k]);
    }
    return true;
}

} // namespace

bool is_white_space(char16_t c) {
    if (c <= 0x20)
        return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
    if (c < 0x85)
        return false;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string dollars_text(long long cents) {
    return cents_text(cents);
}

std::string pane_rate_text(long long rate_cents_per_1k) {
    if (rate_cents_per_1k < CENTS_RATE_LIMIT)
        return std::to_string(rate_cents_per_1k) + "¢/1K";
    return "$" + dollars_text(rate_cents_per_1k) + "/1K";
}

// Counts a surrogate pair as one code point and never splits it: for "a😀b" and n = 2 the result is
// three units long. A lone surrogate counts as one, and an n of 0 or less gives an empty string.
QString first_code_points(const QString& text, int n) {
    qsizetype units = 0;
    for (int taken = 0; taken < n && units < text.size(); ++taken) {
        const bool pair =
            text[units].isHighSurrogate() && units + 1 < text.size() && text[units + 1].isLowSurrogate();
        units += pair ? 2 : 1;
    }
    return text.left(units);
}

// Tries the plain preview first, then the shorter stem with 1, 2 and so on, until a candidate is
// free or already belongs to this same text. The flag in the result says which of the two it was.
// recorded must return null for a free preview, or the loop would not end.
PreviewChoice choose_preview(const QString& text,
                             const std::function<const QString*(const QString&)>& recorded) {
    const QString full = first_code_points(text, PREVIEW_CODE_POINTS);
    const QString stem = first_code_points(full, PREVIEW_STEM_CODE_POINTS) + QChar(PREVIEW_COUNTER_MARK);
    QString candidate = full;
    for (long long counter = 1;; ++counter) {
        const QString* owner = recorded(candidate);
        if (!owner)
            return {candidate, false};
        if (*owner == text)
            return {candidate, true};
        candidate = stem + QString::number(counter);
    }
}

QString normalize_for_match(const QString& text) {
    QString joined;
    joined.reserve(text.size());
    bool pending_space = false;
    for (QChar c : text) {
        if (is_white_space(c.unicode())) {
            // A space is written only when another character follows, so leading and trailing
            // white space vanish and each inner run becomes one space: "  a \t b " gives "a b".
            pending_space = !joined.isEmpty();
            continue;
        }
        if (pending_space)
            joined += u' ';
        pending_space = false;
        joined += c;
    }
    QString lower = joined.toLower();
    if (joined.contains(CAPITAL_SIGMA)) {
        // toLower maps every Σ to σ, but full lower-casing wants ς at the end of a word; the
        // other mappings do not depend on their neighbours, so lowering per character is exact.
        QString out;
        out.reserve(lower.size());
        for (qsizetype i = 0; i < joined.size(); ++i) {
            const QChar c = joined[i];
            if (c == CAPITAL_SIGMA)
                out += QChar(sigma_is_final(joined, i) ? FINAL_SIGMA : SMALL_SIGMA);
            else if (c.isHighSurrogate() && i + 1 < joined.size())
                out += joined.mid(i++, 2).toLower();
            else
                out += QString(c).toLower();
        }
        lower = out;
    }
    return lower;
}

// Returns an index into forms, or -1 when nothing matches. An exact match wins over the two
// containment searches. For the forms "a b", "a", "b c" and the highlight "a b c", the first and
// third tie at three characters, and the later one, index 2, is taken.
int pick_annotation_to_remove(const std::vector<QString>& forms, const QString& wanted) {
    const int n = static_cast<int>(forms.size());
    std::vector<qsizetype> length(forms.size());
    for (int i = 0; i < n; ++i)
        length[i] =
            std::count_if(forms[i].begin(), forms[i].end(), [](QChar c) { return !c.isLowSurrogate(); });
    for (int i = 0; i < n; ++i)
        if (forms[i] == wanted)
            return i;
    // Annotations wholly inside the highlight: the longest, the last of equals.
    int best = -1;
    // An empty form is contained in any highlight, so it is left out here.
    for (int i = 0; i < n; ++i)
        if (!forms[i].isEmpty() && wanted.contains(forms[i]) && (best < 0 || length[i] >= length[best]))
            best = i;
    if (best >= 0)
        return best;
    // Annotations that hold the whole highlight: the shortest, the first of equals.
    for (int i = 0; i < n; ++i)
        if (forms[i].contains(wanted) && (best < 0 || length[i] < length[best]))
            best = i;
    return best;
}

// Works in a single pass, and inserted values are not searched again: a card whose text reads
// "{{COST}}" is shown as it stands. A name without a value keeps its braces, and an unclosed "{{"
// is copied with the rest.
std::string fill_template(const std::string& page_template,
                          const std::vector<std::pair<std::string, std::string>>& values) {
    std::string out;
    out.reserve(page_template.size());
    std::size_t at = 0;
    while (at < page_template.size()) {
        const std::size_t open = page_template.find("{{", at);
        if (open == std::string::npos)
            break;
        const std::size_t close = page_template.find("}}", open + 2);
        if (close == std::string::npos)
            break;
        const std::string name = page_template.substr(open + 2, close - open - 2);
        out.append(page_template, at, open - at);
        bool known = false;
        for (const auto& [key, value] : values)
            if (key == name) {
                out += value;
                known = true;
                break;
            }
        if (!known)
            out.append(page_template, open, close + 2 - open);
        at = close + 2;
    }
    out.append(page_template, at, std::string::npos);
    return out;
}

namespace {

const char* const TOTALS_OPEN = "<div class=\"totals\">";

// Says why the total is less than the cards add up to; nothing at all when they are all sent,
// so that pane is the same bytes as before there were marks.
std::string not_sent_total_html(std::size_t not_sent) {
    if (not_sent == 0)
        return std::string();
    const std::string counted = not_sent == 1
                                    ? "1 selection marked “Not sent” is"
                                    : std::to_string(not_sent) + " selections marked “Not sent” are";
    return "<div class=\"unsent-total\">⚠️ " + counted + " left out of the total</div>\n  ";
}

std::string count_text(std::size_t n) {
    return grouped_count(static_cast<long long>(n));
}

// Both labels go into the markup unescaped, so they must be literals as in the calls below.
// data-page counts from 0.
std::string page_button(std::size_t page, const char* label, const char* reader_label) {
    return "<button type=\"button\" data-page=\"" + std::to_string(page) + "\" aria-label=\"" + reader_label +
           "\">" + label + "</button>";
}

std::vector<std::pair<std::string, std::string>> figure_values(const PaneFigures& figures) {
    return {
        {"PAGES", pane_pages_html(figures.shown)},
        {"TOTAL_TOKENS", std::to_string(figures.total_tokens)},
        {"COST", dollars_text(figures.cost_cents)},
        {"RATE", html_escape(pane_rate_text(figures.rate_cents_per_1k))},
        {"BALANCE", dollars_text(figures.balance_cents)},
        {"NOT_SENT", not_sent_total_html(figures.not_sent)},
    };
}

} // namespace

std::size_t pane_page_count(std::size_t cards) {
    // Rounds up: with 100 cards to a page, 201 cards make (201 + 99) / 100 = 3 pages. An empty
    // list still has one page, so the count minus 1 cannot wrap below zero.
    return cards == 0 ? 1 : (cards + PANE_PAGE_CARDS - 1) / PANE_PAGE_CARDS;
}

std::size_t pane_page_of(std::size_t index) {
    return index / PANE_PAGE_CARDS;
}

PaneSpan pane_page_span(std::size_t page, std::size_t cards) {
    // A page past the end becomes the last one, for example after cards were removed. With 100 to
    // a page and 201 cards, page 9 gives first 200 and end 201; end is exclusive.
    const std::size_t first = std::min(page, pane_page_count(cards) - 1) * PANE_PAGE_CARDS;
    return {first, std::min(first + PANE_PAGE_CARDS, cards), cards};
}

std::string pane_pages_html(const PaneSpan& shown) {
    // No navigation when one page shows everything, which includes an empty list.
    if (shown.first == 0 && shown.end >= shown.of)
        return std::string();
    const std::size_t page = pane_page_of(shown.first);
    const std::size_t last = pane_page_count(shown.of) - 1;
    // first counts from 0 and end is exclusive, so only first needs the + 1: the span 100 to 200
    // reads "101–200".
    std::string html = "<div class=\"pages\" role=\"navigation\" aria-label=\"Selection pages\">Showing " +
                       count_text(shown.first + 1) + "–" + count_text(shown.end) + " of " +
                       count_text(shown.of);
    if (page > 0)
        html += " " + page_button(0, "« Oldest", "Oldest selections") + " " +
                page_button(page - 1, "‹ Older", "Older selections");
    if (page < last)
        html += " " + page_button(page + 1, "Newer ›", "Newer selections") + " " +
                page_button(last, "Newest »", "Newest selections");
    return html + "</div>\n  ";
}

// index is the card's place in the whole list, not on the page, and scripts can read it from
// data-idx. An empty not_sent marks a card that is sent; otherwise it holds the reason to show.
std::string pane_card_html(std::size_t index, const PaneCard& card) {
    const bool sent = card.not_sent.empty();
    std::string html = std::string(sent ? "<div class=\"ann\"" : "<div class=\"ann unsent\"") +
                       " data-idx=\"" + std::to_string(index) + "\"><mark>" + html_escape(card.text) +
                       "</mark><div class=\"tok\">🔢 " + std::to_string(card.tokens) + " tokens</div>";
    if (!sent)
        html += "<div class=\"unsent-note\">⚠️ " + html_escape(card.not_sent) + "</div>";
    return html + "</div>";
}

std::string build_pane_page(const std::string& page_template, const std::string& dblclick_script,
                            const std::vector<PaneCard>& cards, const PaneFigures& figures) {
    std::string card_html;
    // cards holds only those of the shown page, so shown.first is added to get back to positions
    // in the whole list.
    for (std::size_t i = 0; i < cards.size(); ++i)
        card_html += pane_card_html(figures.shown.first + i, cards[i]) + "\n";
    auto values = figure_values(figures);
    values.emplace_back("CARDS", std::move(card_html));
    values.emplace_back("SCRIPT", dblclick_script);
    return fill_template(page_template, values);
}

std::string pane_totals_html(const std::string& page_template, const PaneFigures& figures) {
    const std::size_t open = page_template.find(TOTALS_OPEN);
    if (open == std::string::npos)
        return std::string();
    // The element ends at the </div> that closes it, past any divs nested inside it.
    static constexpr std::string_view div_open = "<div", div_close = "</div>";
    std::size_t depth = 0;
    std::size_t at = open;
    while (true) {
        const std::size_t next_open = page_template.find(div_open, at);
        const std::size_t next_close = page_template.find(div_close, at);
        if (next_close == std::string::npos)
            return std::string();
        // When no further opening tag exists, next_open is npos, which is larger than any
        // position, so the closing branch is taken. The first opening tag found is the element's
        // own: one nested div takes depth through 1, 2, 1, 0.
        if (next_open < next_close) {
            ++depth;
            at = next_open + div_open.size();
            continue;
        }
        at = next_close + div_close.size();
        if (--depth == 0)
            break;
    }
    // The block is cut out before it is filled, so divs inside the inserted values do not disturb
    // the count above.
    return fill_template(page_template.substr(open, at - open), figure_values(figures));
}

std::string empty_pane_page() {
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>No selections yet.</body></html>";
}

} // namespace quenor::annotations
