// Buffered streaming: the full encoder over left context + chunk + look-ahead audio, decoding only the
// chunk's frames, so every frame is decoded once and encoded with context on both sides.
#include "arch/parakeet/encoder_dumps.h"
#include "arch/parakeet/model.h"
#include "arch/parakeet/offline_run.h"
#include "arch/parakeet/results.h"
#include "arch/parakeet/stream.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"

#include <algorithm>
#include <limits>

namespace murmex::parakeet {
namespace {

// Copies the smaller of the two byte sizes, so a long vector cannot write past the tensor. A short
// one leaves the tail of the tensor unwritten, so callers size the vector to the tensor.
void upload(ggml_tensor * t, const std::vector<float> & values) {
    ggml_backend_tensor_set(t, values.data(), 0, std::min(values.size() * sizeof(float), ggml_nbytes(t)));
}

} // namespace

// Builds an additive attention mask of n_frames by n_frames, one row per looking frame and one
// column per frame looked at: 0 lets the pair through, minus infinity blocks it. It starts fully
// blocked and opens only the allowed spans.
void fill_buffered_mask(std::vector<float> & mask, int64_t n_frames, int64_t left, int64_t chunk, int64_t right,
                        int64_t valid) {
    mask.assign(static_cast<size_t>(n_frames * n_frames), -std::numeric_limits<float>::infinity());
    // A row that sees no key has no softmax (NaN that the next block's attention spreads to every
    // frame): frames past the valid ones see only themselves, and no valid frame sees them.
    for (int64_t i = std::max<int64_t>(valid, 0); i < n_frames; ++i) {
        mask[static_cast<size_t>(i * n_frames + i)] = 0.0f;
    }
    // The chunk grid below divides by chunk.
    if (chunk < 1) {
        return;
    }
    for (int64_t i = 0; i < std::min(valid, n_frames); ++i) {
        // All frames of a chunk share one span, counted from the chunk's first frame h. With left
        // 4, chunk 2, right 2, 10 frames and 9 valid, frame 5 has h = 4 and sees 0 to 7. Frame 8
        // has h = 8 and stops at 8, since the limit of valid - 1 keeps padding out of sight.
        const int64_t h = (i / chunk) * chunk;
        const int64_t lo = std::max<int64_t>(h - left, 0);
        const int64_t hi = std::min({h + chunk - 1 + right, n_frames - 1, valid - 1});
        for (int64_t t = lo; t <= hi; ++t) {
            mask[static_cast<size_t>(i * n_frames + t)] = 0.0f;
        }
    }
}

// Runs one chunk from window to mel, encoder and decoder, and moves the stream position only at
// the very end. n counts the new samples, while pad adds that many zero samples after them. Each
// early return leaves the window fields and hypothesis unchanged, though the timers, the abort
// flag and the scratch buffers may have moved.
murmex_status buffered_chunk(ParakeetSession & s, const ParakeetModel & m, int64_t n, bool is_last, int64_t pad) {
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data) != 0) {
        s.aborted = 1;
        return MURMEX_STATUS_ABORTED;
    }
    if (!m.frontend) {
        return log_fail(MURMEX_STATUS_INVALID_ARGUMENT, "parakeet buffered: model has no MelFrontend");
    }
    const ModelHParams & hp = m.hparams;
    // Samples per encoder frame; a subsampling of 8 and a hop of 160 would give 1280. It is a
    // divisor below, so zero is refused.
    const int64_t frame = static_cast<int64_t>(hp.subsampling_factor) * hp.hop_length;
    if (frame <= 0) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    StreamState & st = s.stream;
    BufferedStream & b = st.buffered;

    // The next window, kept in locals: a failed chunk leaves the stream where the last good one left it.
    const int64_t pending = is_last ? 0 : b.pending_right + n - b.chunk_samples;
    // Samples by which the window would outgrow left + chunk + right; they are dropped from its
    // oldest end. With limits 100, 20 and 20, a full window of 100 + 20 + 20 and n = 20, the
    // excess is 20 and the new window is again 100, 20 and 20.
    const int64_t excess =
        std::max<int64_t>(0, b.window_left + b.window_chunk + b.pending_right + n - b.chunk_samples -
                                 b.left_samples - b.right_samples);
    // The last chunk also takes the waiting look-ahead, since no later chunk will decode it.
    const int64_t chunk = (is_last ? b.pending_right + n : b.chunk_samples) + pad;
    const int64_t left = b.window_left + b.window_chunk - excess;
    const int64_t length = left + chunk + pending;
    // Positions are counted in the same samples as st.pending, whose index 0 is stream sample 0.
    const int64_t end = b.consumed + n + pad;
    const int64_t begin = end - length;
    // Filled with zeros first, so the padding, which lies past the stored audio, stays silent
    // without extra code.
    std::vector<float> audio(static_cast<size_t>(std::max<int64_t>(length, 0)), 0.0f);
    const int64_t have = static_cast<int64_t>(st.pending.size());
    for (int64_t i = std::max<int64_t>(begin, 0); i < std::min(end, have); ++i) {
        audio[static_cast<size_t>(i - begin)] = st.pending[static_cast<size_t>(i)];
    }
    const bool dumping = dump_enabled();
    if (dumping) {
        const std::string stage = "stream.chunk." + std::to_string(b.chunk_index) + ".";
        dump_push_stage(stage.c_str());
        const int64_t shape[] = {length};
        dump_host_f32("audio_in", audio.data(), audio.size(), shape, 1, "buffered_streaming.audio_in");
    }
    // Pops the dump stage on each of the many return paths that follow.
    struct PopStage {
        bool on;
        ~PopStage() {
            if (on) {
                dump_pop_stage();
            }
        }
    } pop{dumping};

    int64_t start = ggml_time_us();
    int32_t n_mels = 0, n_frames = 0;
    if (const murmex_status fs =
            m.frontend->compute(audio.data(), audio.size(), s.mel, &n_mels, &n_frames, s.n_threads, 0);
        fs != MURMEX_STATUS_OK) {
        return log_fail(fs, "parakeet buffered: MelFrontend::compute failed (%s)", murmex_status_string(fs));
    }
    s.mel_us += ggml_time_us() - start;

    st.clear_memo();
    if (!reset_compute_context(s, encoder_context_bytes)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "parakeet buffered: ggml_init for compute_ctx failed");
    }
    // The window counts whole frames only; the encoder may return more, which the masks below mark
    // as not valid.
    const int64_t frames_in_window = length / frame;
    BufferedWindow window;
    window.start_sample = begin;
    window.n_frames = static_cast<int32_t>(frames_in_window);
    window.valid_frames = static_cast<int32_t>(frames_in_window);
    EncoderGraph g;
    build_encoder_graph(g, s.compute_ctx, m.weights.encoder, encoder_params(hp), n_frames,
                        attention_precision(s.kv_type), m.backend_name.c_str(), &window, 1, 0);
    if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    mark_encoder_dumps(g);
    if (const murmex_status status = ensure_scheduler(s, m, "parakeet buffered: sched_new failed");
        status != MURMEX_STATUS_OK) {
        return status;
    }
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "parakeet buffered: alloc_graph failed");
    }
    // Inputs are written only now because the scheduler gives them memory during the allocation
    // above.
    ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, ggml_nbytes(g.mel_in));
    if (g.pos_emb_in != nullptr) {
        // The table covers offsets to both sides, so its centre row is (t - 1) / 2: nine rows have
        // theirs at 4.
        const int64_t t = g.pos_emb_in->ne[1];
        fill_pos_table(s.pos_table, hp.d_model, t, (t - 1) / 2);
        upload(g.pos_emb_in, s.pos_table);
    }
    if (g.conv_pad_mask_in != nullptr) {
        const int64_t count = ggml_nelements(g.conv_pad_mask_in);
        // 1 marks a frame of the window and 0 a frame past it; the min keeps the fill inside the
        // vector.
        std::vector<float> valid(static_cast<size_t>(count), 0.0f);
        std::fill_n(valid.begin(), std::min(count, frames_in_window), 1.0f);
        upload(g.conv_pad_mask_in, valid);
        if (dumping) {
            const int64_t shape[] = {count};
            dump_host_f32("enc.conv.pad_mask", valid.data(), valid.size(), shape, 1, "buffered_streaming.pad_mask");
        }
    }
    if (g.chunk_mask_in != nullptr) {
        std::vector<float> mask;
        fill_buffered_mask(mask, g.chunk_mask_in->ne[0], b.left_frames, b.chunk_frames, b.right_frames,
                           frames_in_window);
        upload(g.chunk_mask_in, mask);
    }
    set_backend_threads(s.sched, s.n_threads);
    start = ggml_time_us();
    if (const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph); cs != GGML_STATUS_SUCCESS) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "parakeet buffered: sched_graph_compute failed (%d)",
                        static_cast<int>(cs));
    }
    s.encode_us += ggml_time_us() - start;
    write_encoder_dumps(g, -1, nullptr, 0);
    const int d = static_cast<int>(g.output->ne[0]);
    const int64_t t_out = g.output->ne[1];
    if (t_out < 1) {
        return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR, "parakeet buffered: encoder produced %d frames",
                        static_cast<int>(t_out));
    }
    s.enc_out.resize(static_cast<size_t>(d) * static_cast<size_t>(t_out));
    ggml_backend_tensor_get(g.output, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));

    // Frames of the left context were decoded by earlier chunks. Unless this is the last chunk,
    // the look-ahead frames are left out too and get decoded when they become the chunk. With 1280
    // samples per frame, left 12800 and chunk 2560, ten frames are skipped and two are decoded.
    const int64_t skip = left / frame;
    int64_t count = 0;
    if (skip < t_out) {
        const int64_t avail = t_out - skip;
        count = is_last ? avail : std::min(avail, chunk / frame);
    }
    // With no frame to decode the decoder state stays put, but the window still advances below.
    if (count >= 1) {
        // Decode into copies: the hypothesis and the predictor move only when the whole chunk succeeded.
        LstmState lstm = st.lstm;
        int32_t last = st.last_token;
        std::vector<DecodedToken> decoded = s.decoded;
        start = ggml_time_us();
        // emitted_frames is passed before it is increased, so it counts only the frames of earlier
        // chunks.
        const murmex_status ds =
            decode_rnnt_stream(m.decoder, s.enc_out.data() + skip * d, static_cast<int>(count), d, lstm, last,
                               st.emitted_frames, s.n_threads, decoded);
        s.decode_us += ggml_time_us() - start;
        if (ds != MURMEX_STATUS_OK) {
            return ds;
        }
        st.lstm = std::move(lstm);
        st.last_token = last;
        s.decoded = std::move(decoded);
        st.emitted_frames += static_cast<int32_t>(count);
    }
    // Commits the window computed at the top. consumed grows by n without pad, because the padding
    // is not part of the stored audio.
    b.pending_right = pending;
    b.window_chunk = chunk;
    b.window_left = left;
    b.consumed += n;
    b.chunk_index += 1;
    b.first_chunk_done = true;
    return MURMEX_STATUS_OK;
}

} // namespace murmex::parakeet
