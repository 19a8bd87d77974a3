/*
 * Runs the encoder graph once for a batch and leaves the log-probabilities in the session. encode
 * rebuilds the graph in a fresh context on each call, but creates the backend scheduler once and
 * keeps it in the session. The order is fixed: build, allocate, upload inputs, compute, read back,
 * because the tensors have no memory before allocation. The session's contexts and buffers are
 * reused, so one session can't serve two calls at once.
 */
#include "arch/sensevoice/encode.h"

#include "arch/sensevoice/graph.h"
#include "core/batch_features.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/node_profile.h"
#include "core/threads.h"

#include <cstring>

namespace murmex::sensevoice {
namespace {

constexpr size_t compute_bytes = 8388608;
// Equal to the node limit that build_encoder_graph gives its graph; raise the two together, or a
// larger graph won't fit the scheduler.
constexpr int scheduler_graph_size = 8192;
// Rows of the embedding table looked up for the second and third prefix frames, the same for any
// language or parameters.
constexpr int32_t event_row = 1;
constexpr int32_t emotion_row = 2;

bool reset_compute_context(SenseVoiceSession & session) {
    if (session.compute_ctx != nullptr) {
        ggml_free(session.compute_ctx);
        session.compute_ctx = nullptr;
    }
    // The last argument turns data allocation off: the context holds only tensor and graph
    // descriptions, and the scheduler supplies the memory for the values.
    ggml_init_params params{compute_bytes, nullptr, true};
    session.compute_ctx = ggml_init(params);
    return session.compute_ctx != nullptr;
}

} // namespace

// Maps a language code to its row in the prefix embedding. Null, "auto", an empty string and
// unknown codes all end at lang_auto, and the match is case-sensitive, so "EN" is treated as
// automatic too.
int32_t language_index(const HParams & hp, const char * language) {
    if (language == nullptr) {
        return hp.lang_auto;
    }
    const struct {
        const char * code;
        int32_t row;
    } rows[] = {{"zh", hp.lang_zh}, {"en", hp.lang_en}, {"yue", hp.lang_yue},
                {"ja", hp.lang_ja}, {"ko", hp.lang_ko}, {"nospeech", hp.lang_nospeech}};
    for (const auto & r : rows) {
        if (std::strcmp(language, r.code) == 0) {
            return r.row;
        }
    }
    return hp.lang_auto;
}

// The session's model must be a SenseVoiceModel, since the cast isn't checked here. On an error
// return session.log_probs still holds whatever an earlier call left in it.
murmex_status encode(SenseVoiceSession & session, const float * features, int n_frames, int n_batch,
                     const std::vector<int> & lengths, const murmex_run_params * params, const char * who) {
    const auto & model = *static_cast<const SenseVoiceModel *>(session.model);
    const HParams & hp = model.hparams;
    const bool padded = !lengths.empty();
    if (!reset_compute_context(session)) {
        log(MURMEX_LOG_ERROR, "sensevoice run: compute context allocation failed — out of memory. Split long "
                              "audio into shorter "
                              "segments (see murmex_capabilities.max_audio_ms).");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const EncoderGraph g =
        build_encoder_graph(session.compute_ctx, model.weights, hp, n_frames, n_batch, padded);
    if (g.output == nullptr || g.graph == nullptr || g.features == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (session.sched == nullptr) {
        // Copied because the model is const here while ggml takes a pointer to mutable backend
        // handles.
        auto backends = model.selection.backends;
        session.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()),
                                               scheduler_graph_size, false, true);
        if (session.sched == nullptr) {
            log(MURMEX_LOG_ERROR, "sensevoice run: ggml_backend_sched_new failed");
            return MURMEX_STATUS_BACKEND_ERROR;
        }
    }
    // Drops the assignments made for the previous graph, whose tensors went away with the old
    // compute context.
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        log(MURMEX_LOG_ERROR,
            "sensevoice run: encoder graph allocation failed — out of memory. Split long audio "
            "into shorter segments (see murmex_capabilities.max_audio_ms).");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const int64_t din = hp.d_input;
    ggml_backend_tensor_set(g.features, features, 0, sizeof(float) * din * n_frames * n_batch);
    const int32_t lid = language_index(hp, params != nullptr ? params->language : nullptr);
    const int32_t event_emo[2] = {event_row, emotion_row};
    const int32_t textnorm = params != nullptr && params->itn == 1 ? hp.woitn : hp.withitn;
    ggml_backend_tensor_set(g.lid_idx, &lid, 0, sizeof lid);
    ggml_backend_tensor_set(g.event_emo_idx, event_emo, 0, sizeof event_emo);
    ggml_backend_tensor_set(g.textnorm_idx, &textnorm, 0, sizeof textnorm);
    // The four extra frames are the prefix: one for language, two for event and emotion, one for
    // text normalisation.
    const int frames = n_frames + 4;
    session.positions.resize(static_cast<size_t>(din) * frames);
    sanm::sinusoidal_positions(session.positions.data(), static_cast<int>(din), frames);
    ggml_backend_tensor_set(g.positions, session.positions.data(), 0,
                            session.positions.size() * sizeof(float));
    // Both masks are created together, so testing one is enough. The lengths must already include
    // the four prefix frames, because the masks span them.
    if (g.attn_mask != nullptr) {
        upload_key_padding_mask(g.attn_mask, lengths, frames, n_batch);
        upload_valid_mask(g.conv_mask, lengths, frames, n_batch);
    }
    dump_tensor("frontend.in", g.features, "frontend.in");
    set_backend_threads(session.sched, session.n_threads);
    const int64_t start = ggml_time_us();
    const ggml_status status = compute_graph(session.sched, g.graph, "sensevoice.encoder");
    session.encode_us = ggml_time_us() - start;
    if (status != GGML_STATUS_SUCCESS) {
        log(MURMEX_LOG_ERROR, "%s: graph compute failed (%d)", who, static_cast<int>(status));
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    for (const auto & [tensor, stage] : g.stages) {
        dump_tensor(ggml_get_name(tensor), tensor, stage.c_str());
    }
    // For 10 feature frames, 2 utterances and 100 tokens this is 100 x 14 x 2 = 2800 floats.
    session.log_probs.resize(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, session.log_probs.data(), 0, ggml_nbytes(g.output));
    return MURMEX_STATUS_OK;
}

} // namespace murmex::sensevoice
