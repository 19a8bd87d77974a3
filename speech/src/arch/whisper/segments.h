#pragma once

// Cutting one window's tokens into timed segments, the raw text with timestamp markers, and the end of a
// run's result.

#include "arch/whisper/token_rules.h"
#include "arch/whisper/whisper.h"

#include <string>
#include <vector>

namespace murmex::whisper {

struct WindowSplit {
    std::vector<SegmentResult> segments;
    std::vector<std::vector<int32_t>> runs; // token runs that condition later windows
    int32_t advance = 0;                    // frames
};

std::string segment_text(const Tokenizer & vocab, const std::vector<int32_t> & t, size_t first, size_t end,
                         const TokenIds & ids);
WindowSplit build_segments(const Tokenizer & vocab, const std::vector<int32_t> & t, int64_t offset_ms,
                           int32_t window_frames, bool want_ts, const TokenIds & ids);
std::string raw_text_with_timestamps(const Tokenizer & vocab, const std::vector<int32_t> & tokens,
                                     const TokenIds & ids);
// Full text, raw text, the closing segment when timestamps are off, the timestamp kind, the decode time and
// the timing lines.
void finish_run(WhisperSession & session, const std::vector<int32_t> & run_tokens,
                const std::vector<int32_t> & run_text_tokens, bool want_ts, const TokenIds & ids,
                int64_t decode_start_us);

} // namespace murmex::whisper
