#pragma once

// A streaming family for tests: each feed takes the next scripted hypothesis as the session's text, so
// a test decides exactly what the core's commit step sees.

#include "core/arch_ops.h"
#include "core/model.h"
#include "core/session.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace stream_family {

struct Hypothesis {
    std::string text;
    std::vector<std::string> tokens; // token texts; words are the tokens too
    int32_t final_tokens = 0;
    int32_t final_words = 0;
    murmex_status status = MURMEX_STATUS_OK;
    bool throw_bad_alloc = false;
};

inline Hypothesis hypothesis(std::string text, std::vector<std::string> tokens = {}, int32_t final_tokens = 0,
                             int32_t final_words = 0) {
    Hypothesis h;
    h.text = std::move(text);
    h.tokens = std::move(tokens);
    h.final_tokens = final_tokens;
    h.final_words = final_words;
    return h;
}

struct Script {
    std::deque<Hypothesis> feeds;
    murmex_status begin_status = MURMEX_STATUS_OK;
    bool begin_throws = false;
    murmex_status finalize_status = MURMEX_STATUS_OK;
    std::string finalize_text; // empty: the text stays
    bool reset_throws = false;
    bool feed_bumps_revision = false;
    // What the family saw at begin.
    std::string seen_language;
    std::string seen_prompt;
    int seen_vocabulary = -1;
    bool seen_prefix = false;
    int begins = 0;
};

Script & script();

// Mode 0 (agreement) under the family's own name; mode 2 (declared finality) under "parakeet".
extern const murmex::ArchOps agreement_ops;
extern const murmex::ArchOps finality_ops;

struct Fixture {
    std::unique_ptr<murmex_model> model;
    std::unique_ptr<murmex_session> session;
};

// A streaming-capable model on `ops` and a session on it; the script is cleared.
Fixture make(const murmex::ArchOps & ops, bool streaming = true);

} // namespace stream_family
