/*
 * Runs the audio half of the model for one utterance and turns generated tokens into text. The
 * encoder graph is built, allocated, fed and computed first; its output is read back into the
 * session and uploaded again as the adaptor's input. Both graphs take turns in the session's one
 * compute context and one scheduler, so replacing the context ends the life of the earlier graph's
 * tensors. Results and stage dumps are therefore taken before the next reset. The scheduler is
 * created on first use and kept for later runs.
 */
#include "arch/funasr_nano/run_common.h"

#include "arch/funasr_nano/audio_graphs.h"
#include "blocks/sanm.h"
#include "core/dump.h"
#include "core/node_profile.h"
#include "core/threads.h"

namespace murmex::funasr_nano {
namespace {

// The scheduler is created once and sizes its tables from this number, so it has to cover the
// largest graph the session will ever schedule, not just the encoder's.
constexpr size_t scheduler_nodes = 16384;
// Room for tensor and graph descriptors only, so it has to follow the number of nodes in a graph
// and not the size of the audio data.
constexpr size_t encoder_context_mib = 32;
constexpr size_t adaptor_context_mib = 8;

// Reads tensor data, so it belongs after a successful compute and before the scheduler or the
// context is reset for the next graph.
void dump_stages(const Stages & stages) {
    if (!dump_enabled()) {
        return;
    }
    for (const auto & [tensor, stage] : stages) {
        dump_tensor(ggml_get_name(tensor), tensor, stage.c_str());
    }
}

} // namespace

murmex_status reset_compute_ctx(FunAsrNanoSession & session, size_t mib) {
    // Freeing the context invalidates each graph and tensor pointer built in it; callers must have
    // copied out what they still need.
    if (session.compute_ctx != nullptr) {
        ggml_free(session.compute_ctx);
        session.compute_ctx = nullptr;
    }
    // A null buffer lets ggml allocate and own the memory. The final true is no_alloc: tensors get
    // no data here, and the scheduler assigns their buffers later. For 32 MiB the size is 33554432
    // bytes.
    ggml_init_params params{mib * 1024 * 1024, nullptr, true};
    session.compute_ctx = ggml_init(params);
    return session.compute_ctx != nullptr ? MURMEX_STATUS_OK : MURMEX_STATUS_OUT_OF_MEMORY;
}

murmex_status ensure_scheduler(FunAsrNanoSession & session, const FunAsrNanoModel & model,
                               const char * label) {
    if (session.sched != nullptr) {
        return MURMEX_STATUS_OK;
    }
    // ggml takes a pointer to non-const backend handles, hence the cast. The order of the list
    // matters, because the scheduler prefers backends with a lower index.
    auto & list = const_cast<FunAsrNanoModel &>(model).selection.backends;
    session.sched = ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()),
                                           scheduler_nodes, false, true);
    if (session.sched == nullptr) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "%s: ggml_backend_sched_new failed", label);
    }
    return MURMEX_STATUS_OK;
}

murmex_status encode_audio(FunAsrNanoSession & s, const FunAsrNanoModel & m,
                           const std::vector<float> & features, int32_t n_frames, std::vector<float> & audio,
                           bool quiet, int64_t & encode_us) {
    const HParams & hp = m.hparams;
    // Keeps the status the same in both modes; `quiet` decides only whether the message is logged.
    const auto fail = [quiet](murmex_status status, const char * message) {
        return quiet || message == nullptr ? status : log_fail(status, "%s", message);
    };
    if (reset_compute_ctx(s, encoder_context_mib) != MURMEX_STATUS_OK) {
        return fail(MURMEX_STATUS_OUT_OF_MEMORY, "funasr_nano run: ggml_init for compute_ctx failed");
    }
    const EncoderGraph eg = build_encoder_graph(s.compute_ctx, m.weights, hp, n_frames);
    if (eg.graph == nullptr || eg.output == nullptr) {
        // The builder reports its own refusal, for example of zero frames, so only the status is
        // passed on.
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (quiet) {
        if (s.sched == nullptr && ensure_scheduler(s, m, "funasr_nano run_batch") != MURMEX_STATUS_OK) {
            return MURMEX_STATUS_BACKEND_ERROR;
        }
    } else if (const murmex_status st = ensure_scheduler(s, m, "funasr_nano run"); st != MURMEX_STATUS_OK) {
        return st;
    }
    // Drops the assignments of the previously scheduled graph; allocating a new graph without this
    // trips an assert in ggml.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, eg.graph)) {
        return fail(MURMEX_STATUS_OUT_OF_MEMORY,
                    "funasr_nano run: encoder graph allocation failed \xE2\x80\x94 out of memory.");
    }
    // Inputs can be written only now that allocation has given them memory. The byte count comes
    // from the tensor, so `features` must hold at least that many floats.
    ggml_backend_tensor_set(eg.features, features.data(), 0, ggml_nbytes(eg.features));
    // The table depends on the utterance's length and is rebuilt on each call; the session's
    // vector lets its capacity be reused.
    s.positions.assign(static_cast<size_t>(hp.enc_d_input) * static_cast<size_t>(n_frames), 0.0f);
    sanm::sinusoidal_positions(s.positions.data(), hp.enc_d_input, n_frames);
    ggml_backend_tensor_set(eg.positions, s.positions.data(), 0, ggml_nbytes(eg.positions));
    set_backend_threads(s.sched, s.n_threads);
    int64_t start = ggml_time_us();
    if (const ggml_status cs = compute_graph(s.sched, eg.graph, "funasr_nano.encoder");
        cs != GGML_STATUS_SUCCESS) {
        return quiet ? MURMEX_STATUS_BACKEND_ERROR
                     : log_fail(MURMEX_STATUS_BACKEND_ERROR,
                                "funasr_nano run: encoder graph compute failed (%d)", static_cast<int>(cs));
    }
    // Counts compute alone: building, allocation, uploads and read-back stay outside, and the
    // caller's running total is added to, not replaced.
    encode_us += ggml_time_us() - start;
    dump_stages(eg.stages);
    // The copy in host memory is what survives the context and scheduler resets below; the adaptor
    // reads it from there.
    s.encoder_out.resize(static_cast<size_t>(hp.enc_d_model) * static_cast<size_t>(n_frames));
    ggml_backend_tensor_get(eg.output, s.encoder_out.data(), 0, s.encoder_out.size() * sizeof(float));

    if (reset_compute_ctx(s, adaptor_context_mib) != MURMEX_STATUS_OK) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const AdaptorGraph ag = build_adaptor_graph(s.compute_ctx, m.weights, hp, n_frames);
    if (ag.graph == nullptr || ag.output == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, ag.graph)) {
        return fail(MURMEX_STATUS_OUT_OF_MEMORY,
                    "funasr_nano run: adaptor graph allocation failed \xE2\x80\x94 out of memory.");
    }
    ggml_backend_tensor_set(ag.input, s.encoder_out.data(), 0, ggml_nbytes(ag.input));
    set_backend_threads(s.sched, s.n_threads);
    start = ggml_time_us();
    if (const ggml_status cs = compute_graph(s.sched, ag.graph, "funasr_nano.adaptor");
        cs != GGML_STATUS_SUCCESS) {
        return quiet ? MURMEX_STATUS_BACKEND_ERROR
                     : log_fail(MURMEX_STATUS_BACKEND_ERROR,
                                "funasr_nano run: adaptor graph compute failed (%d)", static_cast<int>(cs));
    }
    encode_us += ggml_time_us() - start;
    dump_stages(ag.stages);
    // One row per feature frame, whatever number of audio tokens the prompt uses: 9 frames give 9
    // rows even where audio_token_count at the low rate is 2.
    audio.resize(static_cast<size_t>(hp.ad_llm_dim) * static_cast<size_t>(n_frames));
    ggml_backend_tensor_get(ag.output, audio.data(), 0, audio.size() * sizeof(float));
    return MURMEX_STATUS_OK;
}

// `tokens` is taken by value, so dropping the end id leaves the caller's list alone. With ids 5,
// 9, eos the decoder gets 5, 9; an eos anywhere but at the end is passed through.
std::string transcript_text(const FunAsrNanoModel & model, std::vector<int32_t> tokens) {
    if (!tokens.empty() && tokens.back() == model.hparams.eos_id) {
        tokens.pop_back();
    }
    return model.vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
}

} // namespace murmex::funasr_nano
