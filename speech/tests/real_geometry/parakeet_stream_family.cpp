// Parakeet's cache-aware stream at the nemotron-speech-streaming-en-0.6b geometry
// (tools/reference/real_geometry/parakeet_stream.py): per look-ahead of the menu, the audio fed to
// murmex_stream_feed in pieces of several sizes and finalized must give the tokens (id and frame) of the
// reference's streaming generate() on the same weights, the short last chunk included.

#include "harness.h"
#include "model_handles.h"

#include <fmt/format.h>

#include <algorithm>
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

std::vector<Row> check(const Case & c) {
    const test_support::GoldenFile golden(c.golden_path());
    murmex_status status = MURMEX_STATUS_OK;
    murmex_test::Model model = murmex_test::load_model(c.model_path(), &status);
    if (model == nullptr) {
        return {run_failed(status)};
    }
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
        row.pass = true;
        if (const std::vector<int32_t> low = golden.ints(key + ".tokens32"); !low.empty()) {
            row.note += reference_tokens(golden, key + ".tokens32") == expected ? ", float32 the same"
                                                                                : ", float32 differs";
        }
        for (const int piece : piece_sizes) {
            const auto [run, ours] = streamed(session.get(), audio, n, piece, r);
            if (run != MURMEX_STATUS_OK || ours != expected) {
                row.pass = false;
                row.max_abs += 1;
                const size_t k = same_prefix(ours, expected);
                row.note += fmt::format("; pieces of {}: {}, {} of ours {} and the reference's {} equal{}",
                                        piece, murmex_status_string(run), k, ours.size(), expected.size(),
                                        k < std::max(ours.size(), expected.size())
                                            ? fmt::format(" (at {} ours {} reference {})", k,
                                                          token_at(ours, k), token_at(expected, k))
                                            : "");
            }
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
