// Greedy token-and-duration transducer decoding of one utterance.
#include "arch/parakeet/decoder.h"

#include "core/dump.h"
#include "core/log.h"

#include <cmath>
#include <string>

namespace murmex::parakeet {
namespace {

// Decodes one utterance greedily with a joint that scores a token and a duration together, so a
// single step can jump several frames. After building the graphs and projecting the encoder
// output, decode_tdt alternates predictor and joint steps. The chosen token decides whether the
// predictor state is committed; the duration, the blank and the symbol limits decide how far the
// frame index moves. The loop ends after the last frame, at the step cap or, in global-budget
// mode, when the shared budget is spent. When dumping is enabled, the first step's embedding, LSTM
// state and scores are written out for comparison.
void dump_first_step(const std::vector<float> & embed, const LstmState & state, const float * joint,
                     int n_out) {
    // Each layer is dumped with the first layer's width, so the layers must share one hidden size.
    const int64_t h = static_cast<int64_t>(state.h.empty() ? 0 : state.h[0].size());
    dump_host_f32("dec.embed.0", embed.data(), static_cast<size_t>(h), &h, 1, "decoder.embed");
    for (size_t l = 0; l < state.h.size(); ++l) {
        dump_host_f32(("dec.lstm." + std::to_string(l) + ".h.0").c_str(), state.h[l].data(),
                      static_cast<size_t>(h), &h, 1, "decoder.lstm");
        dump_host_f32(("dec.lstm." + std::to_string(l) + ".c.0").c_str(), state.c[l].data(),
                      static_cast<size_t>(h), &h, 1, "decoder.lstm");
    }
    const int64_t n = n_out;
    dump_host_f32("dec.joint.0", joint, static_cast<size_t>(n_out), &n, 1, "decoder.joint");
}

} // namespace

murmex_status decode_tdt(const DecoderWeights & dw, const float * enc, int n_frames, int d_enc, int n_threads,
                         std::vector<DecodedToken> & out) {
    if (enc == nullptr || n_frames <= 0 || d_enc <= 0) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const JointWeights & joint = dw.joint;
    if (d_enc != joint.d_enc) {
        return log_fail(MURMEX_STATUS_INVALID_ARGUMENT,
                        "parakeet decoder: enc d_model mismatch (got %d, expected %d)", d_enc, joint.d_enc);
    }
    PredictorGraph pg;
    setup_decoder_threadpool(pg, dw.predictor, decoder_threads(n_threads));
    // Declared after pg so that it is destroyed first, while the back end it borrows still exists.
    JointGraph jg;
    if (pg.ready) {
        build_joint_graph(jg, joint, pg.backend);
    }
    if (!pg.ready || !jg.ready) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "parakeet decoder: ggml decode graph build failed");
    }
    const int n_layers = static_cast<int>(dw.predictor.layers.size());
    LstmState cur, next;
    cur.init(n_layers, dw.predictor.hidden);
    next.init(n_layers, dw.predictor.hidden);

    const int64_t t0 = ggml_time_us();
    std::vector<float> proj;
    if (!project_encoder(joint, pg.backend, enc, n_frames, d_enc, proj)) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "parakeet decoder: enc_proj graph failed");
    }
    const int64_t t_proj = ggml_time_us() - t0;

    const int32_t v = dw.predictor.vocab;
    const int32_t blank = v - 1;
    const int32_t n_dur = static_cast<int32_t>(dw.durations.size());
    const int32_t n_sym = dw.max_symbols;
    const int64_t cap = 16LL * n_frames + 1024;
    // Tested only with global_budget: one pool for the whole utterance, so 10 symbols and 50
    // frames give 500 steps that may be spent on any frame. Otherwise sym counts against the limit
    // frame by frame.
    int64_t budget = static_cast<int64_t>(n_sym) * n_frames;
    const double ln_v = std::log(static_cast<double>(v));
    const bool dumping = dump_enabled();

    int64_t t_pred = 0, t_joint = 0, t_conf = 0;
    int t = 0;
    int32_t sym = 0;
    int64_t iter = 0;
    int32_t last = -1;
    bool run_pred = true;
    const float * g = nullptr;
    std::vector<float> scratch, logits;
    while (t < n_frames) {
        if (iter >= cap || (dw.global_budget && budget < 1)) {
            break;
        }
        int64_t ts = ggml_time_us();
        if (run_pred) {
            g = predictor_step(dw.predictor, pg, last, cur, next, scratch);
            if (g == nullptr) {
                return MURMEX_STATUS_BACKEND_ERROR;
            }
        }
        t_pred += ggml_time_us() - ts;
        ts = ggml_time_us();
        if (!joint_step(joint, jg, proj.data() + static_cast<size_t>(t) * static_cast<size_t>(joint.hidden),
                        g, logits)) {
            return MURMEX_STATUS_BACKEND_ERROR;
        }
        const int32_t k = v < 2 ? 0 : argmax_first(logits.data(), v);
        // Duration scores follow the v token scores: with v = 1025 and 5 durations they are logits
        // 1025 to 1029. The argmax gives an index, which the durations table turns into a number
        // of frames; an empty table gives 0.
        const int32_t j = n_dur < 2 ? 0 : argmax_first(logits.data() + v, n_dur);
        const int32_t dur = n_dur > 0 ? dw.durations[static_cast<size_t>(j)] : 0;
        if (iter == 0 && dumping) {
            dump_first_step(scratch, next, logits.data(), joint.n_out);
        }
        t_joint += ggml_time_us() - ts;
        if (k != blank) {
            ts = ggml_time_us();
            out.push_back({k, entropy_confidence(logits.data(), v, ln_v), t, dur});
            // Only a token commits next. A blank leaves cur, last and g as they are, which is why
            // the predictor is not rerun after one.
            cur.swap(next);
            last = k;
            t_conf += ggml_time_us() - ts;
        }
        run_pred = k != blank;
        if (dw.global_budget) {
            // A blank with zero duration still moves one frame, while a token with zero duration
            // stays for another step, bounded by the budget rather than by sym.
            t += dur > 0 ? dur : (k == blank ? 1 : 0);
            budget -= 1;
            iter += 1;
        } else if (dur > 0) {
            // The jump may pass the end: t = 98 plus 4 with 100 frames gives 102, and the loop
            // test then ends the decode.
            t += dur;
            sym = 0;
            // Reached only with no positive duration. The step that fills the limit moves on
            // whether it gave a token or a blank.
            iter += 1;
        } else if (n_sym >= 1 && sym + 1 >= n_sym) {
            t += 1;
            sym = 0;
            iter += 1;
        } else if (k == blank && n_sym >= 1) {
            // The same inputs would repeat until the per-frame limit: count those steps at once.
            if (iter + (n_sym - sym) < cap) {
                // With max_symbols = 10 and sym = 3, leaving the frame takes seven steps counting
                // this one: six raise sym to 9 and the seventh advances. Adding 7 keeps iter as if
                // each had run.
                iter += n_sym - sym;
                t += 1;
                sym = 0;
            } else {
                // Too close to the cap for the shortcut, so steps are counted singly and the loop
                // ends through the cap test, which leads to the error below.
                iter += 1;
                sym += 1;
            }
        } else if (k == blank) {
            // Without a per-frame limit a zero-duration blank would repeat identically to the cap.
            t += 1;
            sym = 0;
            iter += 1;
        } else {
            // A token without duration stays on this frame, and the next step scores the frame
            // again with the updated predictor.
            sym += 1;
            iter += 1;
        }
    }
    const int64_t total = t_proj + t_pred + t_joint + t_conf;
    // iter includes the blank steps counted at once, so per_iter can come out below the cost of a
    // step that really ran. The guard against 0 matters when the global budget starts below 1.
    log(MURMEX_LOG_DEBUG,
        "decoder: %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f ms "
        " "
        "total=%.1f ms  per_iter=%.0f us",
        static_cast<int>(iter), static_cast<int>(out.size()), n_frames, t_proj / 1000.0, t_pred / 1000.0,
        t_joint / 1000.0, t_conf / 1000.0, total / 1000.0,
        static_cast<double>(t_pred + t_joint) / static_cast<double>(iter > 0 ? iter : 1));
    // Under the global budget the cap is only the budget running out: what was decoded stands.
    if (iter >= cap && !dw.global_budget) {
        return log_fail(
            MURMEX_STATUS_BACKEND_ERROR,
            "parakeet decoder: hit iteration cap (%d) \xe2\x80\x94 pathological logits or loop bug",
            static_cast<int>(cap));
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::parakeet
