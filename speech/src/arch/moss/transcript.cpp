// The transcript as the decoder writes it: speaker tags "[S1]" and times "[12.34]" in the text become
// segments, speaker segments and the full text, trimmed to what the caller asked for.
#include "arch/moss/model.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace murmex::moss {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// "[S" digits "]" with a value of 1 .. INT32_MAX.
bool parse_speaker_tag(const std::string & text, size_t pos, int32_t & speaker, size_t & after) {
    // An offset at or past the end is allowed, so the caller can pass the position right after a
    // marker without checking it first.
    if (pos + 2 >= text.size() || text[pos] != '[' || text[pos + 1] != 'S') {
        return false;
    }
    size_t i = pos + 2;
    int64_t value = 0;
    const size_t digits_start = i;
    while (i < text.size() && is_digit(text[i])) {
        value = value * 10 + (text[i] - '0');
        // Checked after each digit, so value never exceeds about ten times INT32_MAX and a digit
        // run of whatever length cannot overflow the int64.
        if (value > std::numeric_limits<int32_t>::max()) {
            return false;
        }
        ++i;
    }
    // "[S]", an unclosed tag and "[S0]" are refused; leading zeros are fine, so "[S01]" gives
    // speaker 1. The outputs are written only after this check.
    if (i == digits_start || i >= text.size() || text[i] != ']' || value < 1) {
        return false;
    }
    speaker = static_cast<int32_t>(value);
    after = i + 1;
    return true;
}

// Finishes the open turn with the given end and does nothing when none is open, so callers need no
// check before a first tag. An end of -1 means unknown and is filled in later by parse_transcript.
// The reset gives the moved-from turn a defined state for the next speaker.
void close_turn(std::vector<SpeakerTurn> & turns, bool & open, SpeakerTurn & turn, int64_t end) {
    if (open) {
        turn.end = end;
        turns.push_back(std::move(turn));
        turn = SpeakerTurn{};
        open = false;
    }
}

} // namespace

// Reads "[digits]" or "[digits.digits]" at pos as milliseconds, and writes ms and after only on
// success. "[12.34]" gives seconds 12 and fraction 340, so ms is 12340 and after is pos + 7.
bool parse_time_marker(const std::string & text, size_t pos, int64_t & ms, size_t & after) {
    if (pos >= text.size() || text[pos] != '[') {
        return false;
    }
    constexpr int64_t limit = std::numeric_limits<int64_t>::max();
    size_t i = pos + 1;
    int64_t seconds = 0;
    const size_t int_start = i;
    while (i < text.size() && is_digit(text[i])) {
        const int d = text[i] - '0';
        // Tests before multiplying: seconds * 10 + d fits exactly when seconds is at most (limit -
        // d) / 10.
        if (seconds > (limit - d) / 10) {
            return false;
        }
        seconds = seconds * 10 + d;
        ++i;
    }
    if (i == int_start || i >= text.size()) {
        return false;
    }
    int64_t fraction = 0;
    if (text[i] == '.') {
        ++i;
        const size_t frac_start = i;
        int taken = 0;
        bool round_up = false;
        while (i < text.size() && is_digit(text[i])) {
            // Three digits make the milliseconds, the fourth only decides the rounding and later
            // ones are skipped: "[1.2345]" keeps 234, sees 5 and ends at 1235 ms.
            if (taken < 3) {
                fraction = fraction * 10 + (text[i] - '0');
                ++taken;
            } else if (taken == 3) {
                round_up = text[i] >= '5';
                ++taken;
            }
            ++i;
        }
        if (i == frac_start || i >= text.size()) {
            return false;
        }
        // Scales short fractions to milliseconds: ".5" becomes 500 and ".34" becomes 340.
        for (; taken < 3; ++taken) {
            fraction *= 10;
        }
        // May reach 1000, which needs no carry since the sum below absorbs it: "[1.9996]" is 1 *
        // 1000 + 1000 = 2000 ms.
        if (round_up) {
            ++fraction;
        }
    }
    if (text[i] != ']') {
        return false;
    }
    if (seconds > (limit - fraction) / 1000) {
        return false;
    }
    ms = seconds * 1000 + fraction;
    after = i + 1;
    return true;
}

std::string trim_spaces(const std::string & text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    size_t first = 0;
    size_t last = text.size();
    while (first < last && space(text[first])) {
        ++first;
    }
    while (last > first && space(text[last - 1])) {
        --last;
    }
    return text.substr(first, last - first);
}

// Splits the text into turns in one pass, then fills unknown times, then writes the outputs. Text
// before the first turn collects in prelude. Without a speaker tag it returns false and leaves the
// outputs as they were, so the caller must clear them. A negative start or end stands for unknown
// until the two loops after the scan.
bool parse_transcript(const std::string & text, int64_t duration_ms, std::vector<SegmentResult> & segments,
                      std::vector<SpeakerSegmentResult> & speakers, std::string & full_text) {
    std::string prelude;
    std::vector<SpeakerTurn> turns;
    bool open = false;
    SpeakerTurn turn;
    // Looks at open on each call, so the same code feeds the prelude before the first tag and the
    // current turn after it.
    const auto sink = [&]() -> std::string & { return open ? turn.text : prelude; };
    size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] != '[') {
            sink().push_back(text[pos++]);
            continue;
        }
        int64_t t1 = 0;
        size_t after = 0;
        int32_t speaker = 0;
        size_t after_tag = 0;
        // One time before a tag ends the open turn and starts the next; two times give the end and
        // the start apart. "[0.00][S1] a [1.50][1.80][S2] b [3.00]" becomes 0 to 1500 for speaker
        // 1 and 1800 to 3000 for speaker 2.
        if (parse_time_marker(text, pos, t1, after)) {
            int64_t t2 = 0;
            size_t after2 = 0;
            if (parse_speaker_tag(text, after, speaker, after_tag)) {
                close_turn(turns, open, turn, t1);
                turn.start = t1;
                turn.speaker = speaker;
                open = true;
                pos = after_tag;
            } else if (parse_time_marker(text, after, t2, after2) &&
                       parse_speaker_tag(text, after2, speaker, after_tag)) {
                // With no turn open the first time has nothing to end. It stays in the prelude as
                // text, and the scan goes on at the second time, which then starts the turn.
                if (open) {
                    close_turn(turns, open, turn, t1);
                    turn.start = t2;
                    turn.speaker = speaker;
                    open = true;
                    pos = after_tag;
                } else {
                    prelude.append(text, pos, after - pos);
                    pos = after;
                }
            } else if (after == text.size() && open) {
                close_turn(turns, open, turn, t1);
                pos = after;
            } else {
                // A time inside speech, with no tag after it, is kept as spoken text in full.
                sink().append(text, pos, after - pos);
                pos = after;
            }
        } else if (parse_speaker_tag(text, pos, speaker, after_tag)) {
            // A tag without a time leaves both the old end and the new start unknown.
            close_turn(turns, open, turn, -1);
            turn.start = -1;
            turn.speaker = speaker;
            open = true;
            pos = after_tag;
        } else {
            // A bracket that opens no marker is plain text; stepping over one character keeps the
            // loop moving.
            sink().push_back(text[pos++]);
        }
    }
    close_turn(turns, open, turn, -1);
    if (turns.empty()) {
        return false;
    }
    if (turns[0].start < 0) {
        turns[0].start = 0;
    }
    // Runs forward because an unknown start falls back on the previous turn's end or, failing
    // that, its start, which must be settled by then.
    for (size_t i = 1; i < turns.size(); ++i) {
        if (turns[i].start < 0) {
            turns[i].start = turns[i - 1].end >= 0 ? turns[i - 1].end : turns[i - 1].start;
        }
        if (turns[i].start < 0) {
            turns[i].start = 0;
        }
    }
    // Needs the starts settled above. "[S1] a [S2] b" with a duration of 5000 has both starts at
    // 0, so the first turn gets 0 to 0 and the second 0 to 5000.
    for (size_t i = turns.size(); i-- > 0;) {
        if (turns[i].end < 0) {
            turns[i].end = i + 1 < turns.size() ? turns[i + 1].start : duration_ms;
        }
        // Times that run backwards, or a start past the duration, give an empty span instead of a
        // negative one.
        if (turns[i].end < turns[i].start) {
            turns[i].end = turns[i].start;
        }
    }
    segments.clear();
    speakers.clear();
    full_text.clear();
    // Text before the first turn gets its own segment up to that turn's start, but no speaker
    // entry.
    const std::string intro = trim_spaces(prelude);
    if (!intro.empty()) {
        SegmentResult s;
        s.text = intro;
        s.t0_ms = 0;
        s.t1_ms = turns[0].start;
        segments.push_back(std::move(s));
        full_text = intro;
    }
    for (const SpeakerTurn & t : turns) {
        SegmentResult s;
        s.text = trim_spaces(t.text);
        s.t0_ms = t.start;
        s.t1_ms = t.end;
        s.speaker_id = t.speaker;
        // A turn without text still yields a segment and a speaker entry; it only adds no stray
        // space to the full text.
        if (!s.text.empty()) {
            if (!full_text.empty()) {
                full_text.push_back(' ');
            }
            full_text += s.text;
        }
        segments.push_back(std::move(s));
        speakers.push_back({t.start, t.end, t.speaker, std::numeric_limits<float>::quiet_NaN()});
    }
    return true;
}

void apply_run_options(const murmex_run_params * params, std::vector<SegmentResult> & segments,
                       std::vector<SpeakerSegmentResult> & speakers) {
    // Speakers survive only when diarize is exactly 2; null params drop both speakers and times.
    if (params == nullptr || params->diarize != 2) {
        speakers.clear();
        for (SegmentResult & s : segments) {
            s.speaker_id = 0;
        }
    }
    // Times are zeroed in place, so the number of segments and their text stay the same.
    if (params == nullptr || params->timestamps == MURMEX_TIMESTAMPS_NONE) {
        for (SegmentResult & s : segments) {
            s.t0_ms = s.t1_ms = 0;
        }
        for (SpeakerSegmentResult & s : speakers) {
            s.t0_ms = s.t1_ms = 0;
        }
    }
}

// Whatever kind other than NONE was asked for, the answer is SEGMENT, as no finer times are read
// from the transcript.
int32_t returned_timestamp_kind(const murmex_run_params * params) {
    return params != nullptr && params->timestamps != MURMEX_TIMESTAMPS_NONE ? MURMEX_TIMESTAMPS_SEGMENT
                                                                            : MURMEX_TIMESTAMPS_NONE;
}

namespace {

// Works on both result types because they share these field names. The lists are cleared first
// since a failed parse does not touch them.
template <typename Result>
void store_into(Result & r, const murmex_run_params * params, const std::string & text, int64_t duration_ms) {
    r.raw_text = text;
    r.segments.clear();
    r.speaker_segments.clear();
    if (parse_transcript(text, duration_ms, r.segments, r.speaker_segments, r.text)) {
        apply_run_options(params, r.segments, r.speaker_segments);
        r.returned_timestamp_kind = returned_timestamp_kind(params);
        return;
    }
    // Without a speaker tag the text is kept untrimmed as one segment over the whole duration; the
    // run options are not applied and the kind is NONE.
    r.text = text;
    r.returned_timestamp_kind = MURMEX_TIMESTAMPS_NONE;
    SegmentResult s;
    s.text = text;
    s.t0_ms = 0;
    s.t1_ms = duration_ms;
    r.segments.push_back(std::move(s));
}

} // namespace

void store_transcript(MossSession & session, const murmex_run_params * params, const std::string & text,
                      int64_t duration_ms) {
    store_into(session, params, text, duration_ms);
}

void store_transcript(UtteranceResult & result, const murmex_run_params * params, const std::string & text,
                      int64_t duration_ms) {
    store_into(result, params, text, duration_ms);
}

} // namespace murmex::moss
