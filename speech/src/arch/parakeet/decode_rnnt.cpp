// Greedy RNN-T decoding: one whole utterance, or one streaming chunk with the predictor carried over.
#include "arch/parakeet/decoder.h"

#include "core/dump.h"
#include "core/log.h"

#include <cmath>
#include <string>

namespace murmex::parakeet {
namespace {

// Decodes RNN-T output greedily, step by step taking the best token for the current frame and
// predictor state. Both entry points check their input, build the graphs, project the encoder
// frames and pass the result to rnnt_loop, which walks the frames. A blank moves to the next frame
// and keeps the predictor output; a token commits the new predictor state and may stay on the
// frame. The whole-utterance path starts from a fresh state, while the streaming path works on a
// copy of the caller's state and writes it back only on success.
struct LoopResult {
    murmex_status status = MURMEX_STATUS_OK;
    int64_t iters = 0;
    int64_t cap = 0;
    int64_t t_pred = 0, t_joint = 0, t_conf = 0;
};

// Runs the greedy loop from (cur, last); on success cur and last describe the predictor after the chunk.
LoopResult rnnt_loop(const DecoderWeights & dw, PredictorGraph & pg, JointGraph & jg,
                     const std::vector<float> & proj, int n_frames, LstmState & cur, int32_t & last,
                     int32_t frame_offset, bool dump_first, std::vector<DecodedToken> & out) {
    LoopResult r;
    const int32_t v = dw.predictor.vocab;
    const int32_t blank = v - 1;
    const int32_t n_sym = dw.max_symbols;
    // Backstop against a loop that never leaves a frame: 100 frames allow 16 * 100 + 1024 = 2624
    // steps. A per-frame limit of 1 to 16 tokens cannot reach it; with max_symbols at 0 or below,
    // nothing else stops a run of tokens on one frame.
    r.cap = 16LL * n_frames + 1024;
    const double ln_v = std::log(static_cast<double>(v));
    LstmState next;
    next.init(static_cast<int>(dw.predictor.layers.size()), dw.predictor.hidden);
    int t = 0;
    int32_t sym = 0;
    bool run_pred = true;
    const float * g = nullptr;
    std::vector<float> scratch, logits;
    const size_t j = static_cast<size_t>(dw.joint.hidden);
    while (true) {
        int64_t ts = ggml_time_us();
        if (run_pred) {
            // The step reads cur and writes next, so cur stays untouched until a token is
            // accepted. After a blank neither last nor cur has changed, so the call is skipped and
            // g still points at the output held in next.
            g = predictor_step(dw.predictor, pg, last, cur, next, scratch);
            if (g == nullptr) {
                r.status = MURMEX_STATUS_BACKEND_ERROR;
                return r;
            }
        }
        r.t_pred += ggml_time_us() - ts;
        ts = ggml_time_us();
        if (!joint_step(dw.joint, jg, proj.data() + static_cast<size_t>(t) * j, g, logits)) {
            r.status = MURMEX_STATUS_BACKEND_ERROR;
            return r;
        }
        // Only the first v logits are tokens, so the search stops there even if the joint has more
        // outputs. With v = 1 the result is 0, which equals blank, and the frame is passed over.
        const int32_t k = v < 2 ? 0 : argmax_first(logits.data(), v);
        // Dumped before the swap below, while next still holds the state the first predictor step
        // produced.
        if (dump_first && r.iters == 0 && dump_enabled()) {
            const int64_t h = dw.predictor.hidden;
            dump_host_f32("dec.embed.0", scratch.data(), static_cast<size_t>(h), &h, 1, "decoder.embed");
            for (size_t l = 0; l < next.h.size(); ++l) {
                dump_host_f32(("dec.lstm." + std::to_string(l) + ".h.0").c_str(), next.h[l].data(),
                              static_cast<size_t>(h), &h, 1, "decoder.lstm");
                dump_host_f32(("dec.lstm." + std::to_string(l) + ".c.0").c_str(), next.c[l].data(),
                              static_cast<size_t>(h), &h, 1, "decoder.lstm");
            }
            const int64_t n = dw.joint.n_out;
            dump_host_f32("dec.joint.0", logits.data(), static_cast<size_t>(n), &n, 1, "decoder.joint");
        }
        r.t_joint += ggml_time_us() - ts;
        if (k == blank) {
            sym = 0;
            t += 1;
            run_pred = false;
        } else {
            ts = ggml_time_us();
            // The token is stamped with its absolute frame before t can move: t = 3 in a chunk
            // with frame_offset 50 gives frame 53.
            out.push_back({k, entropy_confidence(logits.data(), v, ln_v), t + frame_offset, 1});
            // Accepting the token makes next the current state. The next predictor step overwrites
            // the buffers now in next, and run_pred must be set so that g is refreshed before the
            // joint reads it again.
            cur.swap(next);
            last = k;
            run_pred = true;
            // With max_symbols = 3, sym goes 0, 1, 2 and the third token forces the next frame.
            // The predictor still reruns there, because it has not yet been fed that token.
            if (n_sym > 0 && sym + 1 >= n_sym) {
                t += 1;
                sym = 0;
            } else {
                sym += 1;
            }
            r.t_conf += ggml_time_us() - ts;
        }
        r.iters += 1;
        // Tested after the step, so the first frame is read unconditionally and callers must pass
        // at least one frame.
        if (t >= n_frames || r.iters >= r.cap) {
            break;
        }
    }
    // The carried state has not consumed `last` yet: the next chunk reruns the predictor on it.
    return r;
}

// Members are destroyed in reverse order, so jg goes first, while the back end it borrows from pg
// still exists.
struct Graphs {
    PredictorGraph pg;
    JointGraph jg;
};

// The joint graph is built only once the predictor is ready, because it uses that back end. If the
// predictor failed, jg.ready keeps its default of false, and one test covers both failures.
bool build_graphs(const DecoderWeights & dw, int n_threads, Graphs & g) {
    setup_decoder_threadpool(g.pg, dw.predictor, decoder_threads(n_threads));
    if (g.pg.ready) {
        build_joint_graph(g.jg, dw.joint, g.pg.backend);
    }
    if (!g.pg.ready || !g.jg.ready) {
        log(MURMEX_LOG_ERROR, "parakeet decoder: ggml decode graph build failed");
        return false;
    }
    return true;
}

} // namespace

murmex_status decode_rnnt(const DecoderWeights & dw, const float * enc, int n_frames, int d_enc,
                          int n_threads, std::vector<DecodedToken> & out) {
    if (enc == nullptr || n_frames <= 0 || d_enc <= 0) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (d_enc != dw.joint.d_enc) {
        return log_fail(MURMEX_STATUS_INVALID_ARGUMENT,
                        "parakeet decoder (rnnt): enc d_model mismatch (got %d, expected %d)", d_enc,
                        dw.joint.d_enc);
    }
    Graphs g;
    if (!build_graphs(dw, n_threads, g)) {
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    const int64_t t0 = ggml_time_us();
    std::vector<float> proj;
    if (!project_encoder(dw.joint, g.pg.backend, enc, n_frames, d_enc, proj)) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "parakeet decoder: enc_proj graph failed");
    }
    const int64_t t_proj = ggml_time_us() - t0;
    LstmState cur;
    cur.init(static_cast<int>(dw.predictor.layers.size()), dw.predictor.hidden);
    int32_t last = -1;
    const LoopResult r = rnnt_loop(dw, g.pg, g.jg, proj, n_frames, cur, last, 0, true, out);
    if (r.status != MURMEX_STATUS_OK) {
        return r.status;
    }
    log(MURMEX_LOG_DEBUG,
        "decoder (rnnt): %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  "
        "conf=%.1f ms  "
        "total=%.1f ms",
        static_cast<int>(r.iters), static_cast<int>(out.size()), n_frames, t_proj / 1000.0, r.t_pred / 1000.0,
        r.t_joint / 1000.0, r.t_conf / 1000.0, (t_proj + r.t_pred + r.t_joint + r.t_conf) / 1000.0);
    // rnnt_loop leaves its status OK at the cap, so the overrun is detected here from the step
    // count, after the timings have been logged.
    if (r.iters >= r.cap) {
        return log_fail(
            MURMEX_STATUS_BACKEND_ERROR,
            "parakeet decoder (rnnt): hit iteration cap (%d) \xe2\x80\x94 pathological logits or loop bug",
            static_cast<int>(r.cap));
    }
    return MURMEX_STATUS_OK;
}

murmex_status decode_rnnt_stream(const DecoderWeights & dw, const float * enc, int n_frames, int d_enc,
                                 LstmState & state, int32_t & last_token, int32_t frame_offset, int n_threads,
                                 std::vector<DecodedToken> & out) {
    if (enc == nullptr || n_frames <= 0 || d_enc <= 0) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (dw.head_kind != head_rnnt) {
        return log_fail(
            MURMEX_STATUS_NOT_IMPLEMENTED,
            "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head is "
            "not RNN-T");
    }
    if (d_enc != dw.joint.d_enc) {
        return log_fail(MURMEX_STATUS_INVALID_ARGUMENT,
                        "parakeet decoder (rnnt-stream): enc d_model mismatch (got %d, expected %d)", d_enc,
                        dw.joint.d_enc);
    }
    Graphs g;
    if (!build_graphs(dw, n_threads, g)) {
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    const size_t n_layers = dw.predictor.layers.size();
    const size_t h = static_cast<size_t>(dw.predictor.hidden);
    // A default-constructed state has no layers and so fails this test, which is how a first chunk
    // starts fresh. The loop tests shaped first, so h[l] and c[l] are not indexed when the layer
    // counts differ.
    bool shaped = state.h.size() == n_layers && state.c.size() == n_layers;
    for (size_t l = 0; shaped && l < n_layers; ++l) {
        shaped = state.h[l].size() == h && state.c[l].size() == h;
    }
    if (!shaped) {
        state.init(static_cast<int>(n_layers), static_cast<int>(h));
        // The old token belongs to the state just discarded, so both restart together.
        last_token = -1;
    }
    std::vector<float> proj;
    if (!project_encoder(dw.joint, g.pg.backend, enc, n_frames, d_enc, proj)) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "parakeet decoder (rnnt-stream): enc_proj graph failed");
    }
    // Work on copies: an error midway leaves the caller's state and last_token as they are here,
    // although out may already have gained tokens from this chunk.
    LstmState cur = state;
    int32_t last = last_token;
    const LoopResult r = rnnt_loop(dw, g.pg, g.jg, proj, n_frames, cur, last, frame_offset, false, out);
    if (r.status != MURMEX_STATUS_OK) {
        return r.status;
    }
    if (r.iters >= r.cap) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "parakeet decoder (rnnt-stream): hit iteration cap (%d)",
                        static_cast<int>(r.cap));
    }
    state = std::move(cur);
    last_token = last;
    return MURMEX_STATUS_OK;
}

} // namespace murmex::parakeet
