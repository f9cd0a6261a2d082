/*
 * Converts a router payload into the entries of a result record and copies the tiles that they
 * refer to. The functions are separate steps that share no state: one takes off the wrapper, one
 * reads wallet figures, one rewrites a segments list as selections and one picks out the usable
 * entries. For the copying, the caller supplies a resolver that turns a reference into a source
 * file or rejects it. The two stash functions differ in how they make a name unique and share the
 * copy itself.
 */
#include "router/reintegration.h"

#include "core/console.h"
#include "core/path_rules.h"
#include "core/text_util.h"
#include "router/router_base.h"

#include <QRandomGenerator>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace fs = std::filesystem;

namespace quenor::pipeline {
namespace {

// Fractions are cut towards zero, so 12.9 gives 12 and -0.5 gives 0. Text, booleans, null and
// non-finite numbers give nullopt, and what that means is left to the caller.
std::optional<long long> integer_value(const Json& value) {
    if (value.is_number_integer())
        return value.get<long long>();
    if (value.is_number_float() && std::isfinite(value.get<double>()))
        return static_cast<long long>(value.get<double>());
    return std::nullopt;
}

std::string text_or_empty(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool ends_with_qnr(const std::string& ref) {
    // Without this test the subtraction below would wrap round for references shorter than four
    // characters, and substr would throw.
    if (ref.size() < 4)
        return false;
    std::string tail = ref.substr(ref.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == ".qnr";
}

std::string segment_tile_ref(const Json& segment) {
    std::string ref;
    for (const char* key : {"img", "qnr_path", "qnr_relpath"}) {
        ref = text_or_empty(segment, key);
        if (!ref.empty())
            break;
    }
    ref = trim(ref);
    std::replace(ref.begin(), ref.end(), '\\', '/');
    // Just the file name is kept: "C:\out\a.qnr" is "C:/out/a.qnr" by now and becomes
    // "qnr_tiles/a.qnr". A bare "a.qnr" works too, because find_last_of then gives npos and npos +
    // 1 is 0. References with another extension, or already under qnr_tiles/, pass as they are.
    if (!ref.empty() && ref.rfind("qnr_tiles/", 0) != 0 && ends_with_qnr(ref))
        ref = "qnr_tiles/" + ref.substr(ref.find_last_of('/') + 1);
    return ref;
}

long long segment_token_count(const Json& segment) {
    auto it = segment.find("token_count");
    if (it == segment.end() || it->is_null())
        return 0;
    if (auto n = integer_value(*it))
        return *n;
    if (it->is_string()) {
        const std::string text = trim(it->get<std::string>());
        try {
            std::size_t used = 0;
            const long long n = std::stoll(text, &used);
            // stoll stops at the first character it cannot use: "12abc" gives 12 with used at 2 of
            // 5, and the length comparison turns that into 0. Text without a leading number, or
            // with one out of range, throws and counts as 0 as well.
            return used == text.size() ? n : 0;
        } catch (const std::exception&) {
            return 0;
        }
    }
    return 0;
}

// "2026-03-14 19:15:02.123456" becomes "2026-03-14_19-15-02.123456", and with replace_dots the
// last dot turns into "-" too. Windows does not accept a colon in a file name.
std::string key_for_file_name(std::string key, bool replace_dots) {
    for (char& c : key) {
        if (c == ':' || (replace_dots && c == '.'))
            c = '-';
        else if (c == ' ')
            c = '_';
    }
    return key;
}

std::string extension_or_qnr(const std::string& path) {
    const std::string ext = fs::path(path).extension().string();
    return ext.empty() ? std::string(".qnr") : ext;
}

// Copies src into the tile folder as name; the reference stays unchanged when the copy fails.
std::string copy_into_tiles(const std::string& session_dir, const std::string& src,
                            const std::string& original_ref, const std::string& name) {
    const fs::path folder = fs::path(session_dir) / "qnr_tiles";
    // This overload throws when the folder cannot be made, whereas a failed copy is reported
    // through ec and hands back the original reference.
    fs::create_directories(folder);
    const fs::path destination = folder / name;
    std::error_code ec;
    fs::copy_file(src, destination, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        console("[QNR copy] Failed to copy '", src, "' -> '", destination.string(), "': ", ec.message());
        return original_ref;
    }
    return "qnr_tiles/" + name;
}

} // namespace

Unwrapped unwrap_payload(const Json& payload) {
    Unwrapped out;
    Json object = router::falsy(payload) ? Json::object() : payload;
    if (object.is_object()) {
        auto enriched = object.find("enriched_json");
        auto result = object.find("result");
        if (enriched != object.end() && enriched->is_object()) {
            // The iterators point into object, so the inner value is copied out before object is
            // overwritten.
            Json inner = *enriched;
            object = std::move(inner);
        } else if (result != object.end() && result->is_object()) {
            Json inner = *result;
            object = std::move(inner);
        }
    }
    if (object.is_object()) {
        // Once a wrapper has been taken off, this is the inner object's status and the outer one
        // no longer counts. For Pending and Failed, out.object stays {}.
        auto status = object.find("status");
        if (status != object.end() && *status == "pending")
            out.kind = PayloadKind::Pending;
        else if (status != object.end() && *status == "failed")
            out.kind = PayloadKind::Failed;
        else
            out.object = std::move(object);
        return out;
    }
    out.kind = PayloadKind::NotObject;
    return out;
}

TakenFigures take_wallet_figures(const Json& object, long long current_rate) {
    TakenFigures taken;
    if (!object.is_object())
        return taken;
    auto is_blank = [](const Json& v) {
        return v.is_null() || (v.is_string() && v.get<std::string>().empty());
    };
    if (auto it = object.find("balance_cents"); it != object.end()) {
        // A blank balance is a definite 0, while text such as "12" gives nullopt and leaves the
        // figure unset.
        if (is_blank(*it))
            taken.balance_cents = 0;
        else
            taken.balance_cents = integer_value(*it);
    }
    if (auto it = object.find("rate_cents_per_1k"); it != object.end()) {
        const long long kept = current_rate > 0 ? current_rate : router::DEFAULT_RATE_CENTS_PER_1K;
        if (is_blank(*it))
            taken.rate_cents_per_1k = kept;
        else if (auto rate = integer_value(*it))
            taken.rate_cents_per_1k = *rate == 0 ? kept : *rate;
    }
    return taken;
}

bool is_segments_shape(const Json& object) {
    return object.is_object() && object.contains("segments") && !object.contains("selections");
}

Json segments_to_selections(const Json& object) {
    const std::string source = trim(text_or_empty(object, "source"));
    Json entries = Json::array();
    // The object must have passed is_segments_shape, since operator[] on a const object requires
    // the key to exist. A "segments" value that is not a list gives an empty selections list.
    const Json& segments = object["segments"];
    if (segments.is_array()) {
        for (const Json& segment : segments) {
            if (!segment.is_object())
                continue;
            std::string text = text_or_empty(segment, "text");
            if (text.empty())
                text = text_or_empty(segment, "txt");
            Json entry = Json::object();
            entry["text"] = text;
            entry["qnr_path"] = segment_tile_ref(segment);
            entry["png_path"] = text_or_empty(segment, "png_path");
            entry["url"] = source;
            entry["token_count"] = segment_token_count(segment);
            auto metadata = segment.find("metadata");
            entry["metadata"] =
                metadata != segment.end() && !router::falsy(*metadata) ? *metadata : Json::object();
            entries.push_back(std::move(entry));
        }
    }
    return Json{{"selections", std::move(entries)}};
}

std::vector<Json> entries_of(const Json& object) {
    std::vector<Json> entries;
    // On a value that is not an object, find gives end(), so null or a list yields no entries. The
    // returned entries are copies, and changing them leaves object as it was.
    auto selections = object.find("selections");
    if (selections == object.end() || !selections->is_array())
        return entries;
    for (const Json& entry : *selections) {
        if (entry.is_object())
            entries.push_back(entry);
    }
    return entries;
}

// With session_dir bound, this fits the TileResolver signature that both stash functions take.
std::optional<std::string> contained_existing_file(const std::string& session_dir, const std::string& ref) {
    const auto path = contained_path(session_dir, ref, ContainedKind::ExistingFile);
    return path ? std::optional<std::string>(path->string()) : std::nullopt;
}

std::string stash_tile_with_unique_name(const std::string& session_dir, const std::string& src_rel_or_abs,
                                        const std::string& timestamp_aest, int idx,
                                        const TileResolver& resolve) {
    if (src_rel_or_abs.empty())
        return src_rel_or_abs;
    const std::optional<std::string> src = resolve(src_rel_or_abs);
    if (!src)
        return src_rel_or_abs;
    // Id128 writes 32 hex digits without braces or hyphens. The first 16 keep names apart even
    // when the same key and idx come round again.
    const std::string hex16 =
        QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString().substr(0, 16);
    const std::string name = key_for_file_name(timestamp_aest, false) + "_" + std::to_string(idx) + "_" +
                             hex16 + extension_or_qnr(*src);
    return copy_into_tiles(session_dir, *src, src_rel_or_abs, name);
}

std::string fallback_stash_tile(const std::string& session_dir, const std::string& src_rel_or_abs,
                                const std::string& timestamp_aest, int idx, const TileResolver& resolve) {
    if (src_rel_or_abs.empty())
        return src_rel_or_abs;
    const std::optional<std::string> src = resolve(src_rel_or_abs);
    if (!src)
        return src_rel_or_abs;
    char digits[8];
    // bounded gives 0 to 999999, padded so that 42 becomes "000042"; with the terminator that
    // fills 7 of the 8 bytes.
    std::snprintf(digits, sizeof digits, "%06u", QRandomGenerator::global()->bounded(1000000U));
    const std::string name = key_for_file_name(timestamp_aest, true) + "_" + std::to_string(idx) + "_" +
                             digits + extension_or_qnr(*src);
    return copy_into_tiles(session_dir, *src, src_rel_or_abs, name);
}

} // namespace quenor::pipeline
