/*
 * Turns loosely typed input from a page into checked values: a JSON payload into trimmed text, a
 * text into a yes or no on its length, and a variant into a list position. Nothing is kept between
 * calls. Numbers too large for a position are clamped rather than refused, and negative ones pass
 * through, so the caller still has to check an index against its list.
 */
#include "annotations/selection_rules.h"

#include "core/json_forms.h"
#include "core/text_util.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace quenor::annotations {

std::string selection_text_from_payload(const std::string& payload) {
    const Json data = json::parse(payload);
    if (!data.is_object())
        throw std::runtime_error("payload is not a JSON object: " + payload.substr(0, 80));
    // A missing or null member gives an empty text, which the capture window then turns down as
    // too short.
    const auto it = data.find("text");
    if (it == data.end() || it->is_null())
        return std::string();
    if (!it->is_string())
        throw std::runtime_error("member \"text\" is not a string");
    return trim(it->get<std::string>());
}

bool within_capture_window(const std::string& trimmed_text) {
    const std::size_t n = utf8_length(trimmed_text);
    // Both limits are included: 10 and 1000 code points pass, 9 and 1001 do not.
    return n >= MIN_CAPTURE_CODE_POINTS && n <= MAX_CAPTURE_CODE_POINTS;
}

long long index_from_script(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::Bool:
        return value.toLongLong();
    case QMetaType::ULongLong: {
        const qulonglong v = value.toULongLong();
        if (v > static_cast<qulonglong>(std::numeric_limits<long long>::max()))
            return std::numeric_limits<long long>::max();
        return static_cast<long long>(v);
    }
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        // NaN would slip through both range tests below and reach the cast, where its conversion
        // is undefined.
        if (!std::isfinite(d))
            throw std::runtime_error("index is not a finite number");
        // Any value this far out is outside every list; keep it out of range rather than wrap.
        if (d >= 9.2e18)
            return std::numeric_limits<long long>::max();
        // 9.2e18 lies just inside the limit of long long (about 9.223e18), so whatever passes both
        // tests can be cast without overflow.
        if (d <= -9.2e18)
            return std::numeric_limits<long long>::min();
        // 2.9 becomes 2, and -0.5 becomes 0, which is a valid position.
        return static_cast<long long>(std::trunc(d));
    }
    case QMetaType::QString: {
        bool ok = false;
        // " 7 " gives 7; "7.5", an empty text and a number too big for long long leave ok false.
        const long long v = value.toString().trimmed().toLongLong(&ok);
        if (!ok)
            throw std::runtime_error("invalid literal for an index: '" + value.toString().toStdString() +
                                     "'");
        return v;
    }
    default:
        throw std::runtime_error(std::string("index must be a number, not ") +
                                 (value.isValid() ? value.typeName() : "nothing"));
    }
}

} // namespace quenor::annotations
