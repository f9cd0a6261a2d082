/*
 * Builds the HTML page of one stored sample, lists the samples of a store with short labels, and
 * deletes single entries. The page takes text and URL from the entry, then the image, then the
 * metadata, which comes from the entry or, when that is empty, from the tile file. The image must
 * come before the metadata, because fetching it can put the tile on disk. Both removal functions
 * check the record's shape before changing anything and drop a timestamp whose last selection is
 * gone.
 */
#include "tiles/sample_page.h"

#include "core/console.h"
#include "core/text_util.h"
#include "router/router_base.h"
#include "tiles/qnr_container.h"
#include "tiles/result_numbers.h"
#include "tiles/score_chart.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <tuple>

namespace fs = std::filesystem;

namespace quenor::tiles {

namespace {

const char* PAGE_HEAD =
    "<html><head><meta charset='utf-8'><style>"
    "body{font-family:Arial, sans-serif; padding:1rem;}"
    ".entry{margin-top:.5rem; padding:.75rem; border:1px solid #e5e5e5; border-radius:8px; "
    "background:#fafafa;}"
    ".meta{color:#555; margin-top:.25rem;}"
    ".warn{color:#a00; margin-top:.5rem;}"
    ".image img{max-width:100%; height:auto; image-rendering:pixelated; image-rendering:crisp-edges;}"
    "</style></head><body>";

// Ignores ASCII case, so "A.QNR" matches. The lambda takes unsigned char because tolower is
// undefined for negative char values.
bool ends_with_qnr(const std::string& ref) {
    if (ref.size() < 4) {
        return false;
    }
    std::string tail = ref.substr(ref.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == ".qnr";
}

// A missing key, a value that is not text and blank text all give an empty string, so callers need
// one test to move on to their next key. The text comes back untrimmed.
std::string nonblank_text(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string() || trim(it->get<std::string>()).empty()) {
        return {};
    }
    return it->get<std::string>();
}

} // namespace

// Works byte by byte: bytes from 0x80 up are copied as they are, so UTF-8 characters stay whole.
// The text it's is put in double quotes and needs no escape.
std::string quoted(const std::string& text) {
    const bool has_single = text.find('\'') != std::string::npos;
    const bool has_double = text.find('"') != std::string::npos;
    const char q = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, q);
    for (unsigned char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == q)
            out += std::string("\\") + static_cast<char>(q);
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else
            out += static_cast<char>(c);
    }
    out += q;
    return out;
}

// The index counts from 0 but is shown from 1, so an empty text at index 0 reads "Sample 1". A
// text of exactly PREVIEW_CHARS stays whole; only a longer one is cut and gets the ellipsis.
std::string sample_label(const std::string& timestamp, int index, const std::string& text) {
    std::string preview;
    if (text.empty()) {
        preview = "Sample " + std::to_string(index + 1);
    } else if (utf8_length(text) > PREVIEW_CHARS) {
        preview = utf8_prefix(text, PREVIEW_CHARS) + "…";
    } else {
        preview = text;
    }
    return timestamp + LABEL_SEPARATOR + preview;
}

std::vector<SampleRef> history_samples(const ResultsStore& store) {
    std::vector<SampleRef> out;
    for (ResultsStore::Sample& s : store.samples()) {
        if (s.is_object) {
            // The index is the store's own, not the position in out, so skipped entries do not
            // shift it. The text is taken from the entry when there is one, otherwise moved out of
            // the sample.
            out.push_back({*s.key, s.index, s.entry ? text_member(*s.entry, "text") : std::move(s.text)});
        }
    }
    return out;
}

std::string transpositions_html(const Json& metadata) {
    if (!metadata.is_object()) {
        return {};
    }
    const auto qm = metadata.find("qnr_metadata");
    if (qm == metadata.end() || !qm->is_object()) {
        return {};
    }
    const auto tr = qm->find("transpositions");
    if (tr == qm->end() || !tr->is_array() || tr->empty()) {
        return {};
    }
    std::string rows;
    try {
        // Entries with a usable span are compared by span and replacement, the others by phrase
        // and replacement. The two sets are independent, so the same pair once with and once
        // without a span gives two rows.
        std::set<std::tuple<long long, long long, std::string>> seen_spans;
        std::set<std::pair<std::string, std::string>> seen_phrases;
        for (const Json& t : *tr) {
            if (!t.is_object()) {
                continue;
            }
            std::string phrase = nonblank_text(t, "original");
            if (phrase.empty()) {
                phrase = nonblank_text(t, "evidence");
            }
            std::string replacement = nonblank_text(t, "transposition");
            if (replacement.empty()) {
                replacement = nonblank_text(t, "canon");
            }
            if (phrase.empty() || replacement.empty()) {
                continue;
            }
            phrase = trim(phrase);
            replacement = trim(replacement);

            std::optional<std::pair<long long, long long>> span;
            const auto sp = t.find("span");
            if (sp != t.end() && sp->is_object() && sp->contains("start") && sp->contains("end")) {
                const auto s = read_whole_number((*sp)["start"]);
                const auto e = read_whole_number((*sp)["end"]);
                // Spans are half-open, so the end must lie past the start: 3 and 7 are shown as
                // [3,7), while 5 and 5 count as no span and the row appears without one.
                if (s && e && *e > *s) {
                    span = std::make_pair(*s, *e);
                }
            }
            // Case folding stays ASCII-only here: the router sends replacements in English.
            std::string folded = replacement;
            std::transform(folded.begin(), folded.end(), folded.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // emplace reports false for a key already present. "Canon" and "canon" on the same
            // span thus make one row, in the spelling that came first.
            const bool fresh = span ? seen_spans.emplace(span->first, span->second, folded).second
                                    : seen_phrases.emplace(phrase, folded).second;
            if (!fresh) {
                continue;
            }
            const std::string span_text =
                span ? " [" + std::to_string(span->first) + "," + std::to_string(span->second) + ")" : "";
            rows += "<div style='padding:4px 0; border-bottom:1px dashed #eee;'><span style='color:#222'>" +
                    html_escape(phrase) + "</span> <span style='color:#999'>→</span> <b style='color:#111'>" +
                    html_escape(replacement) + "</b><span style='color:#777'>" + html_escape(span_text) +
                    "</span></div>";
        }
    } catch (const std::exception& e) {
        // Rows finished before the exception are kept, and the box is still returned with them.
        console("[Transpositions] render failed: ", e.what());
    }
    return "<div style='margin-top:1rem'><b>🔁 Transpositions</b><div style='border:1px solid #ddd; "
           "border-radius:6px; "
           "background:#fff; padding:0.6rem; font-family:monospace; font-size:0.85em;'>" +
           rows + "</div></div>";
}

std::string render_single_sample_html(const Json& sample, const TileSource& source) {
    // A sample that is not an object becomes an empty one, so the result is still a full page,
    // with the warning about the missing image path.
    const Json entry = sample.is_object() ? sample : Json::object();
    const std::string text = trim(html_escape(text_member(entry, "text")));
    const std::string url = html_escape(text_member(entry, "url"));
    std::string image_ref = text_member(entry, "png_path");
    // png_path wins; qnr_path is used only when the first is missing, null or empty.
    if (image_ref.empty()) {
        image_ref = text_member(entry, "qnr_path");
    }

    std::string html = PAGE_HEAD;
    html += "<div class='entry'><div class='text'><b>📝 Text:</b><br>" + text + "</div>";
    if (!url.empty()) {
        html += "<div class='meta'><b>🔗 URL:</b> " + url + "</div>";
    }
    if (!image_ref.empty()) {
        std::vector<std::string> parts;
        _append_qnr_image(parts, image_ref, source);
        for (const std::string& p : parts) {
            html += p;
        }
        // contains is asked first because operator[] on a const object must not be given a missing
        // key. The conditional yields a temporary, which the const reference keeps alive to the
        // end of the block.
        const Json& entry_meta = entry.contains("metadata") ? entry["metadata"] : Json();
        if (entry_meta.is_object() && entry_meta.contains("manifest") &&
            !router::falsy(entry_meta["manifest"])) {
            html += "<div class='meta'>📄 Manifest: <code>" +
                    html_escape(text_member(entry_meta, "manifest")) + "</code></div>";
        }
    } else {
        html += "<div class='warn'>⚠ No image path for this sample.</div>";
    }
    // Read after the image: a tile that had to be fetched first is only now on disk.
    Json metadata = entry.contains("metadata") ? entry["metadata"] : Json();
    if (router::falsy(metadata)) {
        metadata = Json();
        if (!image_ref.empty() && ends_with_qnr(trim(image_ref))) {
            try {
                const std::string abs = local_tile_file(source.session_dir, image_ref);
                // An empty path means there is no file to read, and the page is then built without
                // metadata and without a log line.
                if (!abs.empty()) {
                    metadata = read_qnr_file(abs).metadata;
                }
            } catch (const std::exception& e) {
                console("[Metadata] failed to read from ", image_ref, ": ", e.what());
                metadata = Json();
            }
        }
    }
    html += transpositions_html(metadata);
    // transpositions_html checks its input itself and may be called with null; the charts and the
    // metadata dump are added only when there is something to show.
    if (!router::falsy(metadata)) {
        html += score_charts_html(metadata);
        html += "<div style='margin-top:1rem'><b>🧩 Metadata</b><div style='border:1px solid #ccc; "
                "border-radius:6px; "
                "background:#f9f9f9; padding:0.6rem; max-height:250px; overflow:auto; font-family:monospace; "
                "white-space:pre-wrap; font-size:0.85em;'>" +
                html_escape(json::indented(metadata)) + "</div></div>";
    }
    html += "</div></body></html>";
    return html;
}

// Returns false and leaves the store unchanged when the timestamp, the selections array or the
// index does not fit. After a removal the later entries move down by one: taking index 1 out of
// three makes the old 2 the new 1, so indexes held by callers are outdated.
bool remove_sample(Json& store, const std::string& timestamp, long long index) {
    if (!store.is_object() || !store.contains(timestamp)) {
        return false;
    }
    Json& record = store[timestamp];
    if (!record.is_object() || !record.contains("selections") || !record["selections"].is_array()) {
        return false;
    }
    Json& selections = record["selections"];
    if (index < 0 || index >= static_cast<long long>(selections.size())) {
        return false;
    }
    selections.erase(selections.begin() + index);
    if (selections.empty()) {
        // This destroys what record and selections refer to, so neither may be used after it.
        store.erase(timestamp);
    }
    return true;
}

bool remove_sample(ResultsStore& store, const std::string& timestamp, long long index) {
    // The checks go through this read-only pointer, and the writable store[timestamp] is used only
    // once the removal is certain, so a refused call makes no writable access.
    const Json* found = store.find(timestamp);
    if (!found || !found->is_object() || !found->contains("selections") ||
        !(*found)["selections"].is_array()) {
        return false;
    }
    if (index < 0 || index >= static_cast<long long>((*found)["selections"].size())) {
        return false;
    }
    Json& selections = store[timestamp]["selections"];
    selections.erase(selections.begin() + index);
    if (selections.empty()) {
        store.erase(timestamp);
    }
    return true;
}

} // namespace quenor::tiles
