// The decoded text of one utterance into results: per-word end-time tags, speaker tags, or one segment.
#include "arch/granite/prompt.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace murmex::granite {
namespace {

// Only four ASCII bytes count as space, so the bytes of multi-byte UTF-8 characters are never
// trimmed away.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string trim(const std::string & s) {
    size_t a = 0;
    size_t b = s.size();
    while (a < b && is_space(s[a])) {
        ++a;
    }
    while (b > a && is_space(s[b - 1])) {
        --b;
    }
    return s.substr(a, b - a);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A "[T:" tag at `pos`: its value and the index after the "]"; false for ordinary text, a value that does
// not fit 64 bits included.
bool read_time_tag(const std::string & text, size_t pos, int64_t & value, size_t & end) {
    if (text.compare(pos, 3, "[T:") != 0) {
        return false;
    }
    size_t i = pos + 3;
    // Space is allowed on both sides of the number, so "[T: 120 ]" reads as 120.
    while (i < text.size() && is_space(text[i])) {
        ++i;
    }
    if (i >= text.size() || !is_digit(text[i])) {
        return false;
    }
    int64_t v = 0;
    while (i < text.size() && is_digit(text[i])) {
        const int digit = text[i] - '0';
        // The limit is tested before the multiplication, because signed overflow would be
        // undefined: v * 10 + digit fits exactly when v is at most (max - digit) / 10.
        if (v > (std::numeric_limits<int64_t>::max() - digit) / 10) {
            return false;
        }
        v = v * 10 + digit;
        ++i;
    }
    if (i >= text.size()) {
        return false;
    }
    while (i < text.size() && is_space(text[i])) {
        ++i;
    }
    if (i >= text.size() || text[i] != ']') {
        return false;
    }
    // Outputs are written only once the closing bracket has been seen, so a failed read leaves the
    // caller's values alone.
    value = v;
    end = i + 1;
    return true;
}

// value x 10 + wraps x 10,000 ms; false when it overflows.
bool end_time(int64_t value, int64_t wraps, int64_t & out) {
    constexpr int64_t top = std::numeric_limits<int64_t>::max();
    // The first test proves that value * 10 fits, which the second relies on. A value of 350 after
    // 2 wraps gives 3500 + 20000 = 23500 ms.
    if (value > top / 10 || wraps > (top - value * 10) / 10000) {
        return false;
    }
    out = value * 10 + wraps * 10000;
    return true;
}

void add_word(std::vector<WordResult> & words, const std::string & pending, int64_t t0, int64_t t1) {
    const std::string w = trim(pending);
    // A blank piece or a lone "_" adds no word, but the caller still moves its start time past the
    // tag, which leaves a gap between the neighbouring words.
    if (w.empty() || w == "_") {
        return;
    }
    WordResult r;
    r.text = w;
    r.t0_ms = t0;
    r.t1_ms = t1;
    words.push_back(std::move(r));
}

struct Finalized {
    std::string text;
    std::vector<WordResult> words;
    std::vector<SegmentResult> segments;
    std::vector<SpeakerSegmentResult> speakers;
    int32_t kind = 0;
};

// Tries the requested forms in order: word times first, then speaker turns, then one plain segment
// over the whole audio. A form that finds nothing falls through to the next, so a result always
// has a segment unless words or turns supplied them.
Finalized finalize(const GraniteModel & model, const murmex_run_params * params, const std::string & decoded,
                   int64_t duration_ms) {
    Finalized f;
    if (word_timestamps_requested(model, params)) {
        f.text = parse_word_timestamps(decoded, duration_ms, f.words, f.segments);
        if (!f.words.empty()) {
            f.kind = MURMEX_TIMESTAMPS_WORD;
            return f;
        }
        f.segments.clear();
    }
    // On false the parser has not touched its outputs, so the plain result below starts from clean
    // fields.
    if (diarization_requested(model, params) &&
        parse_speaker_turns(decoded, f.segments, f.speakers, f.text)) {
        return f;
    }
    f.text = decoded;
    f.words.clear();
    f.segments.clear();
    SegmentResult s;
    s.text = decoded;
    s.t1_ms = duration_ms;
    f.segments.push_back(std::move(s));
    return f;
}

} // namespace

// Collects text until a tag gives its end time; each word starts where the previous tag ended. Tag
// values restart from low numbers, and a drop is taken as one more wrap of 10 seconds. "hi [T:50]
// yo [T:20]" gives "hi" from 0 to 500 ms, then 20 < 50 raises wraps to 1 and "yo" runs from 500 to
// 10200 ms.
std::string parse_word_timestamps(const std::string & text, int64_t duration_ms,
                                  std::vector<WordResult> & words, std::vector<SegmentResult> & segments) {
    std::string pending;
    int64_t previous_value = -1;
    int64_t wraps = 0;
    int64_t previous_end = 0;
    size_t i = 0;
    while (i < text.size()) {
        int64_t value = 0;
        size_t end = 0;
        if (text[i] == '[' && text.size() - i >= 3 && read_time_tag(text, i, value, end)) {
            // Only a strictly smaller value is a wrap; an equal one gives a word of zero length.
            // The new count is held back until end_time accepts it, so a rejected tag does not
            // shift later times.
            const int64_t next_wraps = previous_value >= 0 && value < previous_value ? wraps + 1 : wraps;
            int64_t t1 = 0;
            if (end_time(value, next_wraps, t1)) {
                wraps = next_wraps;
                add_word(words, pending, previous_end, t1);
                pending.clear();
                previous_end = t1;
                previous_value = value;
                i = end;
                continue;
            }
        }
        // A bracket that opens no usable tag is kept as text, and scanning resumes at the very
        // next byte.
        pending += text[i];
        ++i;
    }
    // Text after the last tag has no end of its own and runs to the end of the audio; the maximum
    // keeps its end from falling before its start when the tags overrun the duration.
    add_word(words, pending, previous_end, std::max(previous_end, duration_ms));
    std::string cleaned;
    for (const WordResult & w : words) {
        if (!cleaned.empty()) {
            cleaned += ' ';
        }
        cleaned += w.text;
    }
    if (!words.empty()) {
        SegmentResult s;
        s.text = cleaned;
        s.t0_ms = words.front().t0_ms;
        s.t1_ms = words.back().t1_ms;
        s.first_word = 0;
        s.n_words = static_cast<int32_t>(words.size());
        segments.push_back(std::move(s));
    }
    return cleaned;
}

bool parse_speaker_turns(const std::string & text, std::vector<SegmentResult> & segments,
                         std::vector<SpeakerSegmentResult> & speakers, std::string & full_text) {
    struct Turn {
        int32_t speaker = 0;
        std::string text;
    };
    // The first turn has speaker 0 and collects whatever precedes the first tag.
    std::vector<Turn> turns(1);
    bool found = false;
    static const std::string tag = "[Speaker ";
    size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, tag.size(), tag) == 0 && i + tag.size() < text.size() &&
            is_digit(text[i + tag.size()])) {
            size_t j = i + tag.size();
            int64_t v = 0;
            bool fits = true;
            while (j < text.size() && is_digit(text[j])) {
                v = v * 10 + (text[j] - '0');
                // Checked after each digit, so the 64-bit value is never more than one digit past
                // the 32-bit range and cannot overflow itself.
                if (v > std::numeric_limits<int32_t>::max()) {
                    fits = false;
                    break;
                }
                ++j;
            }
            // Numbers start at 1 because 0 marks untagged text; "[Speaker 0]" therefore stays in
            // the transcript as written.
            if (fits && j < text.size() && text[j] == ']' && v >= 1) {
                found = true;
                turns.push_back({static_cast<int32_t>(v), {}});
                j += 1;
                // One colon and one space after the tag are optional and dropped: "[Speaker 2]:
                // yes" gives speaker 2 the text "yes".
                if (j < text.size() && text[j] == ':') {
                    ++j;
                }
                if (j < text.size() && text[j] == ' ') {
                    ++j;
                }
                i = j;
                continue;
            }
        }
        turns.back().text += text[i];
        ++i;
    }
    // Returning before the clears below leaves the caller's outputs as they were.
    if (!found) {
        return false;
    }
    segments.clear();
    speakers.clear();
    full_text.clear();
    for (const Turn & turn : turns) {
        const std::string t = trim(turn.text);
        // Blank text before the first tag is dropped, but a tagged turn without words still gets
        // its segment and speaker entry.
        if (turn.speaker == 0 && t.empty()) {
            continue;
        }
        SegmentResult s;
        s.text = t;
        s.speaker_id = turn.speaker;
        segments.push_back(std::move(s));
        if (!full_text.empty() && !t.empty()) {
            full_text += ' ';
        }
        full_text += t;
        if (turn.speaker >= 1) {
            // The tags carry only a speaker number, so the other fields are filled with zeros and
            // a NaN.
            speakers.push_back({0, 0, turn.speaker, std::numeric_limits<float>::quiet_NaN()});
        }
    }
    return true;
}

// Replaces each of these session fields, so nothing of an earlier run remains in them. The raw
// text keeps the tags that the parsed text has lost. has_result is not set here, unlike in
// finalize_utterance.
void finalize_result(const GraniteModel & model, const murmex_run_params * params,
                     const std::string & decoded, int64_t duration_ms, murmex_session & session) {
    Finalized f = finalize(model, params, decoded, duration_ms);
    session.raw_text = decoded;
    session.text = std::move(f.text);
    session.words = std::move(f.words);
    session.segments = std::move(f.segments);
    session.speaker_segments = std::move(f.speakers);
    session.returned_timestamp_kind = f.kind;
}

void finalize_utterance(const GraniteModel & model, const murmex_run_params * params,
                        const std::string & decoded, int64_t duration_ms, UtteranceResult & result) {
    Finalized f = finalize(model, params, decoded, duration_ms);
    result.raw_text = decoded;
    result.text = std::move(f.text);
    result.words = std::move(f.words);
    result.segments = std::move(f.segments);
    result.speaker_segments = std::move(f.speakers);
    result.returned_timestamp_kind = f.kind;
    result.has_result = 1;
}

} // namespace murmex::granite
