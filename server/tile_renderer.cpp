#include "server/tile_renderer.h"

#include "tiles/compose.h"

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QString>

#include <map>

namespace quenor::server {
namespace {

constexpr int MARGIN = 28;
constexpr int HEADER_HEIGHT = 44;
constexpr int BAR_AREA_HEIGHT = 7 * 14 + 16;
constexpr int BODY_POINT_SIZE = 15;
constexpr int SMALL_POINT_SIZE = 10;
constexpr int STRIPE_WIDTH = 10;

QColor state_colour(const std::string& state) {
    static const std::map<std::string, QColor> colours = {
        {"joy", QColor(242, 183, 5)},           {"trust", QColor(46, 139, 87)},
        {"fear", QColor(94, 53, 177)},          {"anger", QColor(198, 40, 40)},
        {"sadness", QColor(30, 90, 160)},       {"surprise", QColor(0, 150, 170)},
        {"anticipation", QColor(230, 110, 20)}, {"neutral", QColor(120, 120, 120)}};
    const auto it = colours.find(state);
    return it == colours.end() ? QColor(120, 120, 120) : it->second;
}

// Valence picks the hue (red through grey to green), charge its strength; kept light so text stays readable.
QColor background_for(const Assessment& a) {
    const double valence = a.tensor[0];
    const double charge = a.tensor[1];
    const int hue = valence >= 0 ? 120 : 0;
    const int saturation = static_cast<int>(30 + 90 * std::min(1.0, std::abs(valence) * 0.6 + charge * 0.4));
    return QColor::fromHsv(hue, std::min(saturation, 120), 248);
}

bool is_blank(QStringView line) {
    for (const QChar c : line) {
        const auto category = c.category();
        if (!c.isSpace() && category != QChar::Other_Control && category != QChar::Other_Format)
            return false;
    }
    return true;
}

} // namespace

QString drawn_text(const std::string& text) {
    QString all = QString::fromStdString(text);
    // Every character the layout would break a line at is a line end here too.
    all.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    for (const char16_t c : {u'\r', u'\v', u'\f', u'\u0085', u'\u2028', u'\u2029'})
        all.replace(QChar(c), QLatin1Char('\n'));
    QString out;
    out.reserve(all.size());
    bool blank_run = false;
    for (const QStringView line : QStringView(all).split(QLatin1Char('\n'))) {
        if (is_blank(line)) {
            blank_run = !out.isEmpty();
            continue;
        }
        if (!out.isEmpty())
            out += blank_run ? QStringLiteral("\n\n") : QStringLiteral("\n");
        out += line;
        blank_run = false;
    }
    return out;
}

QImage draw_tile(const std::string& text, const Assessment& a) {
    const QString body = drawn_text(text);
    QFont body_font(QStringLiteral("DejaVu Sans"));
    body_font.setPointSize(BODY_POINT_SIZE);
    QFont small_font(QStringLiteral("DejaVu Sans"));
    small_font.setPointSize(SMALL_POINT_SIZE);

    const int text_width = TILE_WIDTH - 2 * MARGIN - STRIPE_WIDTH;
    const QRect text_bounds =
        QFontMetrics(body_font).boundingRect(QRect(0, 0, text_width, 100000), Qt::TextWordWrap, body);
    const int height =
        std::min(TILE_MAX_HEIGHT, HEADER_HEIGHT + text_bounds.height() + BAR_AREA_HEIGHT + 3 * MARGIN);

    // Drawn straight in the PNG writer's byte order: converting afterwards took a third of the time
    // of writing the file. The card is opaque, so premultiplied and straight alpha are the same bytes.
    QImage image(TILE_WIDTH, height, QImage::Format_RGBA8888_Premultiplied);
    image.fill(background_for(a));
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        const QColor accent =
            state_colour(a.dominant_states.empty() ? "neutral" : a.dominant_states.front().state);
        p.fillRect(0, 0, STRIPE_WIDTH, height, accent);

        QString header;
        for (const DominantState& s : a.dominant_states) {
            if (!header.isEmpty())
                header += QStringLiteral("  ·  ");
            header += QString::fromStdString(s.state) + QStringLiteral(" ") +
                      QString::number(s.percent, 'f', 1) + QStringLiteral("%");
        }
        p.setFont(small_font);
        p.setPen(accent.darker(140));
        p.drawText(QRect(STRIPE_WIDTH + MARGIN, MARGIN / 2, text_width, HEADER_HEIGHT), Qt::AlignVCenter,
                   header);

        p.setFont(body_font);
        p.setPen(QColor(25, 25, 25));
        const int text_top = HEADER_HEIGHT + MARGIN / 2;
        const int text_height = height - text_top - BAR_AREA_HEIGHT - MARGIN;
        p.drawText(QRect(STRIPE_WIDTH + MARGIN, text_top, text_width, text_height), Qt::TextWordWrap, body);

        p.setFont(small_font);
        const int bars_top = height - BAR_AREA_HEIGHT - MARGIN / 2;
        const int label_width = 150;
        const int bar_width = text_width - label_width - 60;
        for (std::size_t i = 0; i < AXIS_NAMES.size(); ++i) {
            const int y = bars_top + static_cast<int>(i) * 14 + 8;
            const double v = a.tensor[i];
            const QString name = QString::fromLatin1(AXIS_NAMES[i]).mid(7); // drop "quenor_"
            p.setPen(QColor(70, 70, 70));
            p.drawText(QRect(STRIPE_WIDTH + MARGIN, y - 2, label_width, 14), Qt::AlignVCenter, name);
            const int x0 = STRIPE_WIDTH + MARGIN + label_width;
            p.fillRect(x0, y + 2, bar_width, 8, QColor(0, 0, 0, 25));
            // Valence runs from -1 to 1 around the bar's middle; the other axes from 0 to 1.
            if (i == 0) {
                const int mid = x0 + bar_width / 2;
                const int len = static_cast<int>(v * bar_width / 2);
                p.fillRect(len >= 0 ? mid : mid + len, y + 2, std::abs(len), 8,
                           v >= 0 ? QColor(46, 139, 87) : QColor(198, 40, 40));
            } else {
                p.fillRect(x0, y + 2, static_cast<int>(v * bar_width), 8, accent);
            }
            p.setPen(QColor(70, 70, 70));
            p.drawText(QRect(x0 + bar_width + 8, y - 2, 52, 14), Qt::AlignVCenter,
                       QString::number(v, 'f', 2));
        }
    }

    image.reinterpretAsFormat(QImage::Format_RGBA8888);
    return image;
}

std::string render_tile_png(const std::string& text, const Assessment& a) {
    // Writing the PNG was most of a job's time: the sheet writer's encoder takes well under what
    // Qt's writer does for the same pixels (a tile is far below one band, so it stays on this thread).
    return tiles::encode_png(draw_tile(text, a));
}

} // namespace quenor::server
