// Encoder and projector of one utterance, and the sizes both runs share.
#include "arch/granite/encode.h"

#include "arch/granite/graphs.h"
#include "arch/granite/log_fail.h"
#include "arch/granite/prompt.h"
#include "core/dump.h"
#include "core/threads.h"

#include <algorithm>
#include <cstdio>

namespace murmex::granite {
namespace {

// Takes one utterance's features through the encoder and then the projector, and works out the
// context, budget and cache sizes for the decoder. The two stages are separate graphs that share
// the session's compute context and scheduler, so the encoder's result crosses between them in
// host memory. Each stage keeps the same order: reset the context, build, reset the scheduler,
// allocate, upload, compute, read back. The sizing functions change no state.
constexpr size_t scheduler_nodes = 32768;
constexpr size_t encoder_mib = 32;
constexpr size_t projector_mib = 16;
constexpr const char * oom = " \xE2\x80\x94 out of memory.";

void dump_if(const ggml_tensor * t, const char * name, const char * stage) {
    if (t != nullptr) {
        dump_tensor(name, t, stage);
    }
}

// Adds to elapsed instead of overwriting it, so one EncodeTimes can total several utterances; a
// failed run adds nothing. The thread count is applied on every call, so a change in the session
// takes effect at the next graph.
murmex_status compute(GraniteSession & session, ggml_cgraph * graph, int64_t & elapsed, const char * label,
                      const char * what) {
    set_backend_threads(session.sched, session.n_threads);
    const int64_t start = ggml_time_us();
    if (const ggml_status cs = ggml_backend_sched_graph_compute(session.sched, graph);
        cs != GGML_STATUS_SUCCESS) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "%s: %s graph compute failed (%d)", label, what,
                        static_cast<int>(cs));
    }
    elapsed += ggml_time_us() - start;
    return MURMEX_STATUS_OK;
}

} // namespace

// Frees every tensor description of the previous graph, so pointers such as eg.output are dead
// after this call. The member is cleared before the new init, which keeps a freed pointer from
// surviving.
murmex_status reset_compute_ctx(GraniteSession & session, size_t mib) {
    if (session.compute_ctx != nullptr) {
        ggml_free(session.compute_ctx);
        session.compute_ctx = nullptr;
    }
    // The last field is no_alloc: the context holds only tensor and graph descriptions, and the
    // scheduler allocates the data. The shift converts MiB, so 32 gives 33554432 bytes.
    ggml_init_params params{mib << 20, nullptr, true};
    session.compute_ctx = ggml_init(params);
    return session.compute_ctx != nullptr ? MURMEX_STATUS_OK : MURMEX_STATUS_OUT_OF_MEMORY;
}

// Created on first use and then kept for the session. The cast is needed because ggml takes a
// non-const array of backends; the null argument selects each backend's default buffer type.
bool ensure_scheduler(GraniteSession & session, const GraniteModel & model) {
    if (session.sched == nullptr) {
        auto & list = const_cast<GraniteModel &>(model).backends.backends;
        session.sched = ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()),
                                               scheduler_nodes, false, true);
    }
    return session.sched != nullptr;
}

// Zero, negative or too large a setting falls back to the model's maximum: with a maximum of 4096,
// 2048 stays 2048, while 0 and 8192 both give 4096.
int32_t decoder_context(const GraniteSession & session, const GraniteModel & model) {
    const int32_t n_max = model.hparams.decoder.max_position_embeddings;
    return session.n_ctx > 0 && session.n_ctx < n_max ? session.n_ctx : n_max;
}

int64_t generation_budget(const GraniteModel & model, const murmex_run_params * params, int32_t n_audio) {
    if (n_audio < 1) {
        return 0;
    }
    int64_t budget = n_audio;
    const double m = model.ms_per_audio_token;
    if (m > 0.0) {
        // Twelve tokens per second of audio: 50 audio tokens of 100 ms are 5 s, so 60 tokens, or
        // 180 with word timestamps. The cap comes before the cast because converting an
        // out-of-range double to an integer is undefined.
        const double b = m * n_audio / 1000.0 * 12.0;
        budget = b > 0.0 ? static_cast<int64_t>(std::min(b, 2147483647.0)) : 0;
    }
    // Tripled in 64 bits; the run caps it to its context afterwards.
    return word_timestamps_requested(model, params) ? budget * 3 : budget;
}

SinglePlan plan_single(int32_t n_ctx, int64_t t, int64_t wanted) {
    SinglePlan plan;
    if (n_ctx < t + output_room) {
        return plan;
    }
    plan.fits = true;
    // With n_ctx 4096, t 500 and 60 wanted, the budget rises to 256, the need is 756 and the cache
    // becomes 768. The rounding comes after the context cap, so a context that is no multiple of
    // 256 can get a slightly larger cache: 1000 becomes 1024.
    plan.budget = std::min<int64_t>(std::max<int64_t>(wanted, output_room), n_ctx - t);
    const int64_t need = std::min<int64_t>(n_ctx, t + plan.budget);
    plan.cache_size = static_cast<int32_t>((need + 255) / 256 * 256);
    return plan;
}

int32_t batched_cache_size(int64_t need, int32_t cap) {
    int64_t size = 1024;
    // A need of 3000 goes 1024, 2048, 4096. The cap is applied last, so the result need not be a
    // power of two, and it is smaller than the need when the need exceeds the cap.
    while (size < need && size < cap) {
        size *= 2;
    }
    return static_cast<int32_t>(std::min<int64_t>(size, cap));
}

murmex_status encode_and_project(GraniteSession & session, const GraniteModel & model,
                                 const std::vector<float> & features, int32_t t, std::vector<float> & audio,
                                 int32_t & n_audio, EncodeTimes & times, const char * label) {
    // Cleared first and set again only at the very end, so any failed return leaves a count of 0.
    n_audio = 0;
    const HParams & hp = model.hparams;
    if (reset_compute_ctx(session, encoder_mib) != MURMEX_STATUS_OK) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "%s: compute context allocation failed%s", label, oom);
    }
    const EncoderGraph eg = build_encoder_graph(session.compute_ctx, model.tensors, hp, t);
    if (eg.graph == nullptr || eg.output == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (!ensure_scheduler(session, model)) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "%s: ggml_backend_sched_new failed", label);
    }
    // Drops the previous graph's assignments before the new one is allocated. The uploads have to
    // follow the allocation, since the inputs have no memory before it.
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, eg.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "%s: encoder graph allocation failed%s", label, oom);
    }
    upload_encoder_inputs(eg, hp, features);
    if (const murmex_status s = compute(session, eg.graph, times.encoder_us, label, "encoder");
        s != MURMEX_STATUS_OK) {
        return s;
    }
    if (dump_enabled()) {
        dump_if(eg.input_linear_out, "enc.input_linear.out", "encoder");
        dump_if(eg.block0_out, "enc.block.0.out", "encoder");
        char name[48];
        if (eg.block_mid_out != nullptr && eg.block_mid != 0) {
            std::snprintf(name, sizeof name, "enc.block.%d.out", eg.block_mid);
            dump_tensor(name, eg.block_mid_out, "encoder");
        }
        // Block 0 has been written above and the middle block may also be the last one, so both
        // cases are skipped to avoid a second dump under the same name.
        if (eg.block_last != 0 && eg.block_last != eg.block_mid) {
            std::snprintf(name, sizeof name, "enc.block.%d.out", eg.block_last);
            dump_tensor(name, eg.block_last_out, "encoder");
        }
        dump_tensor("enc.out", eg.output, "encoder");
    }
    // The copy has to happen here: the next context reset frees eg.output, and the next allocation
    // may reuse its buffer.
    std::vector<float> encoded(static_cast<size_t>(ggml_nelements(eg.output)));
    ggml_backend_tensor_get(eg.output, encoded.data(), 0, encoded.size() * sizeof(float));

    if (reset_compute_ctx(session, projector_mib) != MURMEX_STATUS_OK) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "%s: projector compute context allocation failed%s",
                        label, oom);
    }
    const ProjectorGraph pg = build_projector_graph(session.compute_ctx, model.tensors, hp, t);
    if (pg.graph == nullptr || pg.output == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, pg.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "%s: projector graph allocation failed%s", label, oom);
    }
    // The size comes from the projector's input, so the encoder must have produced at least that
    // many bytes.
    ggml_backend_tensor_set(pg.enc_in, encoded.data(), 0, ggml_nbytes(pg.enc_in));
    // Present only when the builder made a padding tensor. Allocated memory holds arbitrary
    // values, so the zeros must be written.
    if (pg.enc_pad != nullptr) {
        const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(pg.enc_pad)), 0.0f);
        ggml_backend_tensor_set(pg.enc_pad, zeros.data(), 0, zeros.size() * sizeof(float));
    }
    if (const murmex_status s = compute(session, pg.graph, times.projector_us, label, "projector");
        s != MURMEX_STATUS_OK) {
        return s;
    }
    if (dump_enabled()) {
        dump_tensor("proj.qformer.out", pg.qformer_out, "projector");
        dump_tensor("proj.out", pg.output, "projector");
    }
    audio.resize(static_cast<size_t>(ggml_nelements(pg.output)));
    ggml_backend_tensor_get(pg.output, audio.data(), 0, audio.size() * sizeof(float));
    n_audio = pg.n_audio;
    return MURMEX_STATUS_OK;
}

} // namespace murmex::granite
