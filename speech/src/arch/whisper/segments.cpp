/*
 * Turns the token ids decoded from a window into timed segments, token runs and the number of
 * frames to move on. build_segments cuts the ids where two timestamps stand side by side and uses
 * segment_text for the wording. finish_run works on the tokens of the whole run and stores the
 * text, the raw text with time markers and the timing in the session.
 */
#include "arch/whisper/segments.h"

#include <cstdio>

namespace murmex::whisper {
namespace {

constexpr int64_t ms_per_timestamp = 20;

std::string trim_blanks(std::string s) {
    const char * blanks = " \t\n\r";
    const size_t first = s.find_first_not_of(blanks);
    // Without this return, substr would throw for a string of blanks only.
    if (first == std::string::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::string decode(const Tokenizer & vocab, const std::vector<int32_t> & ids) {
    return vocab.decode(ids.data(), static_cast<int32_t>(ids.size()));
}

} // namespace

std::string segment_text(const Tokenizer & vocab, const std::vector<int32_t> & t, size_t first, size_t end,
                         const TokenIds & ids) {
    std::vector<int32_t> text;
    for (size_t i = first; i < end && i < t.size(); ++i) {
        if (is_text_token(t[i], ids)) {
            text.push_back(t[i]);
        }
    }
    return text.empty() ? std::string() : trim_blanks(decode(vocab, text));
}

WindowSplit build_segments(const Tokenizer & vocab, const std::vector<int32_t> & t, int64_t offset_ms,
                           int32_t window_frames, bool want_ts, const TokenIds & ids) {
    WindowSplit out;
    out.advance = window_frames;
    const size_t n = t.size();
    const auto ts = [&](size_t i) { return is_timestamp_token(t[i], ids); };
    const auto at_ms = [&](size_t i) { return offset_ms + (t[i] - ids.timestamp_begin) * ms_per_timestamp; };
    if (n == 0) {
        return out;
    }
    std::vector<size_t> bounds;
    // Two adjacent timestamps close one segment and open the next; the cut falls between them.
    for (size_t i = 0; i + 1 < n; ++i) {
        if (ts(i) && ts(i + 1)) {
            bounds.push_back(i + 1);
        }
    }
    // A lone timestamp at the end closes the last segment, so the tail is complete and the whole
    // window counts as consumed.
    const bool single_ending = n >= 2 && !ts(n - 2) && ts(n - 1);
    if (!bounds.empty()) {
        if (single_ending) {
            bounds.push_back(n);
        } else {
            // Moves the last cut past both timestamps of its pair, so the closing one is at g - 2.
            // For 0.00 a 1.00 1.00 b the cut goes from 3 to 4: "a" spans 0 to 1000 ms, and the
            // unfinished "b" is left out.
            ++bounds.back();
        }
        size_t f = 0;
        for (size_t b = 0; b < bounds.size(); ++b) {
            const size_t g = bounds[b];
            const bool last_open = b + 1 == bounds.size() && !single_ending;
            // The lower bound on g keeps the unsigned subtraction below from wrapping.
            if (f < g && g >= (last_open ? 2u : 1u)) {
                const size_t e = last_open ? g - 2 : g - 1;
                // A slice that does not start and end with a timestamp adds neither a segment nor
                // a run.
                if (ts(f) && f <= e && e < n && ts(e)) {
                    if (want_ts) {
                        SegmentResult s;
                        s.t0_ms = at_ms(f);
                        // An end before the start becomes a segment of zero length.
                        s.t1_ms = t[e] < t[f] ? s.t0_ms : at_ms(e);
                        s.text = segment_text(vocab, t, f, g, ids);
                        if (!s.text.empty()) {
                            out.segments.push_back(std::move(s));
                        }
                    }
                    // The run is kept even if its text was blank or no timestamps are wanted.
                    out.runs.emplace_back(t.begin() + static_cast<std::ptrdiff_t>(f),
                                          t.begin() + static_cast<std::ptrdiff_t>(std::min(g, n)));
                }
            }
            f = g;
        }
        const size_t g = bounds.back();
        if (!single_ending && g > 1 && ts(g - 2)) {
            // Each timestamp step is two frames: a last pair at 1.00 is step 50, so the window
            // moves on 100 frames.
            out.advance = (t[g - 2] - ids.timestamp_begin) * 2;
        }
        return out;
    }
    // With no pair the window is one segment. It lasts until the last timestamp other than 0.00,
    // which would give no length; failing that, the full window, so 3000 frames give 1500 steps or
    // 30000 ms.
    int64_t duration = window_frames / 2;
    for (size_t i = n; i-- > 0;) {
        if (ts(i) && t[i] != ids.timestamp_begin) {
            duration = t[i] - ids.timestamp_begin;
            break;
        }
    }
    if (want_ts) {
        SegmentResult s;
        s.t0_ms = offset_ms;
        s.t1_ms = offset_ms + duration * ms_per_timestamp;
        s.text = segment_text(vocab, t, 0, n, ids);
        if (!s.text.empty()) {
            out.segments.push_back(std::move(s));
        }
    }
    out.runs.push_back(t);
    return out;
}

std::string raw_text_with_timestamps(const Tokenizer & vocab, const std::vector<int32_t> & tokens,
                                     const TokenIds & ids) {
    std::string out;
    std::vector<int32_t> pending;
    for (const int32_t id : tokens) {
        if (id < ids.timestamp_begin) {
            pending.push_back(id);
        } else if (is_timestamp_token(id, ids)) {
            // Flushing the waiting text first keeps it ahead of the marker that follows it; step
            // 50 prints as <|1.00|>.
            out += decode(vocab, pending);
            pending.clear();
            char marker[32];
            std::snprintf(marker, sizeof marker, "<|%.2f|>", (id - ids.timestamp_begin) * 0.02);
            out += marker;
        }
    }
    return out + decode(vocab, pending);
}

void finish_run(WhisperSession & session, const std::vector<int32_t> & run_tokens,
                const std::vector<int32_t> & run_text_tokens, bool want_ts, const TokenIds & ids,
                int64_t decode_start_us) {
    const auto & model = *static_cast<const WhisperModel *>(session.model);
    session.decode_us = decode_start_us > 0 ? ggml_time_us() - decode_start_us : 0;
    session.text = trim_blanks(decode(model.vocab, run_text_tokens));
    // Without timestamps the result is a single segment with the whole text, added even when that
    // text is empty.
    if (!want_ts) {
        SegmentResult s;
        s.text = session.text;
        session.segments.push_back(std::move(s));
    }
    // Built from run_tokens, because the markers need the timestamp ids.
    session.raw_text = raw_text_with_timestamps(model.vocab, run_tokens, ids);
    session.returned_timestamp_kind = want_ts ? 2 : 0;
    session.has_result = 1;
    print_perf(session.perf);
}

} // namespace murmex::whisper
