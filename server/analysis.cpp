/*
 * Cuts a text into segments and scores a text by counting words from fixed lists. Segmentation
 * trims the text, splits it by mode and merges neighbours when there are too many pieces. Scoring
 * breaks the text into lowercase words with byte offsets, turns the list hits into state shares
 * and seven axis values, and uses the offsets again for plain-word suggestions. A last step lays
 * one assessment out as JSON. Nothing is kept between calls except the word lists, which are built
 * on first use and then only read.
 */
#include "server/analysis.h"

#include "core/text_util.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

namespace quenor::server {
namespace {

constexpr int MAX_DOMINANT_STATES = 3;
constexpr double PERCENT_SCALE = 100.0;

// Word lists of the heuristic. Each state's words raise its share among the dominant states.
const std::map<std::string, std::set<std::string>>& state_words() {
    // Being a std::map, this is walked in alphabetical order of the state names, which later
    // decides ties between states with equal hits. The lists match whole lowercase words, so each
    // form that should count needs its own entry, as with "love" and "loved".
    static const std::map<std::string, std::set<std::string>> words = {
        {"joy",
         {"happy", "joy", "glad", "delight", "delighted", "love", "loved", "wonderful", "great", "smile",
          "laugh", "celebrate", "pleasure", "cheerful", "bright", "enjoy", "beautiful", "excellent"}},
        {"trust",
         {"trust", "reliable", "safe", "secure", "honest", "faith", "confident", "support", "loyal", "depend",
          "steady", "proven", "agree", "certain"}},
        {"fear",
         {"fear", "afraid", "scared", "risk", "danger", "dangerous", "threat", "panic", "worry", "worried",
          "anxious", "terror", "warning", "unsafe", "alarm"}},
        {"anger",
         {"angry", "anger", "rage", "furious", "hate", "outrage", "annoyed", "hostile", "attack", "fight",
          "blame", "unfair", "resent", "irritated"}},
        {"sadness",
         {"sad", "sorrow", "grief", "loss", "lost", "cry", "tears", "lonely", "alone", "regret", "miss",
          "mourn", "depressed", "unhappy", "pain", "hurt"}},
        {"surprise",
         {"surprise", "surprising", "sudden", "suddenly", "unexpected", "shock", "shocked", "amazing",
          "astonishing", "wow", "remarkable", "strange"}},
        {"anticipation",
         {"expect", "soon", "plan", "future", "hope", "will", "next", "prepare", "await", "upcoming",
          "tomorrow", "goal", "intend", "forecast"}},
    };
    return words;
}

const std::set<std::string>& positive_words() {
    static const std::set<std::string> w = {"good", "great", "happy",   "love",    "excellent", "wonderful",
                                            "best", "joy",   "success", "win",     "benefit",   "hope",
                                            "glad", "safe",  "kind",    "improve", "beautiful", "enjoy"};
    return w;
}
const std::set<std::string>& negative_words() {
    static const std::set<std::string> w = {"bad",   "terrible", "sad",     "hate",   "awful", "worst",
                                            "fail",  "failure",  "loss",    "pain",   "fear",  "angry",
                                            "wrong", "danger",   "problem", "crisis", "poor",  "hurt"};
    return w;
}
const std::set<std::string>& intense_words() {
    // The lists are counted independently, so a word may stand in several: "never" raises both
    // charge and tensionality, and "furious" also counts towards anger.
    static const std::set<std::string> w = {"very",    "extremely", "absolutely", "never",
                                            "always",  "must",      "urgent",     "critical",
                                            "furious", "shocked",   "amazing",    "totally"};
    return w;
}
const std::set<std::string>& tension_words() {
    static const std::set<std::string> w = {"but",     "however", "although",     "yet",
                                            "despite", "though",  "whereas",      "not",
                                            "never",   "no",      "nevertheless", "instead"};
    return w;
}
const std::set<std::string>& gravity_words() {
    static const std::set<std::string> w = {
        "death",  "war",    "law",     "must",  "crisis",  "life",           "duty",    "court",
        "health", "danger", "serious", "grave", "justice", "responsibility", "require", "critical"};
    return w;
}
const std::set<std::string>& hedge_words() {
    static const std::set<std::string> w = {"maybe", "perhaps", "might",   "possibly", "somewhat",
                                            "seems", "could",   "unclear", "probably", "arguably"};
    return w;
}
const std::set<std::string>& flow_words() {
    static const std::set<std::string> w = {"and",   "then",  "so",        "therefore", "because",
                                            "thus",  "next",  "finally",   "first",     "also",
                                            "hence", "while", "afterwards"};
    return w;
}

// Wordy forms and the plain word the heuristic suggests instead.
const std::vector<std::pair<std::string, std::string>>& plain_words() {
    // The left side must be lowercase and made of ASCII letters, because it is compared with a
    // whole word from words_of. "Utilize" is found, "utilized" is not.
    static const std::vector<std::pair<std::string, std::string>> w = {
        {"utilize", "use"},       {"utilise", "use"},        {"approximately", "about"},
        {"commence", "begin"},    {"terminate", "end"},      {"purchase", "buy"},
        {"assist", "help"},       {"sufficient", "enough"},  {"demonstrate", "show"},
        {"endeavor", "try"},      {"endeavour", "try"},      {"subsequently", "later"},
        {"numerous", "many"},     {"facilitate", "help"},    {"additional", "more"},
        {"obtain", "get"},        {"inquire", "ask"},        {"regarding", "about"},
        {"prior", "earlier"},     {"individuals", "people"}, {"therefore", "so"},
        {"nevertheless", "still"}};
    return w;
}

struct Word {
    std::string lower;
    std::size_t begin = 0; // byte offsets into the text
    std::size_t end = 0;
};

bool is_ascii_letter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A word starts at an ASCII letter and runs on over letters and apostrophes, so "don't" is one
// word. Other bytes end it: "café" gives "caf". The offsets refer to the untouched text, which
// lets assess quote the original spelling.
std::vector<Word> words_of(const std::string& text) {
    std::vector<Word> out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_ascii_letter(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        Word w;
        w.begin = i;
        while (i < text.size() && (is_ascii_letter(static_cast<unsigned char>(text[i])) || text[i] == '\''))
            ++i;
        w.end = i;
        w.lower = text.substr(w.begin, w.end - w.begin);
        // Only A to Z are shifted, by the 32 that separates the cases in ASCII. The length stays
        // the same, so begin and end fit the lowercase form too.
        std::transform(w.lower.begin(), w.lower.end(), w.lower.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
        out.push_back(std::move(w));
    }
    return out;
}

// Halves go away from zero, as std::round does: 66.666 with one decimal becomes 666.66, then 667,
// then 66.7.
double round_to(double v, int decimals) {
    const double f = std::pow(10.0, decimals);
    return std::round(v * f) / f;
}

double saturate(double x) {
    return std::clamp(x, 0.0, 1.0);
}

bool is_blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Length in bytes of a sentence terminator starting at i, or 0.
std::size_t terminator_at(const std::string& t, std::size_t i) {
    // The caller must keep i below t.size(). Near the end of the text compare looks at fewer than
    // three bytes and simply finds no match.
    const char c = t[i];
    if (c == '.' || c == '!' || c == '?')
        return 1;
    if (t.compare(i, 3, "\xE2\x80\xA6") == 0 || t.compare(i, 3, "\xE3\x80\x82") == 0) // … and 。
        return 3;
    return 0;
}

// Each non-blank line counts as one piece, so one newline is enough to separate paragraphs and a
// run of empty lines adds nothing.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // With <=, a text that ends in a newline gets one more pass over an empty line, which is
    // dropped; start then equals the size, which substr still accepts.
    while (start <= text.size()) {
        const std::size_t nl = text.find('\n', start);
        const std::size_t end = nl == std::string::npos ? text.size() : nl;
        std::string line = trim(std::string_view(text).substr(start, end - start));
        if (!line.empty())
            out.push_back(std::move(line));
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    return out;
}

// Works line by line, so a sentence never crosses a newline. A terminator ends a sentence only
// before a blank or the end of the line: "3.14" stays whole, while `He said "Go!" Then left.`
// gives `He said "Go!"` and `Then left.`
std::vector<std::string> split_sentences(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : split_lines(text)) {
        std::size_t start = 0;
        std::size_t i = 0;
        while (i < line.size()) {
            const std::size_t len = terminator_at(line, i);
            if (len == 0) {
                ++i;
                continue;
            }
            std::size_t j = i + len;
            // A run such as "?!" or "..." is taken as one ending, so it does not leave stray
            // pieces of punctuation.
            while (j < line.size() && terminator_at(line, j) > 0)
                j += terminator_at(line, j);
            // Closing quotes and brackets belong to the sentence they close; without this step the
            // quote after "Go!" would hide the blank that follows and prevent the cut.
            while (j < line.size() && (line[j] == '"' || line[j] == '\'' || line[j] == ')'))
                ++j;
            if (j >= line.size() || is_blank(static_cast<unsigned char>(line[j]))) {
                std::string s = trim(std::string_view(line).substr(start, j - start));
                if (!s.empty())
                    out.push_back(std::move(s));
                start = j;
            }
            // Moves past the whole run even when no cut was made. In that case start stays where
            // it was, so the text read so far remains part of the current sentence.
            i = j;
        }
        // Text after the last cut has no terminator of its own, like a heading, and is still kept
        // as a segment.
        std::string rest = trim(std::string_view(line).substr(start));
        if (!rest.empty())
            out.push_back(std::move(rest));
    }
    return out;
}

std::vector<std::string> merge_to_limit(std::vector<std::string> parts, const std::string& joiner) {
    if (parts.size() <= MAX_SEGMENTS_PER_SELECTION)
        return parts;
    // Rounds up, so the number of groups cannot exceed the limit. With 100 parts and a limit of
    // 40, (100 + 39) / 40 gives groups of 3 and 34 segments, the last holding one part. With 41
    // parts the groups are pairs and 21 segments come out.
    const std::size_t group = (parts.size() + MAX_SEGMENTS_PER_SELECTION - 1) / MAX_SEGMENTS_PER_SELECTION;
    std::vector<std::string> out;
    for (std::size_t i = 0; i < parts.size(); i += group) {
        std::string merged;
        for (std::size_t k = i; k < std::min(parts.size(), i + group); ++k)
            merged += (merged.empty() ? "" : joiner) + parts[k];
        out.push_back(std::move(merged));
    }
    return out;
}

} // namespace

bool is_known_mode(const std::string& mode) {
    return mode == MODE_SENTENCE || mode == MODE_PARAGRAPH || mode == MODE_BLOCK || mode == MODE_CHAIN;
}

// Blank text gives an empty list whatever the mode. Chain mode has no branch of its own: it is
// split into sentences, and so is a mode that is_known_mode would refuse.
std::vector<std::string> segment_text(const std::string& text, const std::string& mode) {
    const std::string whole = trim(text);
    if (whole.empty())
        return {};
    if (mode == MODE_BLOCK)
        return {whole};
    // Merged lines are joined by a newline so that the line structure survives inside a segment;
    // sentences are joined by a space.
    if (mode == MODE_PARAGRAPH)
        return merge_to_limit(split_lines(whole), "\n");
    return merge_to_limit(split_sentences(whole), " ");
}

// Most axis values are a count divided by the number of words, times a factor, and then clamped.
// The factor sets how dense the words must be to reach 1: with a factor of 5, one word in five is
// enough.
Assessment assess(const std::string& text) {
    Assessment a;
    const std::vector<Word> words = words_of(text);
    // Held at 1 or more so that a text without words can be divided by n; its counts are zero
    // anyway.
    const double n = std::max<double>(1.0, static_cast<double>(words.size()));

    std::map<std::string, int> state_hits;
    int pos = 0, neg = 0, intense = 0, tension = 0, gravity = 0, hedges = 0, flow = 0, long_words = 0;
    for (const Word& w : words) {
        for (const auto& [state, list] : state_words())
            if (list.count(w.lower))
                ++state_hits[state];
        // count on a set gives 0 or 1, so each occurrence in the text adds one to every list that
        // holds the word.
        pos += positive_words().count(w.lower);
        neg += negative_words().count(w.lower);
        intense += intense_words().count(w.lower);
        tension += tension_words().count(w.lower);
        gravity += gravity_words().count(w.lower);
        hedges += hedge_words().count(w.lower);
        flow += flow_words().count(w.lower);
        long_words += w.lower.size() >= 8 ? 1 : 0;
    }

    int total_hits = 0;
    for (const auto& [state, hits] : state_hits)
        total_hits += hits;
    if (total_hits == 0) {
        a.dominant_states.push_back({"neutral", PERCENT_SCALE});
    } else {
        // The pairs arrive in alphabetical order and the stable sort keeps that order for equal
        // hits, so the same text always gives the same ranking. If joy and fear both have 2 hits,
        // fear comes first.
        std::vector<std::pair<std::string, int>> ranked(state_hits.begin(), state_hits.end());
        std::stable_sort(ranked.begin(), ranked.end(),
                         [](const auto& x, const auto& y) { return x.second > y.second; });
        // Shares are taken from the hits of all states, including those beyond the first three.
        // Hits of 4, 3, 2 and 1 give 40, 30 and 20 percent, and the fourth state is left out.
        for (std::size_t i = 0; i < ranked.size() && i < MAX_DOMINANT_STATES; ++i)
            a.dominant_states.push_back(
                {ranked[i].first, round_to(PERCENT_SCALE * ranked[i].second / total_hits, 1)});
    }

    const auto exclamations = static_cast<double>(std::count(text.begin(), text.end(), '!'));
    const auto sentences = std::max<double>(1.0, static_cast<double>(split_sentences(text).size()));
    const double words_per_sentence = n / sentences;

    // Depends only on the balance of the two lists, not on text length: 3 positive and 1 negative
    // word give (3 - 1) / 4 = 0.5. The test avoids dividing by zero.
    const double valence = (pos + neg) == 0 ? 0.0 : static_cast<double>(pos - neg) / (pos + neg);
    // In 20 words, one intense word and one exclamation mark give 2 / 20 * 5 = 0.5, and a hit in a
    // state list adds 0.1, making 0.6.
    const double charge = saturate((intense + exclamations) / n * 5.0 + (total_hits > 0 ? 0.1 : 0.0));
    // Sentence length can add at most 0.5, reached at 40 words per sentence. One sentence of 20
    // words with 4 long ones gives 0.5 + 0.25 = 0.75.
    const double depth = saturate(long_words / n * 2.5 + std::min(words_per_sentence, 40.0) / 80.0);
    const double tensionality = saturate(tension / n * 6.0);
    const double weight = saturate(gravity / n * 6.0);
    // Starts at full clarity and subtracts. One hedge in 20 words costs 0.3; sentences cost
    // nothing up to 20 words on average, and at 30 words they cost 0.25.
    const double clarity = saturate(1.0 - hedges / n * 6.0 - std::max(0.0, words_per_sentence - 20.0) / 40.0);
    const double flowing = saturate(flow / n * 5.0);
    // The order must match AXIS_NAMES, because tile_metadata pairs values with names by index
    // alone.
    a.tensor = {valence, charge, depth, tensionality, weight, clarity, flowing};
    for (double& v : a.tensor)
        v = round_to(v, 3);

    for (const Word& w : words) {
        for (const auto& [wordy, plain] : plain_words()) {
            if (w.lower != wordy)
                continue;
            // Spans count code points while Word holds bytes, so the text before the word is
            // measured again. In "é utilize" the word begins at byte 3 but at code point 2.
            const auto start = static_cast<long long>(utf8_length(std::string_view(text).substr(0, w.begin)));
            // The matched word is pure ASCII, so its byte length is also its length in code
            // points: 2 + 7 = 9 in the same example.
            const auto end = start + static_cast<long long>(w.end - w.begin);
            a.transpositions.push_back(Json{{"original", text.substr(w.begin, w.end - w.begin)},
                                            {"transposition", plain},
                                            {"span", Json{{"start", start}, {"end", end}}},
                                            {"kind", "plain_word"}});
        }
    }
    return a;
}

// The axis values are written twice from the same loop, as a list in axis order and as an object
// keyed by name, so the two forms cannot disagree.
Json tile_metadata(const std::string& text, const Assessment& a, const Json& extra_qnr_metadata) {
    Json states = Json::array();
    for (const DominantState& s : a.dominant_states)
        states.push_back(Json{{"state", s.state}, {"percent", s.percent}});
    Json tensor = Json::array();
    Json named = Json::object();
    for (std::size_t i = 0; i < AXIS_NAMES.size(); ++i) {
        tensor.push_back(a.tensor[i]);
        named[AXIS_NAMES[i]] = a.tensor[i];
    }
    Json qnr = Json::object();
    qnr["transpositions"] = a.transpositions;
    // Extra entries are written last and replace an entry with the same key, "transpositions"
    // included.
    for (const auto& [key, value] : extra_qnr_metadata.items())
        qnr[key] = value;
    Json meta = Json::object();
    meta["source_paragraph"] = text;
    meta["Emo-cog assessment"] = Json{{"method", "word-list heuristic"},
                                      {"dominant_states", states},
                                      {"clause_tensor", tensor},
                                      {"clause_tensors", Json::array({Json{{"tensor", tensor}}})},
                                      {"axes", named}};
    meta["qnr_metadata"] = qnr;
    return meta;
}

} // namespace quenor::server
