// What the single and the batch run share: generation limits, the prompt, the compute context and
// scheduler, one utterance through the encoder, and the transcript.
#include "arch/canary_qwen/graphs.h"
#include "arch/canary_qwen/log_fail.h"
#include "arch/canary_qwen/model.h"

#include "blocks/conformer.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"

#include <algorithm>
#include <limits>

namespace murmex::canary_qwen {
namespace {

// Sizes a generation run, lays out its prompt ids and takes one utterance's mel features through
// the encoder to host memory. The limits are a chain of pure functions: the context cap bounds the
// token budget, and prompt plus budget decide the cache positions. The encoder part works on state
// kept in the session: compute_ctx holds the current graph's tensor descriptions and sched its
// memory, so a context reset invalidates the graph built before it. encode_features goes through
// context, graph, scheduler, allocation, inputs, compute and readback in that order.
constexpr size_t scheduler_nodes = 16384;
constexpr size_t encoder_context_mib = 32;

void dump_if(const ggml_tensor * t, const char * name, const char * stage) {
    if (t != nullptr) {
        dump_tensor(name, t, stage);
    }
}

// Block names count from 0: with 4 layers the middle is block 2 and the last block 3, while with 2
// layers both are block 1. Outputs the graph builder left null are skipped.
void dump_encoder(const EncoderGraph & g, const HParams & hp) {
    if (!dump_enabled()) {
        return;
    }
    dump_if(g.pre_encode_out, "enc.pre_encode.out", "encoder.pre_encode");
    dump_if(g.block0_out, "enc.block.0.out", "encoder.block0");
    char name[48];
    std::snprintf(name, sizeof name, "enc.block.%d.out", hp.enc_n_layers / 2);
    dump_if(g.block_mid_out, name, "encoder.block_mid");
    std::snprintf(name, sizeof name, "enc.block.%d.out", hp.enc_n_layers - 1);
    dump_if(g.block_last_out, name, "encoder.block_last");
    dump_if(g.final_out, "enc.final", "encoder.final");
    dump_if(g.output, "perception.proj.out", "perception.proj.out");
}

} // namespace

// A session value of 0 or less means no limit of its own. With 2048 model positions, 512 gives
// 512, and 0 or 4096 gives 2048.
int32_t context_cap(int32_t session_n_ctx, int32_t max_positions) {
    return session_n_ctx > 0 && session_n_ctx < max_positions ? session_n_ctx : max_positions;
}

// Allows twelve tokens per second of audio when the duration of a position is known, otherwise one
// token per audio position. At 80 ms, 100 positions are 8 s and give 96 tokens before the floor
// and the remaining room are applied.
int32_t generation_budget(double ms_per_audio_position, int64_t t_audio, int64_t cap, int64_t t_prompt) {
    int64_t r = 0;
    if (ms_per_audio_position > 0.0) {
        const double product = ms_per_audio_position * static_cast<double>(t_audio) / 1000.0 * 12.0;
        // Clamped while still a double, because converting a double beyond the integer's range is
        // undefined.
        const double clamped = std::min(product, static_cast<double>(std::numeric_limits<int32_t>::max()));
        r = clamped > 0.0 ? static_cast<int64_t>(clamped) : 0;
    } else {
        r = std::max<int64_t>(t_audio, 0);
    }
    // The floor comes first and the room left in the context second, so the room wins. A prompt
    // longer than the cap makes this negative, which the return turns into 0.
    r = std::min<int64_t>(std::max<int64_t>(r, min_output_tokens), cap - t_prompt);
    return static_cast<int32_t>(std::max<int64_t>(r, 0));
}

// Doubles from 1024 until the need is covered, then cuts to the cap: a need of 1200 gives 2048, or
// 1500 under a cap of 1500. A need above the cap gets just the cap.
int32_t kv_positions(int64_t need, int64_t cap) {
    int64_t n = 1024;
    while (n < need && n < cap) {
        n *= 2;
    }
    return static_cast<int32_t>(std::max<int64_t>(std::min(n, cap), 0));
}

// t_prompt has to count the audio positions too, since it is all that is subtracted from the cap.
// Each value feeds the next, so the order is fixed.
RunLimits run_limits(const CanaryQwenModel & model, int32_t session_n_ctx, int64_t t_prompt, int64_t t_audio) {
    RunLimits l;
    l.cap = context_cap(session_n_ctx, model.hparams.max_position_embeddings);
    l.budget = generation_budget(model.limits.ms_per_audio_position, t_audio, l.cap, t_prompt);
    l.n_kv = kv_positions(t_prompt + l.budget, l.cap);
    return l;
}

// Puts one locator id per audio position between prefix and suffix, which keeps a place for each
// encoder row: 4 prefix ids, 10 positions and 6 suffix ids make 20. A negative count adds none.
std::vector<int32_t> build_prompt(const CanaryQwenModel & model, int32_t t_audio) {
    std::vector<int32_t> prompt = model.prompt_prefix;
    prompt.insert(prompt.end(), static_cast<size_t>(std::max(t_audio, 0)), model.hparams.audio_locator_id);
    prompt.insert(prompt.end(), model.prompt_suffix.begin(), model.prompt_suffix.end());
    return prompt;
}

// The context is created with no_alloc, so it holds tensor and graph descriptions but no tensor
// data. Pointers into the previous context dangle after this call. The field is null after a
// failed init, so a later call does not free twice.
murmex_status reset_compute_context(CanaryQwenSession & session, size_t mib) {
    if (session.compute_ctx != nullptr) {
        ggml_free(session.compute_ctx);
        session.compute_ctx = nullptr;
    }
    ggml_init_params params{mib * 1024 * 1024, nullptr, true};
    session.compute_ctx = ggml_init(params);
    return session.compute_ctx != nullptr ? MURMEX_STATUS_OK : MURMEX_STATUS_OUT_OF_MEMORY;
}

// Creates the scheduler on first use and keeps it for later graphs. ggml takes a non-const array
// of backends, hence the cast; the order of the list is the order of preference.
murmex_status ensure_scheduler(CanaryQwenSession & session, const CanaryQwenModel & model, const char * label) {
    if (session.sched != nullptr) {
        return MURMEX_STATUS_OK;
    }
    auto & list = const_cast<CanaryQwenModel &>(model).backends.backends;
    session.sched =
        ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), scheduler_nodes, false, true);
    if (session.sched == nullptr) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "%s: ggml_backend_sched_new failed", label);
    }
    return MURMEX_STATUS_OK;
}

// On success out holds t_audio rows of the output width, one after another. On failure t_audio is
// 0 and out is left as it was. encode_us is added to, so the caller must initialise it. mel must
// hold num_mels * n_frames floats.
murmex_status encode_features(CanaryQwenSession & s, const CanaryQwenModel & m, const std::vector<float> & mel,
                              int n_frames, std::vector<float> & out, int32_t & t_audio, int64_t & encode_us,
                              bool log_errors) {
    t_audio = 0;
    const auto fail = [log_errors](murmex_status status, const char * message) {
        if (log_errors) {
            log(MURMEX_LOG_ERROR, "%s", message);
        }
        return status;
    };
    if (reset_compute_context(s, encoder_context_mib) != MURMEX_STATUS_OK) {
        return fail(MURMEX_STATUS_OUT_OF_MEMORY, "canary_qwen run: ggml_init failed (encoder)");
    }
    const HParams & hp = m.hparams;
    const EncoderGraph g = build_encoder_graph(s.compute_ctx, m.tensors, hp, n_frames, conformer::flash_kv_auto,
                                               s.encoder_flash, m.backend_name.c_str());
    if (g.graph == nullptr || g.output == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (s.sched == nullptr) {
        if (const murmex_status st = ensure_scheduler(s, m, "canary_qwen run"); st != MURMEX_STATUS_OK) {
            return st;
        }
    }
    // Drops the allocation of whichever graph used the scheduler before; the new graph cannot be
    // allocated on top of it.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        return fail(MURMEX_STATUS_OUT_OF_MEMORY,
                    "canary_qwen run: encoder graph allocation failed \xE2\x80\x94 out of memory.");
    }
    // Inputs can be written only now, as the tensors have no memory before the allocation.
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
    if (dump_enabled()) {
        const int64_t shape[2] = {hp.num_mels, n_frames};
        dump_host_f32("enc.mel.in", mel.data(), static_cast<size_t>(hp.num_mels) * static_cast<size_t>(n_frames),
                      shape, 2, "frontend.mel.norm");
    }
    if (g.pos_emb_in != nullptr) {
        // The table has 2T - 1 rows for T encoder frames, so 5 rows lead back to 3 frames.
        build_rel_pos_table(s.pos_table, s.inv_freq, hp.enc_d_model, (g.pos_emb_in->ne[1] + 1) / 2);
        ggml_backend_tensor_set(g.pos_emb_in, s.pos_table.data(), 0, ggml_nbytes(g.pos_emb_in));
        dump_tensor("enc.pos_emb", g.pos_emb_in, "encoder.pos_emb");
    }
    set_backend_threads(s.sched, s.n_threads);
    const int64_t start = ggml_time_us();
    if (const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph); cs != GGML_STATUS_SUCCESS) {
        if (log_errors) {
            log(MURMEX_LOG_ERROR, "canary_qwen run: encoder compute failed (%d)", static_cast<int>(cs));
        }
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    // Times the compute call alone, without graph building, allocation or the upload of inputs.
    encode_us += ggml_time_us() - start;
    dump_encoder(g, hp);
    t_audio = static_cast<int32_t>(g.output->ne[1]);
    out.resize(static_cast<size_t>(g.output->ne[0]) * static_cast<size_t>(t_audio));
    ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
    return MURMEX_STATUS_OK;
}

// Takes the tokens by value because it shortens them. One trailing end id is removed; an end id
// elsewhere stays in the decoded list.
std::string transcript(const CanaryQwenModel & model, std::vector<int32_t> tokens) {
    if (!tokens.empty() && tokens.back() == model.hparams.end_id) {
        tokens.pop_back();
    }
    return model.vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
}

} // namespace murmex::canary_qwen
