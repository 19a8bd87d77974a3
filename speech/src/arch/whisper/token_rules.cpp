/*
 * Turns one row of decoder logits into a token and into the figures an attempt is judged by. Bans
 * are written into the row itself as -inf, so they count only for a pick, draw or log-probability
 * made afterwards on the same row. Bans by id belong before the timestamp rules, whose last step
 * weighs what is still allowed. Normalising and that last step share one log-sum-exp.
 */
#include "arch/whisper/token_rules.h"

#include "blocks/vector_exp.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace murmex::whisper {
namespace {

constexpr float neg_inf = -std::numeric_limits<float>::infinity();
constexpr uint32_t last_text_id = 50256;

// Both ends of [from, to) are clamped to the row, so callers may pass a negative start or an end
// past the last id.
void suppress_range(std::vector<float> & logits, int64_t from, int64_t to) {
    from = std::max<int64_t>(from, 0);
    to = std::min<int64_t>(to, static_cast<int64_t>(logits.size()));
    for (int64_t i = from; i < to; ++i) {
        logits[static_cast<size_t>(i)] = neg_inf;
    }
}

// max + log(sum exp(l - max)) over the finite values of [from, to), summed in double; -inf when there is
// none. The exponentials run in float vector code, far inside the float logits' own rounding: a decode step
// spent a tenth of its time here with them in double.
double log_sum_exp(const float * v, int64_t from, int64_t to) {
    float top = neg_inf;
    for (int64_t i = from; i < to; ++i) {
        if (std::isfinite(v[i])) {
            top = std::max(top, v[i]);
        }
    }
    if (!std::isfinite(top)) {
        return -std::numeric_limits<double>::infinity();
    }
    constexpr int64_t block = 1024;
    float offsets[block];
    double sum = 0.0;
    for (int64_t i = from; i < to; i += block) {
        const int64_t m = std::min(block, to - i);
        for (int64_t j = 0; j < m; ++j) {
            offsets[j] = v[i + j] - top; // at most 0 for the finite terms
        }
        graph::exp_nonpositive_f32(offsets, offsets, m);
        for (int64_t j = 0; j < m; ++j) {
            sum += offsets[j];
        }
    }
    // Adding top back undoes the shift: two logits of 2.0 give a sum of 2 and a result of 2 + ln 2
    // = 2.69.
    return sum > 0.0 ? top + std::log(sum) : -std::numeric_limits<double>::infinity();
}

} // namespace

bool is_timestamp_token(int32_t id, const TokenIds & ids) {
    return ids.timestamp_begin >= 0 && id >= ids.timestamp_begin && id < ids.vocab;
}

bool is_text_token(int32_t id, const TokenIds & ids) {
    // The cast turns -1 into 4294967295, so negative ids fail the bound without a test of their
    // own.
    return static_cast<uint32_t>(id) <= last_text_id && !is_timestamp_token(id, ids);
}

void suppress_ids(std::vector<float> & logits, const std::vector<int32_t> & list) {
    for (const int32_t id : list) {
        if (id >= 0 && static_cast<size_t>(id) < logits.size()) {
            logits[static_cast<size_t>(id)] = neg_inf;
        }
    }
}

void apply_timestamp_rules(std::vector<float> & logits, const std::vector<int32_t> & t, bool want_ts,
                           const TokenIds & ids, int32_t max_initial_index) {
    if (!want_ts) {
        return;
    }
    const int64_t V = static_cast<int64_t>(logits.size());
    const int64_t TB = ids.timestamp_begin;
    const int64_t text_end = std::min<int64_t>(ids.eot, V);
    suppress_ids(logits, {ids.no_timestamps});
    const bool last_ts = !t.empty() && t.back() >= TB && t.back() < V;
    // With fewer than two tokens this stays true, so a lone opening timestamp cannot be followed
    // by another one.
    bool penultimate_ts = true;
    if (t.size() >= 2) {
        const int64_t q = t[t.size() - 2];
        penultimate_ts = q >= TB && q < V;
        if (last_ts) {
            if (penultimate_ts) {
                suppress_range(logits, TB, V);
            } else {
                // A timestamp after text closes a segment. Banning the ids below eot leaves a
                // second timestamp to open the next segment, or eot to finish.
                suppress_range(logits, 0, text_end);
            }
        }
    } else if (last_ts) {
        suppress_range(logits, TB, V);
    }
    for (auto it = t.rbegin(); it != t.rend(); ++it) {
        if (*it >= TB && *it < V) {
            // Timestamps may not run backwards. With TB = 50364, the tokens 50364, 400, 50414 ban
            // 50364 to 50413, so 50414 may repeat to open the next segment. After 50364, 400 the
            // bound is 50365, which rules out a segment of no length.
            const int64_t bound = last_ts && !penultimate_ts ? *it : *it + 1;
            suppress_range(logits, TB, std::min(bound, V));
            break;
        }
    }
    if (t.empty()) {
        // A window must start with a timestamp. The cap limits how late: 50 with TB = 50364 bans
        // ids from 50415 up, and a negative cap sets no limit.
        suppress_range(logits, 0, TB);
        if (max_initial_index >= 0 && TB + max_initial_index + 1 < V) {
            suppress_range(logits, TB + max_initial_index + 1, V);
        }
    }
    // Runs last, on what the earlier bans left. If the timestamps together outweigh the best
    // single id below TB, one of them must be chosen: three at 1.0 give 1 + ln 3 = 2.10 and beat a
    // text logit of 2.0. Both sides lack the same normaliser, so no softmax is needed.
    if (TB > 0) {
        const double mass =
            TB < V ? log_sum_exp(logits.data(), TB, V) : -std::numeric_limits<double>::infinity();
        double best_text = -std::numeric_limits<double>::infinity();
        for (int64_t i = 0; i < std::min(TB, V); ++i) {
            best_text = std::max(best_text, static_cast<double>(logits[static_cast<size_t>(i)]));
        }
        if (mass > best_text) {
            suppress_range(logits, 0, TB);
        }
    }
}

Pick pick_greedy(const std::vector<float> & logits) {
    Pick p;
    if (logits.empty()) {
        p.logprob = neg_inf;
        return p;
    }
    for (size_t i = 1; i < logits.size(); ++i) {
        // Strictly greater, so a tie goes to the lowest id, and a row of only -inf keeps token 0.
        if (logits[i] > logits[static_cast<size_t>(p.token)]) {
            p.token = static_cast<int32_t>(i);
        }
    }
    const double norm = log_sum_exp(logits.data(), 0, static_cast<int64_t>(logits.size()));
    p.logprob =
        std::isfinite(norm) ? static_cast<float>(logits[static_cast<size_t>(p.token)] - norm) : neg_inf;
    return p;
}

int32_t sample_token(float temperature, const std::vector<float> & logits, std::mt19937 & generator,
                     std::vector<double> & scratch) {
    const size_t V = logits.size();
    float top = neg_inf;
    for (const float l : logits) {
        if (std::isfinite(l)) {
            top = std::max(top, l);
        }
    }
    if (!std::isfinite(top)) {
        return 0;
    }
    scratch.assign(V, 0.0);
    double total = 0.0;
    for (size_t i = 0; i < V; ++i) {
        if (std::isfinite(logits[i])) {
            scratch[i] = std::exp((static_cast<double>(logits[i]) - top) / temperature);
            total += scratch[i];
        }
    }
    // Negated to catch NaN as well: at temperature 0 the top term is 0 / 0, total becomes NaN and
    // the greedy pick decides.
    if (!(total > 0.0)) {
        return pick_greedy(logits).token;
    }
    // a is the low and b the high half of a 64-bit number, scaled by 2^-64. Separate statements
    // fix the order of the draws, so a seed gives repeatable tokens.
    const double a = generator();
    const double b = generator();
    const double u = total * ((a + b * 4294967296.0) * 5.421010862427522e-20);
    double running = 0.0;
    for (size_t i = 0; i < V; ++i) {
        running += scratch[i];
        if (running > u) {
            return static_cast<int32_t>(i);
        }
    }
    return static_cast<int32_t>(V - 1);
}

float token_logprob(const std::vector<float> & logits, int32_t token) {
    if (token < 0 || static_cast<size_t>(token) >= logits.size()) {
        return neg_inf;
    }
    const double norm = log_sum_exp(logits.data(), 0, static_cast<int64_t>(logits.size()));
    return std::isfinite(norm) ? static_cast<float>(logits[static_cast<size_t>(token)] - norm) : neg_inf;
}

float no_speech_probability(const std::vector<float> & logits, int32_t no_timestamps_id) {
    const int64_t V = static_cast<int64_t>(logits.size());
    if (no_timestamps_id < 1 || no_timestamps_id > V) {
        return 0.0f;
    }
    // Needs the row from before suppression: once this id is -inf the result is 0.
    const float l = logits[static_cast<size_t>(no_timestamps_id - 1)];
    const double norm = log_sum_exp(logits.data(), 0, V);
    if (!std::isfinite(l) || !std::isfinite(norm)) {
        return 0.0f;
    }
    return static_cast<float>(std::exp(l - norm));
}

float compression_ratio(const std::vector<int32_t> & tokens, int32_t vocab) {
    if (tokens.empty()) {
        return 0.0f;
    }
    // Bytes per id: for a vocab of 51865, log2 is 15.66 and an eighth of it 1.96, so 2 bytes.
    // Repeated tokens become repeated bytes, which deflate shrinks, so looping text scores high.
    const size_t width = vocab < 2 ? 1 : static_cast<size_t>(std::floor(std::log2(vocab) * 0.125)) + 1;
    std::vector<unsigned char> packed(tokens.size() * width);
    for (size_t i = 0; i < tokens.size(); ++i) {
        const auto id = static_cast<uint32_t>(tokens[i]);
        for (size_t b = 0; b < width; ++b) {
            packed[i * width + b] = static_cast<unsigned char>(b < 4 ? (id >> (8 * b)) & 0xffu : 0u);
        }
    }
    uLongf size = compressBound(static_cast<uLong>(packed.size()));
    std::vector<unsigned char> out(size);
    if (compress(out.data(), &size, packed.data(), static_cast<uLong>(packed.size())) != Z_OK || size == 0) {
        return 0.0f;
    }
    return static_cast<float>(static_cast<double>(packed.size()) / static_cast<double>(size));
}

} // namespace murmex::whisper
