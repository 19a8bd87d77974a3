// One utterance through features, encoder, first hypothesis, projector, one decoder pass and collapse.
#include "arch/granite_nar/granite_nar.h"

#include "blocks/shaw_attention.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"

#include <ggml-backend.h>

#include <algorithm>
#include <memory>
#include <numeric>

namespace murmex::granite_nar {
namespace {

// These sizes cover tensor descriptors and graph structure only, since the contexts are created
// without data storage. They come to 32, 16 and 128 MiB, and a graph with many more nodes would
// need a larger figure.
constexpr size_t encoder_context_bytes = 33554432;
constexpr size_t projector_context_bytes = 16777216;
constexpr size_t decoder_context_bytes = 134217728;
// One scheduler serves the encoder, projector and decoder graphs, so this size has to fit the
// largest of them.
constexpr int sched_graph_size = 32768;

using ContextPtr = std::unique_ptr<ggml_context, decltype(&ggml_free)>;

ContextPtr new_context(size_t bytes) {
    // The final true is no_alloc: tensors get no memory from the context, and the scheduler places
    // their data on the backends later.
    ggml_init_params params{bytes, nullptr, true};
    return ContextPtr(ggml_init(params), ggml_free);
}

void set_zeros(ggml_tensor * t) {
    // A null tensor is accepted because padding inputs are optional; the projector, for one,
    // creates pad_zero only when the last window is not full.
    if (t != nullptr) {
        const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(t)), 0.0f);
        ggml_backend_tensor_set(t, zeros.data(), 0, zeros.size() * sizeof(float));
    }
}

// Copies a whole tensor to host memory. The tensor must be F32, because the byte count is derived
// from the number of elements times the size of a float.
std::vector<float> read(const ggml_tensor * t) {
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    return out;
}

// Gives the graph its memory and must come before any input is set, as the tensors have no storage
// until then. The scheduler is created on demand and shared by all stages.
murmex_status allocate(GraniteNarSession & s, const GraniteNarModel & m, ggml_cgraph * graph,
                       const char * what) {
    if (const murmex_status st =
            ensure_scheduler(s, m.backends, sched_graph_size, "granite_nar run: sched_new failed");
        st != MURMEX_STATUS_OK) {
        return st;
    }
    // Resetting drops the previous graph's allocation, so results of an earlier stage must already
    // have been copied to the host. That is why each stage ends by reading its outputs into
    // vectors.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, graph)) {
        log(MURMEX_LOG_ERROR, "granite_nar run: %s graph allocation failed \xE2\x80\x94 out of memory.",
            what);
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    return MURMEX_STATUS_OK;
}

murmex_status compute(GraniteNarSession & s, ggml_cgraph * graph, const char * what) {
    // Applied before each compute, so the session's current thread count takes effect for every
    // stage.
    set_backend_threads(s.sched, s.n_threads);
    const ggml_status status = ggml_backend_sched_graph_compute(s.sched, graph);
    if (status != GGML_STATUS_SUCCESS) {
        log(MURMEX_LOG_ERROR, "granite_nar run: %s compute failed (%d)", what, static_cast<int>(status));
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    return MURMEX_STATUS_OK;
}

// Publishes the final text as a single segment ending at the audio's duration. Text and raw text
// are identical here; the parameter is copied into the first and then moved into the second, so
// that order matters.
void commit(GraniteNarSession & s, std::string text, int64_t duration_ms) {
    s.text = text;
    s.raw_text = std::move(text);
    s.returned_timestamp_kind = MURMEX_TIMESTAMPS_NONE;
    s.has_result = 1;
    SegmentResult segment;
    segment.text = s.text;
    segment.t1_ms = duration_ms;
    s.segments.push_back(std::move(segment));
}

// Encoder stage: captured layers, both CTC outputs and the per-frame importance.
murmex_status encode(GraniteNarSession & s, const GraniteNarModel & m, std::vector<float> & importance,
                     int32_t & vb) {
    const HParams & hp = m.hparams;
    // The encoder builds in the session's own compute context, whereas the projector and decoder
    // use local contexts that are freed on return.
    if (!renew_compute_context(s, encoder_context_bytes)) {
        log(MURMEX_LOG_ERROR,
            "granite_nar run: compute context allocation failed \xE2\x80\x94 out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const EncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, hp, s.frames);
    if (g.graph == nullptr || g.cat_out == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (const murmex_status st = allocate(s, m, g.graph, "encoder"); st != MURMEX_STATUS_OK) {
        return st;
    }
    // The byte count comes from the tensor, so s.features must hold at least as many values as
    // mel_in was built for.
    ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, ggml_nbytes(g.mel_in));
    const std::vector<int32_t> rows = granite_conformer::distance_rows(hp.context_size, hp.max_pos_emb);
    ggml_backend_tensor_set(g.pos_rows, rows.data(), 0, rows.size() * sizeof(int32_t));
    // The tensor covers all blocks, and a zero entry leaves attention unchanged.
    std::vector<float> masks(static_cast<size_t>(ggml_nelements(g.last_block_mask)), 0.0f);
    const std::vector<float> last = last_block_mask(hp.context_size, g.last_valid);
    // Only the tail is overwritten, which belongs to the last block: with 12 mask values in total
    // and 4 in last, indices 8 to 11 change. The earlier blocks keep their zeros.
    std::copy(last.begin(), last.end(), masks.end() - static_cast<std::ptrdiff_t>(last.size()));
    ggml_backend_tensor_set(g.last_block_mask, masks.data(), 0, masks.size() * sizeof(float));
    set_zeros(g.zero_pad);
    const int64_t start = ggml_time_us();
    if (const murmex_status st = compute(s, g.graph, "encoder"); st != MURMEX_STATUS_OK) {
        return st;
    }
    s.encode_us = ggml_time_us() - start;
    if (dump_enabled()) {
        for (ggml_tensor * k : g.kept) {
            dump_tensor(ggml_get_name(k), k, "encoder");
        }
        dump_tensor("enc.ctc_logits", g.ctc_logits, "encoder");
    }
    s.captured = read(g.cat_out);
    s.char_logits = g.ctc_logits != nullptr ? read(g.ctc_logits) : std::vector<float>{};
    // A vb of 0 tells run that there is no BPE output to form a hypothesis from.
    vb = g.bpe_logits != nullptr ? static_cast<int32_t>(g.bpe_logits->ne[0]) : 0;
    s.bpe_logits = g.bpe_logits != nullptr ? read(g.bpe_logits) : std::vector<float>{};
    importance.clear();
    if (g.blank_probs != nullptr) {
        importance = read(g.blank_probs);
        for (float & v : importance) {
            // Importance is the probability that a frame is not blank, so a blank probability of
            // 0.98 leaves a weight of 0.02 in the pooling.
            v = 1.0f - v;
        }
    }
    return MURMEX_STATUS_OK;
}

// Turns the captured encoder layers into audio embeddings for the decoder. It relies on encode
// having filled s.captured and s.frames for the same utterance, and leaves its result in
// s.audio_tokens and s.audio_embeds.
murmex_status project(GraniteNarSession & s, const GraniteNarModel & m) {
    const HParams & hp = m.hparams;
    ContextPtr ctx = new_context(projector_context_bytes);
    if (ctx == nullptr) {
        log(MURMEX_LOG_ERROR,
            "granite_nar run: projector compute context allocation failed \xE2\x80\x94 out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const ProjectorGraph g = build_projector_graph(ctx.get(), m.weights, hp, s.frames);
    if (g.graph == nullptr || g.out == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (const murmex_status st = allocate(s, m, g.graph, "projector"); st != MURMEX_STATUS_OK) {
        return st;
    }
    ggml_backend_tensor_set(g.enc_in, s.captured.data(), 0, ggml_nbytes(g.enc_in));
    set_zeros(g.pad_zero);
    if (const murmex_status st = compute(s, g.graph, "projector"); st != MURMEX_STATUS_OK) {
        return st;
    }
    if (dump_enabled()) {
        dump_tensor("proj.qformer.out", g.qformer_out, "projector");
        dump_tensor("proj.out", g.out, "projector");
    }
    // Tokens made only of padding are dropped.
    s.audio_tokens = hp.downsample_rate > 0 ? std::min(g.tokens, s.frames / hp.downsample_rate) : 0;
    s.audio_embeds.resize(static_cast<size_t>(s.audio_tokens) * static_cast<size_t>(hp.llm_dim));
    // Reads only the leading rows of the output, which works because the tokens are stored in time
    // order and the surplus ones come last.
    ggml_backend_tensor_get(g.out, s.audio_embeds.data(), 0, s.audio_embeds.size() * sizeof(float));
    return MURMEX_STATUS_OK;
}

// Runs the decoder once over the audio embeddings followed by all text slots. There is no
// token-by-token loop and nothing is carried over to a later call.
murmex_status decode(GraniteNarSession & s, const GraniteNarModel & m, const std::vector<int32_t> & slots,
                     std::vector<float> & logits) {
    const HParams & hp = m.hparams;
    ContextPtr ctx = new_context(decoder_context_bytes);
    if (ctx == nullptr) {
        log(MURMEX_LOG_ERROR,
            "granite_nar run: decoder compute context allocation failed \xE2\x80\x94 out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const int32_t n_text = static_cast<int32_t>(slots.size());
    const DecoderGraph g = build_decoder_graph(ctx.get(), m.weights, hp, s.audio_tokens, n_text);
    if (g.graph == nullptr || g.logits == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (const murmex_status st = allocate(s, m, g.graph, "decoder"); st != MURMEX_STATUS_OK) {
        return st;
    }
    ggml_backend_tensor_set(g.audio_in, s.audio_embeds.data(), 0, ggml_nbytes(g.audio_in));
    ggml_backend_tensor_set(g.text_ids, slots.data(), 0, slots.size() * sizeof(int32_t));
    // Positions count straight through audio and text: with 6 audio tokens and 9 slots they run
    // from 0 to 14, and the first slot is at 6.
    std::vector<int32_t> positions(static_cast<size_t>(s.audio_tokens + n_text));
    std::iota(positions.begin(), positions.end(), 0);
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    const int64_t start = ggml_time_us();
    if (const murmex_status st = compute(s, g.graph, "decoder"); st != MURMEX_STATUS_OK) {
        return st;
    }
    s.decode_us = ggml_time_us() - start;
    if (dump_enabled()) {
        dump_tensor("dec.flat_embeds", g.flat_embeds, "decoder");
        dump_tensor("dec.text_logits", g.logits, "decoder");
    }
    // Holds one row of vocab_size scores for each text slot, the layout collapse_output walks
    // through.
    logits = read(g.logits);
    return MURMEX_STATUS_OK;
}

} // namespace

murmex_status run(murmex_session * session, const float * samples, int n_samples, const murmex_run_params &) {
    // Comparing the ops pointer proves that the model belongs to this family, which the static
    // casts below depend on.
    if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr ||
        session->model->ops != &ops) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    dump_init();
    auto & s = *static_cast<GraniteNarSession *>(session);
    const auto & m = *static_cast<const GraniteNarModel *>(session->model);
    const HParams & hp = m.hparams;
    if (m.frontend == nullptr || m.backends.backends.empty()) {
        log(MURMEX_LOG_ERROR, "granite_nar run: model has no MelFrontend");
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Widened before multiplying, because n_samples * 1000 would overflow 32 bits after about 2.1
    // million samples. At 16000 Hz, 48000 samples give 3000 ms.
    const int64_t duration_ms = hp.sample_rate > 0 ? int64_t{n_samples} * 1000 / hp.sample_rate : 0;
    const int64_t mel_start = ggml_time_us();
    murmex_status status =
        compute_features(*m.frontend, samples, n_samples, s.n_threads, s.features, s.frames);
    if (status != MURMEX_STATUS_OK) {
        log(MURMEX_LOG_ERROR, "granite_nar run: mel/stack failed (%s)", murmex_status_string(status));
        return status;
    }
    s.mel_us = ggml_time_us() - mel_start;
    if (dump_enabled()) {
        const int64_t shape[2] = {s.frames, hp.input_dim};
        dump_host_f32("enc.mel.in", s.features.data(), s.features.size(), shape, 2, "encoder");
    }
    std::vector<float> importance;
    int32_t vb = 0;
    if ((status = encode(s, m, importance, vb)) != MURMEX_STATUS_OK) {
        return status;
    }
    std::vector<int32_t> hypothesis;
    // Pooling needs both the BPE logits and the blank probabilities; lacking either, the
    // hypothesis stays empty.
    if (vb >= 1 && !importance.empty()) {
        bpe_ctc_hypothesis(importance, s.bpe_logits.data(), vb, s.frames, hp.bpe_pool_window, hp.bpe_blank_id,
                           hypothesis);
    }
    // An empty hypothesis counts as silence: the run succeeds with empty text and skips the
    // projector and decoder.
    if (hypothesis.empty()) {
        commit(s, std::string(), duration_ms);
        return MURMEX_STATUS_OK;
    }
    if ((status = project(s, m)) != MURMEX_STATUS_OK) {
        return status;
    }
    // Reached when the frames do not fill even one group of downsample_rate.
    if (s.audio_tokens < 1) {
        log(MURMEX_LOG_ERROR, "granite_nar run: input too short (%d encoder frames give no audio token)", s.frames);
        return MURMEX_STATUS_INPUT_TOO_SHORT;
    }
    const std::vector<int32_t> slots = build_text_slots(hypothesis, hp.eos_id);
    const int32_t n_text = static_cast<int32_t>(slots.size());
    // The session may lower the model's limit but not raise it; zero, a negative value or one
    // above max_positions falls back to max_positions.
    const int32_t limit = s.n_ctx > 0 && s.n_ctx < hp.max_positions ? s.n_ctx : hp.max_positions;
    if (int64_t{limit} < int64_t{s.audio_tokens} + n_text) {
        log(MURMEX_LOG_ERROR,
            "granite_nar run: input too long \xE2\x80\x94 %d audio + %d text tokens exceed the %d-token "
            "context. Shorten "
            "audio or see murmex_capabilities.max_audio_ms.",
            s.audio_tokens, n_text, limit);
        return MURMEX_STATUS_INPUT_TOO_LONG;
    }
    // With a multiplier of 12 each value is scaled by 1/12 here and by 12 in the decoder. A
    // multiplier of zero or less skips the step, which also avoids dividing by zero.
    if (hp.embedding_multiplier > 0.0f) {
        // The decoder scales every position by the multiplier; the audio is to stay as projected.
        for (float & v : s.audio_embeds) {
            v *= 1.0f / hp.embedding_multiplier;
        }
    }
    std::vector<float> logits;
    if ((status = decode(s, m, slots, logits)) != MURMEX_STATUS_OK) {
        return status;
    }
    std::vector<int32_t> ids;
    // n_text must be the slot count that decode was given, since it sets how many logit rows are
    // read.
    collapse_output(logits.data(), hp.vocab_size, n_text, hp.eos_id, ids);
    commit(s, m.vocab.decode(ids.data(), static_cast<int32_t>(ids.size())), duration_ms);
    return MURMEX_STATUS_OK;
}

} // namespace murmex::granite_nar
