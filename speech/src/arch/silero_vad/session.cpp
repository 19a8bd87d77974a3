// The Silero side of the voice-activity contract: sessions, stream state, and the feed that scores
// blocks of frames through the encoder graph and the recurrent kernel.

#include "arch/silero_vad/session.h"

#include "core/dump.h"
#include "core/threads.h"

#include <algorithm>
#include <string>

namespace murmex::silero_vad {

// Defined here, out of line, to match the declaration in the header.
Session::~Session() = default;

// The cached pointers refer into the freed compute context, so they are dropped together. Zero
// cannot match a real graph size, because feed asks for at least min_graph_frames.
void Session::reset_hook() {
    cached = CachedGraph{};
    cached_frames = 0;
}

// Only allocates. The state vectors stay empty until reset_state sizes them from the model's
// geometry, so that call must come before the first feed.
void init_session(murmex_model *, const murmex_vad_session_params *, murmex_vad_session ** out) {
    *out = new Session();
}

namespace {

// Shapes are listed outermost first, with frames as the leading dimension, so one dump covers
// every frame fed since the last reset.
void write_dumps(Session & s, const Geometry & g) {
    const int64_t frames = s.dumped_frames;
    const int64_t mag_shape[] = {frames, g.steps[0], g.n_freq};
    dump_host_f32("fe.stft_mag", s.dump_stft_mag.data(), s.dump_stft_mag.size(), mag_shape, 3, "encoder");
    for (int d = 0; d < n_stages; ++d) {
        const std::string name = "enc." + std::to_string(d) + ".out";
        const int64_t shape[] = {frames, g.steps[d + 1], g.channels[d + 1]};
        dump_host_f32(name.c_str(), s.dump_stage[d].data(), s.dump_stage[d].size(), shape, 3, "encoder");
    }
    const int64_t state_shape[] = {frames, g.hidden};
    dump_host_f32("dec.lstm_h", s.dump_h.data(), s.dump_h.size(), state_shape, 2, "decoder");
    dump_host_f32("dec.lstm_c", s.dump_c.data(), s.dump_c.size(), state_shape, 2, "decoder");
    const int64_t prob_shape[] = {frames};
    dump_host_f32("vad.probs", s.dump_probs.data(), s.dump_probs.size(), prob_shape, 1, "decoder");
}

} // namespace

void reset_state(murmex_vad_session * base) {
    auto & s = *static_cast<Session *>(base);
    const Geometry & g = static_cast<const Model *>(s.model)->geometry;
    // Dumps must be written before the clears below, which discard the collected values.
    if (dump_enabled() && s.dumped_frames != 0) {
        write_dumps(s, g);
    }
    s.dump_stft_mag.clear();
    for (auto & stage : s.dump_stage) {
        stage.clear();
    }
    s.dump_h.clear();
    s.dump_c.clear();
    s.dump_probs.clear();
    s.dumped_frames = 0;
    s.h.assign(static_cast<size_t>(g.hidden), 0.0f);
    s.c.assign(static_cast<size_t>(g.hidden), 0.0f);
    // A zero context makes the first frame of a stream look as if silence came before it.
    s.context.assign(static_cast<size_t>(g.context), 0.0f);
    s.window.assign(static_cast<size_t>(g.padded), 0.0f);
    s.gate_scratch.assign(static_cast<size_t>(4 * g.hidden), 0.0f);
}

// Builds the STFT input for consecutive frames. Frames must arrive in stream order, because each
// one leaves its tail in s.context for the next. graph_input needs room for n_frames * steps[0] *
// n_fft floats.
void make_windows(Session & s, const Geometry & g, const float * samples, int n_frames, float * graph_input) {
    const size_t row = static_cast<size_t>(g.n_fft);
    for (int f = 0; f < n_frames; ++f) {
        float * w = s.window.data();
        std::copy(s.context.begin(), s.context.end(), w);
        std::copy_n(samples + static_cast<size_t>(f) * g.frame, g.frame, w + g.context);
        for (int j = 0; j < g.reflect_pad; ++j) {
            // Mirrors around the last sample without repeating it: with the default window of 576,
            // w[576] takes w[574] and w[577] takes w[573]. This needs reflect_pad to be below
            // window.
            w[g.window + j] = w[g.window - 2 - j];
        }
        // With the defaults, the four rows start at samples 0, 128, 256 and 384 of the padded
        // window, and overlap by half.
        for (int t = 0; t < g.steps[0]; ++t) {
            std::copy_n(w + static_cast<size_t>(t) * g.hop, row,
                        graph_input + (static_cast<size_t>(f) * g.steps[0] + t) * row);
        }
        // The context comes from the end of the real samples, before the mirrored part: w[512] to
        // w[575] by default.
        std::copy_n(w + g.window - g.context, g.context, s.context.begin());
    }
}

// Scores n_frames frames in blocks and writes one value per frame to out. For example, 600 frames
// run as blocks of 256, 256 and 88. On an abort or a graph error, results of earlier blocks stay
// in out and the stream state has already moved past them.
murmex_status feed(murmex_vad_session * base, const float * samples, int n_frames, float * out) {
    auto & s = *static_cast<Session *>(base);
    const auto & model = *static_cast<const Model *>(s.model);
    const Geometry & g = model.geometry;
    dump_init();
    if (s.n_threads <= 0) {
        s.n_threads = std::max(1, resolve_thread_count(8));
    }
    for (int first = 0; first < n_frames; first += max_block_frames) {
        // Checked once per block, so a cancel request waits for at most one block to finish.
        if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data) != 0) {
            s.aborted = 1;
            return MURMEX_STATUS_ABORTED;
        }
        const int block = std::min(max_block_frames, n_frames - first);
        // A short block still gets a graph of at least four frames: 2 frames fill the first half
        // of the input and the rest stays zero. Only the real count goes to lstm_decode, so the
        // padding never reaches the recurrent state.
        const int graph_frames = std::max(block, min_graph_frames);
        const int64_t t0 = ggml_time_us();
        // assign, not resize, so that no samples of an earlier block remain in the padding rows.
        s.graph_input.assign(static_cast<size_t>(graph_frames) * g.steps[0] * g.n_fft, 0.0f);
        s.gate_input.resize(static_cast<size_t>(graph_frames) * 4 * g.hidden);
        make_windows(s, g, samples + static_cast<size_t>(first) * g.frame, block, s.graph_input.data());
        if (const murmex_status status =
                run_encoder_graph(s, model, s.graph_input.data(), graph_frames, block, s.gate_input);
            status != MURMEX_STATUS_OK) {
            return status;
        }
        const int64_t t1 = ggml_time_us();
        lstm_decode(s, model, s.gate_input.data(), block, out + first);
        s.encode_us += t1 - t0;
        s.decode_us += ggml_time_us() - t1;
        if (dump_enabled()) {
            s.dumped_frames += block;
        }
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::silero_vad
