// The audio stage of a run: the utterance padded to whole windows, its log-mel features, and every window
// through the encoder and projector into the session's audio embeddings; and what the runs share.
#include "arch/voxtral/log_fail.h"
#include "arch/voxtral/model.h"

#include "core/dump.h"
#include "core/log.h"
#include "core/session.h"
#include "core/threads.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace murmex::voxtral {
namespace {

// The size reset_compute_context gives the context before each window's graph is built.
constexpr size_t encoder_context_bytes = size_t{32} << 20;
// The scheduler is created once per session and keeps this capacity, so it has to cover the
// largest graph it is ever given; the encoder graph alone may hold up to 8192 nodes.
constexpr size_t scheduler_nodes = 16384;
// The three escaped bytes are the UTF-8 em dash. The space after them also ends the last hex
// escape, which would otherwise take in a following hex digit.
constexpr const char * out_of_memory = " \xE2\x80\x94 out of memory.";

// Reads results, so it has to run after the compute and before the next window resets the
// scheduler. The names match those build_encoder_graph gives the tensors, with blocks counted from
// 0.
void dump_window(const EncoderGraph & g) {
    char name[64];
    for (size_t i = 0; i < g.block_outs.size(); ++i) {
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        dump_tensor(name, g.block_outs[i], "enc.block");
    }
    dump_tensor("enc.out", g.enc_out, "enc");
    dump_tensor("proj.out", g.proj_out, "proj");
}

} // namespace

// A session without a callback never aborts here. A nonzero return from the callback also sets
// session.aborted, which this function does not clear again.
bool abort_requested(murmex_session & session) {
    if (session.abort_callback != nullptr && session.abort_callback(session.abort_user_data) != 0) {
        session.aborted = 1;
        return true;
    }
    return false;
}

bool reset_compute_context(VoxtralSession & session, size_t bytes) {
    return renew_compute_context(session.compute_ctx, bytes);
}

// Creates the scheduler on the first call and reuses it afterwards. A null label only silences the
// log; the status is the same.
murmex_status ensure_scheduler(VoxtralSession & session, const VoxtralModel & model, const char * label) {
    if (session.sched != nullptr) {
        return MURMEX_STATUS_OK;
    }
    // ggml takes a non-const array of backends, hence the cast. The scheduler does not own the
    // backends, so they must outlive it.
    auto & list = const_cast<VoxtralModel &>(model).backends.backends;
    // The order of the list is the scheduler's priority, and ggml expects the CPU backend last.
    // The null argument selects each backend's default buffer type; the flags turn parallel
    // pipelines off and operator offload on.
    session.sched = ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()),
                                           scheduler_nodes, false, true);
    if (session.sched == nullptr) {
        if (label != nullptr) {
            return log_fail(MURMEX_STATUS_BACKEND_ERROR, "%s: ggml_backend_sched_new failed", label);
        }
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    return MURMEX_STATUS_OK;
}

// The session may only lower the model's limit. With a limit of 4096, an n_ctx of 0 gives 4096,
// 2048 gives 2048 and 8192 gives 4096.
int32_t context_length(const VoxtralSession & session, const VoxtralModel & model) {
    const int32_t limit = model.hparams.max_position_embeddings;
    return session.n_ctx > 0 && session.n_ctx < limit ? session.n_ctx : limit;
}

std::string trim_text(const std::string & raw) {
    size_t first = 0;
    size_t last = raw.size();
    // The cast matters: isspace is undefined for negative values, which the bytes of UTF-8 text
    // become where char is signed.
    while (first < last && std::isspace(static_cast<unsigned char>(raw[first])) != 0) {
        ++first;
    }
    // Stops at first, so text made only of white space ends with first equal to last and yields an
    // empty string.
    while (last > first && std::isspace(static_cast<unsigned char>(raw[last - 1])) != 0) {
        --last;
    }
    return raw.substr(first, last - first);
}

// Fills out window after window, each a block of tokens rows of hidden_size floats: with a width
// of 4 and 3 tokens a block is 12 floats, and window 2 starts at 24. The caller must supply at
// least frames * n_windows mel frames per bin, as nothing here checks it.
murmex_status encode_windows(VoxtralSession & session, const VoxtralModel & model, const float * mel,
                             int64_t n_mel_frames, int64_t n_windows, std::vector<float> & out) {
    const HParams & hp = model.hparams;
    const int64_t frames = frames_per_window(hp);
    const int64_t tokens = tokens_per_window(hp);
    const size_t bins = static_cast<size_t>(hp.num_mel_bins);
    const size_t block = static_cast<size_t>(hp.hidden_size) * static_cast<size_t>(tokens);
    // Sized and zeroed before anything can fail, so after an error or an abort the windows not
    // reached read as zeros and the earlier results are still in place.
    out.assign(block * static_cast<size_t>(n_windows), 0.0f);
    if (const murmex_status s = ensure_scheduler(session, model, "voxtral run"); s != MURMEX_STATUS_OK) {
        return s;
    }
    std::vector<float> window(bins * static_cast<size_t>(frames));
    for (int64_t j = 0; j < n_windows; ++j) {
        // The callback is asked between windows only; a window already computing runs to its end.
        if (abort_requested(session)) {
            return MURMEX_STATUS_ABORTED;
        }
        // Each window builds its graph in a renewed context. In a kept one the graphs would pile
        // up until its bytes ran out.
        if (!reset_compute_context(session, encoder_context_bytes)) {
            return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "voxtral run: ggml_init (encoder) failed%s",
                            out_of_memory);
        }
        const EncoderGraph g = build_encoder_graph(session.compute_ctx, model.tensors, hp,
                                                   static_cast<int>(frames), session.flash_encoder);
        // The builder has already logged the reason, so only the status is added.
        if (g.graph == nullptr || g.proj_out == nullptr) {
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        // Drops the assignments of the previous window's graph, whose tensors belonged to the
        // context before this renewal. It has to come before the new graph is allocated.
        ggml_backend_sched_reset(session.sched);
        if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
            return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "voxtral run: encoder graph allocation failed%s",
                            out_of_memory);
        }
        // The features hold each bin's frames contiguously; the graph takes one column per frame.
        const size_t first = static_cast<size_t>(j * frames);
        for (size_t t = 0; t < static_cast<size_t>(frames); ++t) {
            for (size_t b = 0; b < bins; ++b) {
                // The stride is the full n_mel_frames, not frames, since a bin's row spans all
                // windows and may have frames to spare. With 2 bins, 3 frames per window and 6
                // frames in all, window 1 has first = 3, and t = 1, b = 1 copies mel[10] to
                // window[3].
                window[t * bins + b] = mel[b * static_cast<size_t>(n_mel_frames) + first + t];
            }
        }
        // mel_in has no memory until the scheduler has allocated the graph, so the upload belongs
        // between allocation and compute.
        ggml_backend_tensor_set(g.mel_in, window.data(), 0, window.size() * sizeof(float));
        set_backend_threads(session.sched, session.n_threads);
        if (const ggml_status cs = ggml_backend_sched_graph_compute(session.sched, g.graph);
            cs != GGML_STATUS_SUCCESS) {
            return log_fail(MURMEX_STATUS_BACKEND_ERROR, "voxtral run: encoder compute failed (%d)",
                            static_cast<int>(cs));
        }
        // The dump names carry no window number, so later windows would repeat the same names.
        if (j == 0 && dump_enabled()) {
            dump_window(g);
        }
        // Copied out before the next turn of the loop, which resets the scheduler and reuses its
        // memory.
        ggml_backend_tensor_get(g.proj_out, out.data() + static_cast<size_t>(j) * block, 0,
                                block * sizeof(float));
    }
    return MURMEX_STATUS_OK;
}

// Sets n_windows before the first check, so the caller gets it even when the call fails.
murmex_status encode_audio(VoxtralSession & session, const VoxtralModel & model, const float * samples,
                           int64_t n_samples, int64_t & n_windows) {
    const HParams & hp = model.hparams;
    const int64_t window = window_samples(hp);
    n_windows = window_count(hp, n_samples);
    const int64_t frames = frames_per_window(hp);
    // Loading refuses a window without samples, but a hop_length of 0 with no nb_max_frames still
    // gets here and gives 0 frames.
    if (n_windows < 1 || frames < 1 || tokens_per_window(hp) < 1) {
        return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR, "voxtral run: no audio window geometry");
    }
    // A token total past the decoder context cannot be prompted; checked before anything is sized by it.
    const int64_t audio_tokens = n_windows * tokens_per_window(hp);
    const int32_t ctx = context_length(session, model);
    // Padding counts in full: at 375 tokens per window, a clip just over two windows costs 1125
    // tokens and is refused by a context of 1024.
    if (audio_tokens > ctx) {
        return log_fail(
            MURMEX_STATUS_INPUT_TOO_LONG,
            "voxtral run: input too long \xE2\x80\x94 %lld audio tokens exceed the %d-token context. "
            "Shorten the audio (see murmex_capabilities.max_audio_ms) or split it into segments.",
            static_cast<long long>(audio_tokens), ctx);
    }
    const int64_t mel_start = ggml_time_us();
    // The zeros are silence that fills up the last window: with windows of 480000 samples, 500000
    // samples become 960000. An empty input still gets one window, all silence, and copies
    // nothing.
    std::vector<float> padded(static_cast<size_t>(n_windows * window), 0.0f);
    std::copy_n(samples, n_samples, padded.begin());
    int32_t bins = 0;
    int32_t n_frames = 0;
    if (const murmex_status s = model.frontend->compute(padded.data(), padded.size(), session.mel, &bins,
                                                        &n_frames, session.n_threads, 0);
        s != MURMEX_STATUS_OK) {
        return log_fail(s, "voxtral run: MelFrontend::compute failed (%s)", murmex_status_string(s));
    }
    session.mel_us = ggml_time_us() - mel_start;
    if (bins != hp.num_mel_bins) {
        return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR, "voxtral run: mel bins %d != %d", bins,
                        hp.num_mel_bins);
    }
    // Surplus frames are accepted and ignored. With fewer, encode_windows would read past the end
    // of a bin's row into the next bin, and past the buffer for the last one.
    if (n_frames < frames * n_windows) {
        return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR, "voxtral run: mel frames %d < %lld*%lld", n_frames,
                        static_cast<long long>(n_windows), static_cast<long long>(frames));
    }
    if (dump_enabled()) {
        const int64_t shape[2] = {bins, n_frames};
        dump_host_f32("enc.mel.in", session.mel.data(), session.mel.size(), shape, 2, "frontend.mel.norm");
    }
    const int64_t start = ggml_time_us();
    const murmex_status s =
        encode_windows(session, model, session.mel.data(), n_frames, n_windows, session.audio_embeddings);
    // Recorded whatever the status, so a failed or aborted encode leaves its time too.
    session.encode_us = ggml_time_us() - start;
    return s;
}

} // namespace murmex::voxtral
