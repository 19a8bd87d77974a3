// What the single and the batched run share: context, budget and window sizes, the compute context and
// scheduler, and the result of one utterance.
#include "arch/qwen3_asr/log_fail.h"
#include "arch/qwen3_asr/model.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace murmex::qwen3_asr {
namespace {
// Sizes and set-up shared by both run paths, from context length to the finished record. The
// context bounds the generation budget, and the cache window grows by doubling up to its cap. The
// compute context is rebuilt on demand, while the scheduler is made once and kept in the session.
constexpr size_t scheduler_nodes = 16384;
}

int32_t run_context(int32_t session_n_ctx, int32_t max_positions) {
    return session_n_ctx > 0 && session_n_ctx < max_positions ? session_n_ctx : max_positions;
}

// Allows 12 tokens per second of audio: 125 audio tokens of 80 ms are 10 s, so 120. The reserve
// raises a small budget, then the room left after the prompt cuts it, so room wins over the
// reserve and a full context gives 0.
int32_t generation_budget(double ms_per_audio_token, int32_t n_audio, int32_t context,
                          int32_t prompt_tokens) {
    int64_t r = 0;
    if (n_audio >= 1) {
        if (ms_per_audio_token > 0.0) {
            const double tokens = ms_per_audio_token * n_audio / 1000.0 * 12.0;
            const double capped = std::min(tokens, static_cast<double>(std::numeric_limits<int32_t>::max()));
            r = capped > 0.0 ? static_cast<int64_t>(capped) : 0;
        } else {
            r = n_audio;
        }
    }
    const int64_t room = int64_t{context} - prompt_tokens;
    return static_cast<int32_t>(
        std::max<int64_t>(std::min<int64_t>(std::max<int64_t>(r, reserved_output_tokens), room), 0));
}

// Doubling keeps the number of distinct window sizes small: a need of 1500 gives 2048, or the cap
// if that is lower.
int32_t kv_window(int64_t need, int32_t cap) {
    int64_t w = 1024;
    while (w < need && w < cap) {
        w *= 2;
    }
    return static_cast<int32_t>(std::min<int64_t>(w, cap));
}

murmex_status reset_compute_ctx(QwenAsrSession & session, size_t mib) {
    if (session.compute_ctx != nullptr) {
        ggml_free(session.compute_ctx);
        session.compute_ctx = nullptr;
    }
    // The last field is no_alloc, so the context holds only tensor and graph descriptions; those
    // from the previous context die with it.
    ggml_init_params params{mib * 1024 * 1024, nullptr, true};
    session.compute_ctx = ggml_init(params);
    return session.compute_ctx != nullptr ? MURMEX_STATUS_OK : MURMEX_STATUS_OUT_OF_MEMORY;
}

murmex_status ensure_scheduler(QwenAsrSession & session, const QwenAsrModel & model, const char * label) {
    if (session.sched != nullptr) {
        return MURMEX_STATUS_OK;
    }
    auto & list = const_cast<QwenAsrModel &>(model).backends.backends;
    session.sched = ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()),
                                           scheduler_nodes, false, true);
    if (session.sched == nullptr) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "%s: ggml_backend_sched_new failed", label);
    }
    return MURMEX_STATUS_OK;
}

void finalize_utterance(UtteranceResult & record, const QwenAsrModel & model,
                        const std::vector<int32_t> & tokens, const std::vector<int32_t> * hint,
                        int64_t n_samples) {
    const Transcript t =
        extract_transcript(model.vocab, tokens, model.eos_id, hint != nullptr && !hint->empty());
    record.raw_text = t.raw;
    record.text = t.text;
    record.language = t.language;
    record.returned_timestamp_kind = MURMEX_TIMESTAMPS_NONE;
    record.has_result = 1;
    SegmentResult segment;
    segment.text = t.text;
    segment.t0_ms = 0;
    const int32_t rate = model.hparams.sample_rate;
    // Multiplying before dividing keeps the milliseconds: 24000 samples at 16000 Hz give 1500.
    segment.t1_ms = rate > 0 ? n_samples * 1000 / rate : 0;
    record.segments.assign(1, segment);
    record.tokens.clear();
    record.words.clear();
}

} // namespace murmex::qwen3_asr
