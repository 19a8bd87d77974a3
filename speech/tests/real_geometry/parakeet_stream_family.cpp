// Parakeet's cache-aware stream at the nemotron-speech-streaming-en-0.6b geometry
// (tools/reference/real_geometry/parakeet_stream.py): per look-ahead of the menu, the audio fed to
// murmex_stream_feed in pieces of several sizes and finalized must give the tokens (id and frame) of the
// reference's streaming generate() on the same weights, the short last chunk included, up to the first
// token the reference decided by a margin within twice the joint's logit tolerance (the reference's
// float32 / float64 spread and the shift the file's rounding gave it); past that either may pick.

#include "harness.h"
#include "model_handles.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace real_geometry {
namespace {

using Tokens = std::vector<std::pair<int32_t, int32_t>>; // (id, encoder frame)

// 10 ms, odd sizes that cut frames and chunks anywhere, one second.
constexpr int piece_sizes[] = {160, 777, 4000, 16000};
constexpr int64_t frame_ms = 80;

Tokens reference_tokens(const test_support::GoldenFile & golden, const std::string & key) {
    const std::vector<int32_t> rows = golden.ints(key); // (id, frame, 1) per token
    Tokens out;
    for (size_t i = 0; i + 2 < rows.size(); i += 3) {
        out.emplace_back(rows[i], rows[i + 1]);
    }
    return out;
}

// The stream's tokens after feeding `n` samples in pieces of `piece` and finalizing; empty with a status
// on failure.
std::pair<murmex_status, Tokens> streamed(murmex_session * session, const std::vector<float> & audio,
                                          size_t n, int piece, int32_t lookahead) {
    murmex_parakeet_stream_ext ext;
    murmex_parakeet_stream_ext_init(&ext);
    ext.att_context_right = lookahead;
    murmex_stream_params sp;
    murmex_stream_params_init(&sp);
    sp.ext = &ext;
    murmex_status status = murmex_stream_begin(session, nullptr, &sp);
    for (size_t at = 0; status == MURMEX_STATUS_OK && at < n; at += static_cast<size_t>(piece)) {
        const int count = static_cast<int>(std::min(static_cast<size_t>(piece), n - at));
        status = murmex_stream_feed(session, audio.data() + at, count, nullptr);
    }
    if (status == MURMEX_STATUS_OK) {
        status = murmex_stream_finalize(session, nullptr);
    }
    Tokens tokens;
    for (int i = 0; status == MURMEX_STATUS_OK && i < murmex_n_tokens(session); ++i) {
        murmex_token token;
        murmex_token_init(&token);
        if (murmex_get_token(session, i, &token) == MURMEX_STATUS_OK) {
            tokens.emplace_back(token.id, static_cast<int32_t>(token.t0_ms / frame_ms));
        }
    }
    murmex_stream_reset(session);
    return {status, tokens};
}

std::string token_at(const Tokens & tokens, size_t k) {
    return k < tokens.size() ? fmt::format("{}@{}", tokens[k].first, tokens[k].second) : std::string("none");
}

size_t same_prefix(const Tokens & a, const Tokens & b) {
    size_t k = 0;
    while (k < a.size() && k < b.size() && a[k] == b[k]) {
        ++k;
    }
    return k;
}

// The reference's tokens before the first one decided by no more than `margin_needed`.
size_t clear_tokens(const std::vector<float> & margins, size_t n, double margin_needed) {
    size_t k = 0;
    while (k < n && k < margins.size() && margins[k] > margin_needed) {
        ++k;
    }
    return k;
}

double single(const test_support::GoldenFile & golden, const std::string & key) {
    const std::vector<float> v = golden.floats(key);
    return v.size() == 1 ? static_cast<double>(v[0]) : NAN;
}

std::vector<Row> check(const Case & c) {
    const test_support::GoldenFile golden(c.golden_path());
    auto loaded = load_case_model(c);
    if (!loaded) {
        return {run_failed(loaded.error())};
    }
    murmex_test::Model model = std::move(*loaded);
    murmex_test::Session session = murmex_test::open_session(model.get(), MURMEX_KV_DEFAULT, 0, c.threads);
    if (session == nullptr) {
        return {run_failed(MURMEX_STATUS_INVALID_ARGUMENT)};
    }
    const std::vector<float> audio = c.audio();
    std::vector<Row> rows;
    for (const int32_t r : golden.ints("menu")) {
        const std::string key = fmt::format("{}.r{}", c.file_type, r);
        const Tokens expected = reference_tokens(golden, key + ".tokens");
        const auto n = static_cast<size_t>(std::max(golden.i32(fmt::format("r{}.samples", r)), 0));
        Row row;
        row.quantity = fmt::format("stream r{}", r);
        row.note = fmt::format("{} reference tokens", expected.size());
        if (n == 0 || n > audio.size() || expected.empty()) {
            row.note += fmt::format(", {} samples of {}: nothing to compare", n, audio.size());
            rows.push_back(std::move(row));
            continue;
        }
        const std::vector<float> margins = golden.floats(key + ".margins");
        row.spread = single(golden, key + ".logits.spread");
        row.shift = single(golden, key + ".logits.shift");
        const Tolerance tolerance;
        row.tolerance = tolerance.spread_factor * row.spread + tolerance.shift_factor * row.shift;
        const double margin_needed = 2.0 * row.tolerance;
        const size_t required = clear_tokens(margins, expected.size(), margin_needed);
        if (margins.size() != expected.size() || !std::isfinite(margin_needed)) {
            row.note += ", the golden has no margins or no logit spread: regenerate it";
            rows.push_back(std::move(row));
            continue;
        }
        row.pass = true;
        if (const std::vector<int32_t> low = golden.ints(key + ".tokens32"); !low.empty()) {
            row.note += reference_tokens(golden, key + ".tokens32") == expected ? ", float32 the same"
                                                                                : ", float32 differs";
        }
        row.note += fmt::format(", {} required (margin > {:.3g}; least {:.3g})", required, margin_needed,
                                *std::min_element(margins.begin(), margins.end()));
        for (const int piece : piece_sizes) {
            const auto [run, ours] = streamed(session.get(), audio, n, piece, r);
            const size_t k = same_prefix(ours, expected);
            if (run == MURMEX_STATUS_OK && ours == expected) {
                continue;
            }
            const bool held = run == MURMEX_STATUS_OK && k >= required;
            row.pass = row.pass && held;
            row.max_abs =
                std::max(row.max_abs, static_cast<double>(expected.size() - std::min(k, expected.size())));
            row.note += fmt::format("; pieces of {}: {}, {} of ours {} and the reference's {} equal{}", piece,
                                    murmex_status_string(run), k, ours.size(), expected.size(),
                                    k < std::max(ours.size(), expected.size())
                                        ? fmt::format(" (at {} ours {} reference {}, margin {:.3g})", k,
                                                      token_at(ours, k), token_at(expected, k),
                                                      k < margins.size() ? margins[k] : NAN)
                                        : "");
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace
} // namespace real_geometry

int main(int argc, char ** argv) {
    return real_geometry::run_family(argc, argv, "parakeet_stream", real_geometry::check);
}
