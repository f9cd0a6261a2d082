// Every text the window's style sheet colours, against what is drawn beneath it, read from the
// sheet itself so that a shade moved later is measured again. Without a display: the arithmetic
// is WCAG 2.1's, and the layering is the one Qt paints (checked once against a grab of the
// window: the Logout button's face came out as rgb(173, 198, 221) both ways).
#include "app/main_style.h"

#include <QMap>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

using quenor::app::drawn_contrast;
using quenor::app::main_window_style;
using quenor::app::paint_over;
using quenor::app::parse_style_color;
using quenor::app::StyleColor;

namespace {

// A style sheet's declarations by selector, as written ("A, B { }" is filed under both).
class Sheet {
  public:
    explicit Sheet(QString text) {
        static const QRegularExpression COMMENT(QStringLiteral(R"(/\*.*?\*/)"),
                                                QRegularExpression::DotMatchesEverythingOption);
        text.remove(COMMENT);
        for (const QString& block : text.split(QLatin1Char('}'), Qt::SkipEmptyParts)) {
            const auto open = block.indexOf(QLatin1Char('{'));
            if (open < 0)
                continue;
            QMap<QString, QString> declarations;
            for (const QString& d : block.mid(open + 1).split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
                const auto colon = d.indexOf(QLatin1Char(':'));
                if (colon > 0)
                    declarations[d.left(colon).trimmed()] = d.mid(colon + 1).simplified();
            }
            for (const QString& selector : block.left(open).split(QLatin1Char(',')))
                rules_[selector.simplified()].insert(declarations);
        }
    }
    bool has(const QString& selector) const { return rules_.contains(selector); }
    QString value(const QString& selector, const QString& property) const {
        return rules_.value(selector).value(property);
    }
    QStringList selectors_declaring(const QString& property) const {
        QStringList out;
        for (auto it = rules_.begin(); it != rules_.end(); ++it)
            if (it->contains(property))
                out << it.key();
        return out;
    }

  private:
    QMap<QString, QMap<QString, QString>> rules_;
};

// The window's background: a gradient across it, with the panels anywhere along it once the
// window is resized or the splitters dragged.
struct Gradient {
    StyleColor from, to;
    StyleColor at(double t) const {
        auto lerp = [t](double a, double b) { return a + (b - a) * t; };
        return {lerp(from.r, to.r), lerp(from.g, to.g), lerp(from.b, to.b), lerp(from.a, to.a)};
    }
};

std::optional<Gradient> parse_gradient(const QString& value) {
    static const QRegularExpression STOP(QStringLiteral(R"(stop:\s*([0-9.]+)\s+(rgba?\([^)]*\)|#\w+|\w+))"));
    std::vector<std::pair<double, StyleColor>> stops;
    for (auto it = STOP.globalMatch(value); it.hasNext();) {
        const auto m = it.next();
        const auto c = parse_style_color(m.captured(2));
        if (!c)
            return std::nullopt;
        stops.emplace_back(m.captured(1).toDouble(), *c);
    }
    if (stops.size() != 2 || stops.front().first != 0 || stops.back().first != 1)
        return std::nullopt;
    return Gradient{stops.front().second, stops.back().second};
}

constexpr int GRADIENT_SAMPLES = 40;
const char* const WINDOW = "QMainWindow";
// The arrival notice paints its own opaque frame in the right pane (app/arrival_notice.cpp).
const char* const ARRIVAL_FRAME = "#eaf5ea";

struct Measured {
    double worst = 0;
    double at = 0; // where along the window's gradient
    QString problem;
};

// Text over its backgrounds, listed from the window up. Each is a selector of the sheet whose
// background is drawn there, or an opaque colour drawn by a widget of its own.
Measured measure(const Sheet& sheet, const QString& text_rule, const QStringList& below) {
    Measured out{1e9, 0, {}};
    const auto text = parse_style_color(sheet.value(text_rule, QStringLiteral("color")));
    if (!text)
        return {0, 0, text_rule + QStringLiteral(" has no colour the test can read")};
    std::vector<StyleColor> layers;
    std::optional<Gradient> window;
    for (const QString& layer : below) {
        if (layer == QLatin1String(WINDOW)) {
            window = parse_gradient(sheet.value(layer, QStringLiteral("background")));
            if (!window)
                return {0, 0, QStringLiteral("the window's background is no longer a two-stop gradient")};
            continue;
        }
        const auto colour = sheet.has(layer)
                                ? parse_style_color(sheet.value(layer, QStringLiteral("background")))
                                : parse_style_color(layer);
        if (!colour)
            return {0, 0, layer + QStringLiteral(" has no background the test can read")};
        layers.push_back(*colour);
    }
    const int samples = window ? GRADIENT_SAMPLES : 0;
    for (int i = 0; i <= samples; ++i) {
        const double t = samples ? double(i) / samples : 0;
        std::vector<StyleColor> stack;
        if (window) {
            // A top-level window has white behind it, and Qt paints a style-sheet background there
            // twice (as the palette's fill, then as the widget's own), so a translucent stop shows
            // mostly itself.
            const StyleColor stop = window->at(t);
            stack = {StyleColor{255, 255, 255, 1}, stop, stop};
        }
        stack.insert(stack.end(), layers.begin(), layers.end());
        const double ratio = drawn_contrast(*text, stack);
        if (ratio < out.worst)
            out = {ratio, t, {}};
    }
    return out;
}

double font_px(const Sheet& sheet, const QStringList& rules) {
    for (const QString& r : rules)
        if (const QString v = sheet.value(r, QStringLiteral("font-size")); v.endsWith(QLatin1String("px")))
            return v.chopped(2).toDouble();
    return 0;
}

int font_weight(const Sheet& sheet, const QStringList& rules) {
    for (const QString& r : rules) {
        const QString v = sheet.value(r, QStringLiteral("font-weight"));
        if (v == QLatin1String("bold"))
            return 700;
        if (!v.isEmpty())
            return v.toInt();
    }
    return 400;
}

struct Text {
    const char* what;
    const char* colour_rule;
    QStringList below;
    QStringList font_rules; // the first that sets a size or weight is the one in effect
};

const QStringList PLAIN = {"QWidget"};
const QStringList LABEL = {"QLabel", "QWidget"};
const QStringList MENU = {WINDOW, "QSplitter", "QWidget#menu_widget"};
const QStringList RESULTS = {WINDOW, "QSplitter", "QWidget#results_widget"};

std::vector<Text> window_texts() {
    std::vector<Text> texts;
    // Push buttons, in every state a user sees them in, wherever the window has them.
    const std::vector<std::pair<const char*, QStringList>> places = {{"browsing bar", {WINDOW}},
                                                                     {"selections panel", MENU},
                                                                     {"results panel", RESULTS},
                                                                     {"arrival notice", {ARRIVAL_FRAME}}};
    for (const auto& [place, under] : places)
        for (const char* state :
             {"QPushButton", "QPushButton:hover", "QPushButton:pressed", "QPushButton:checked"})
            texts.push_back({place, "QWidget", under + QStringList{state}, PLAIN});
    texts.insert(
        texts.end(),
        {
            {"address field", "QWidget", {WINDOW, "QLineEdit"}, PLAIN},
            {"address field, focused", "QWidget", {WINDOW, "QLineEdit:focus"}, PLAIN},
            {"history search", "QWidget", RESULTS + QStringList{"QLineEdit"}, PLAIN},
            {"history search, focused", "QWidget", RESULTS + QStringList{"QLineEdit:focus"}, PLAIN},
            {"segmentation mode", "QWidget", MENU + QStringList{"QComboBox"}, PLAIN},
            {"segmentation list", "QComboBox QAbstractItemView", {"QComboBox QAbstractItemView"}, PLAIN},
            {"segmentation list, hovered",
             "QComboBox QAbstractItemView",
             {"QComboBox QAbstractItemView", "QComboBox QAbstractItemView::item:hover"},
             PLAIN},
            {"segmentation list, chosen",
             "QComboBox QAbstractItemView",
             {"QComboBox QAbstractItemView", "QComboBox QAbstractItemView::item:selected"},
             PLAIN},
            {"labels of the selections panel", "QLabel", MENU, LABEL},
            {"labels of the results panel", "QLabel", RESULTS, LABEL},
            {"arrival notice", "QLabel", {ARRIVAL_FRAME}, LABEL},
            {"balance", "QLabel#balance_label", MENU, QStringList{"QLabel#balance_label"} + LABEL},
            {"memory", "QLabel#memory_label", RESULTS, QStringList{"QLabel#memory_label"} + LABEL},
            {"results caption", "QLabel#results_caption", RESULTS,
             QStringList{"QLabel#results_caption"} + LABEL},
            {"History toggle", "QCheckBox#qnr_only_toggle", RESULTS, PLAIN},
            {"Logout", "QPushButton#logout_button", MENU + QStringList{"QPushButton"},
             QStringList{"QPushButton#logout_button"} + PLAIN},
            {"Logout, hovered", "QPushButton#logout_button",
             MENU + QStringList{"QPushButton#logout_button:hover"},
             QStringList{"QPushButton#logout_button"} + PLAIN},
            {"Logout, pressed from the keyboard", "QPushButton#logout_button",
             MENU + QStringList{"QPushButton:pressed"}, QStringList{"QPushButton#logout_button"} + PLAIN},
        });
    for (const char* under : {"QListWidget::item", "QListWidget::item:hover", "QListWidget::item:selected"}) {
        texts.push_back({"selection list", "QWidget", MENU + QStringList{"QListWidget", under}, PLAIN});
        texts.push_back({"history list", "QWidget", RESULTS + QStringList{"QListWidget", under}, PLAIN});
    }
    return texts;
}

} // namespace

TEST(Contrast, readsColoursTheWayQtDoes) {
    struct Case {
        const char* text;
        std::optional<StyleColor> expected;
    };
    // rgba()'s alpha as Qt reads it in a style sheet (measured on a grab): 1 and 1.0 are opaque,
    // 0.55 a fraction, 234 out of 255, 50% a half.
    const std::vector<Case> cases = {
        {"rgba(247, 125, 255, 1)", StyleColor{247, 125, 255, 1}},
        {"rgba(0,0,0,1.0)", StyleColor{0, 0, 0, 1}},
        {"rgba(0, 85, 130, 0.55)", StyleColor{0, 85, 130, 0.55}},
        {"rgba(105, 240, 245, 234)", StyleColor{105, 240, 245, 234 / 255.0}},
        {"rgba(1, 2, 3, 50%)", StyleColor{1, 2, 3, 0.5}},
        {"rgb(9, 7, 13)", StyleColor{9, 7, 13, 1}},
        {"#EAF0FF", StyleColor{234, 240, 255, 1}},
        {"#9c9", StyleColor{153, 204, 153, 1}},
        {"white", StyleColor{255, 255, 255, 1}},
        {"transparent", StyleColor{0, 0, 0, 0}},
        {"rgb(1, 2, 3, 0.5)", std::nullopt},
        {"rgba(1, 2, 3)", std::nullopt},
        {"rgba(300, 2, 3, 1)", std::nullopt},
        {"qlineargradient(x1:0, y1:0, stop:0 white, stop:1 black)", std::nullopt},
        {"not a colour", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = parse_style_color(QString::fromLatin1(c.text));
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
        if (!got)
            continue;
        EXPECT_NEAR(got->r, c.expected->r, 1e-9) << c.text;
        EXPECT_NEAR(got->g, c.expected->g, 1e-9) << c.text;
        EXPECT_NEAR(got->b, c.expected->b, 1e-9) << c.text;
        EXPECT_NEAR(got->a, c.expected->a, 1e-9) << c.text;
    }
}

TEST(Contrast, ratiosOfKnownPairs) {
    const StyleColor white{255, 255, 255, 1}, black{0, 0, 0, 1};
    struct Case {
        const char* name;
        StyleColor text;
        std::vector<StyleColor> backgrounds;
        double expected;
        double tolerance;
    };
    const std::vector<Case> cases = {
        {"black on white", black, {white}, 21.0, 1e-9},
        {"white on black: the order does not matter", white, {black}, 21.0, 1e-9},
        {"#767676 on white, the lightest grey that passes", {118, 118, 118, 1}, {white}, 4.54, 0.01},
        {"#777777 on white, just under", {119, 119, 119, 1}, {white}, 4.48, 0.01},
        // Translucent text is its colour mixed with what is behind it: half black on white reads
        // as mid grey, not as black.
        {"half-transparent black on white", {0, 0, 0, 0.5}, {white}, 3.98, 0.01},
        // A translucent background is mixed over the one beneath it before the text is read.
        {"black on half-transparent black over white", black, {white, {0, 0, 0, 0.5}}, 5.28, 0.01},
        {"the old Logout label on its button as drawn",
         {255, 160, 160, 0.95},
         {{173, 198, 221, 1}},
         1.1,
         0.05},
        {"nothing opaque beneath: no readable contrast", black, {{255, 255, 255, 0.5}}, 0.0, 1e-9},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(drawn_contrast(c.text, c.backgrounds), c.expected, c.tolerance) << c.name;
    // The layer order matters: a layer is painted over what came before it.
    const StyleColor red_half{255, 0, 0, 0.5};
    const StyleColor mixed = paint_over(red_half, white);
    EXPECT_NEAR(mixed.g, 127.5, 1e-9);
    EXPECT_NEAR(mixed.a, 1.0, 1e-9);
}

// WCAG 2.1 AA: 4.5:1, or 3:1 for text of 24 px, or bold over 18 px. Disabled buttons are exempt
// (an inactive control is not text a user has to read), and so is their rule.
TEST(Contrast, everyTextOfTheWindowCanBeRead) {
    const Sheet sheet(main_window_style());
    const std::vector<Text> texts = window_texts();
    for (const Text& t : texts) {
        const Measured m = measure(sheet, QString::fromLatin1(t.colour_rule), t.below);
        ASSERT_TRUE(m.problem.isEmpty()) << t.what << ": " << m.problem.toStdString();
        const double px = font_px(sheet, t.font_rules);
        const int weight = font_weight(sheet, t.font_rules);
        ASSERT_GT(px, 0) << t.what;
        const bool large = px >= 24 || (weight >= 700 && px > 18);
        const double needed = large ? 3.0 : 4.5;
        EXPECT_GE(m.worst, needed) << t.what << " in " << t.colour_rule << " over "
                                   << t.below.join(QStringLiteral(" / ")).toStdString() << ": " << m.worst
                                   << ":1 where the window's gradient is at " << m.at;
    }

    // A colour added to the sheet without a row here would never be measured.
    std::set<std::string> measured;
    for (const Text& t : texts)
        measured.insert(t.colour_rule);
    for (const QString& selector : sheet.selectors_declaring(QStringLiteral("color"))) {
        if (selector.endsWith(QLatin1String(":disabled")))
            continue;
        EXPECT_TRUE(measured.count(selector.toStdString()))
            << selector.toStdString() << " sets a colour no row measures";
    }
}
