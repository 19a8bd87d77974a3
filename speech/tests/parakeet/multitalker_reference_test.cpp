// Speaker kernels against NeMo (tools/reference/parakeet_multitalker_reference.py): its SpeakerKernelMixin
// hooked into the ConformerEncoder of the cache-aware stream model, fed the same mel and the same speaker
// and background targets, chunk by chunk through the streaming encoder and whole through the offline one.
#include "../gguf_edit.h"
#include "../temp_dir.h"
#include "arch/parakeet/offline_run.h"
#include "core/threads.h"
#include "stream_helpers.h"

#include <gtest/gtest.h>

namespace {

using namespace parakeet_test;

const std::string golden_dir = MURMEX_GOLDEN_DIR;

// The stream model with the reference's kernels added as layer-0 speaker and background kernels.
bool write_speaker_model(const std::string & path, GoldenFile & kernels) {
    murmex_test::GgufData source(golden_dir + "/parakeet_stream_rnnt.gguf");
    if (!source.ok() || !kernels.ok()) {
        return false;
    }
    gguf_context * out = gguf_init_empty();
    // Copies all metadata of the stream model first; the keys set below are added on top of it.
    gguf_set_kv(out, source.gguf);
    // These keys announce a speaker and a background kernel for layer 0, and the tensors added
    // further down must agree with them.
    const int32_t layers[] = {0};
    gguf_set_arr_data(out, "stt.parakeet.encoder.spk_kernel_layers", GGUF_TYPE_INT32, layers, 1);
    gguf_set_val_str(out, "stt.parakeet.encoder.spk_kernel_type", "ff");
    gguf_set_val_bool(out, "stt.parakeet.encoder.add_bg_spk_kernel", true);
    for (int64_t i = 0; i < gguf_get_n_tensors(source.gguf); ++i) {
        // gguf_add_tensor keeps the pointer to the tensor's data and does not copy the values, so
        // `source` and `kernels` must live until the file is written.
        gguf_add_tensor(out, source.tensor(gguf_get_tensor_name(source.gguf, i)));
    }
    bool ok = true;
    // Two prefixes with four leaves each make eight tensors: "spk.0.weight", for example, becomes
    // "enc.spk_kernel.0.0.weight".
    for (const auto & [from, to] : {std::pair<const char *, const char *>{"spk.", "enc.spk_kernel.0."},
                                    {"bg.", "enc.bg_spk_kernel.0."}}) {
        for (const char * leaf : {"0.weight", "0.bias", "3.weight", "3.bias"}) {
            ggml_tensor * t = ggml_get_tensor(kernels.data, (std::string(from) + leaf).c_str());
            ok = ok && t != nullptr;
            if (t != nullptr) {
                // The name is recorded when the tensor is added, so the renaming comes first. It
                // changes the tensor inside `kernels`, which is why that parameter is not const
                // and why a second call on the same object would not find the old names.
                ggml_set_name(t, (std::string(to) + leaf).c_str());
                gguf_add_tensor(out, t);
            }
        }
    }
    // A missing tensor clears `ok` and nothing is written. The last argument, only_meta, is false,
    // so the tensor data goes into the file too.
    ok = ok && gguf_write_to_file(out, path.c_str(), false);
    gguf_free(out);
    return ok;
}

TEST(ParakeetMultitalkerReference, StreamChunksWithSpeakerKernelsMatchNemo) {
    GoldenFile golden(golden_dir + "/parakeet_multitalker_reference.gguf");
    const GoldenFile stream(golden_dir + "/parakeet_stream_reference.gguf");
    ASSERT_TRUE(golden.ok() && stream.ok());
    const std::vector<float> spk = golden.floats("stream.spk");
    const std::vector<float> bg = golden.floats("stream.bg");
    const int chunks = golden.i32("stream.chunks");
    murmex_test::TempDir dir;
    const std::string path = dir.file("speaker.gguf");
    ASSERT_TRUE(write_speaker_model(path, golden));
    ModelPtr model = load_model_file(path);
    ASSERT_NE(model, nullptr);
    // Layer 0 has been given two kernels, one for the speaker and one for the background.
    ASSERT_EQ(internals(model).weights.encoder.speaker_kernels.size(), 2u);
    SessionPtr session = new_session(model);
    ASSERT_EQ(begin_cache_aware(session, 1), MURMEX_STATUS_OK);
    pk::ParakeetSession & s = parakeet_session(session);
    const auto & m = internals(model);

    const ggml_tensor * mel_t = stream.tensor("stream.mel");
    const std::vector<float> mel = stream.floats("stream.mel");
    const int64_t frames = mel_t->ne[0];
    const int n_mels = static_cast<int>(mel_t->ne[1]);
    const pk::StreamGeometry & g = s.stream.geometry;
    // The reference was cut into a first chunk of 9 frames and then chunks of 16. Another geometry
    // would make the comparison chunk by chunk meaningless.
    ASSERT_EQ(g.first_chunk_frames, 9);
    ASSERT_EQ(g.shift_frames, 16);
    int64_t consumed = 0;
    double worst = 0.0;
    for (int j = 0; j < chunks; ++j) {
        const int c = j == 0 ? g.first_chunk_frames : g.shift_frames;
        int w = 0, drop = 0;
        // Sets w, the width of the window to feed, and drop. The window ends with the chunk's c
        // new frames and begins with w - c earlier ones.
        pk::stream_chunk_window(s.stream, c, w, drop);
        std::vector<float> chunk(static_cast<size_t>(n_mels) * w, 0.0f);
        for (int b = 0; b < n_mels; ++b) {
            for (int i = 0; i < w; ++i) {
                // Maps window column i to a frame of the whole mel. For the second chunk consumed
                // is 9 and c is 16, so a window of 25 would begin at frame 9 - 9 + 0 = 0.
                const int64_t f = consumed - (w - c) + i;
                // Columns before the start or past the end of the mel keep the zeros they were
                // created with.
                if (f >= 0 && f < frames) {
                    // Both arrays are stored band after band, but with different row lengths: w in
                    // the chunk and `frames` in the whole mel.
                    chunk[static_cast<size_t>(b) * w + i] = mel[static_cast<size_t>(b * frames + f)];
                }
            }
        }
        // Cleared by hand because the test drives the chunks itself, and only after the window for
        // this chunk has been worked out.
        s.stream.first_chunk = false;
        // Each chunk takes two values from either target list, so chunk j reads from index 2 * j
        // and the lists need 2 * chunks values.
        ASSERT_EQ(pk::stream_chunk(s, m, chunk.data(), w, drop, c, spk.data() + 2 * j, bg.data() + 2 * j, 2),
                  MURMEX_STATUS_OK);
        const double e = relative_error(s.enc_out, golden.floats("stream.enc." + std::to_string(j)));
        worst = std::max(worst, e);
        EXPECT_LT(e, 1e-4) << "chunk " << j;
        // Advances by the new frames alone; the earlier ones in the window have already been
        // counted.
        consumed += c;
    }
    std::printf("worst relative error %.3g\n", worst);
}

TEST(ParakeetMultitalkerReference, OfflineEncoderWithSpeakerKernelsMatchesNemo) {
    GoldenFile golden(golden_dir + "/parakeet_multitalker_reference.gguf");
    const GoldenFile stream(golden_dir + "/parakeet_stream_reference.gguf");
    ASSERT_TRUE(golden.ok() && stream.ok());
    murmex_test::TempDir dir;
    const std::string path = dir.file("speaker.gguf");
    ASSERT_TRUE(write_speaker_model(path, golden));
    ModelPtr model = load_model_file(path);
    ASSERT_NE(model, nullptr);
    SessionPtr session = new_session(model);
    pk::ParakeetSession & s = parakeet_session(session);
    const auto & m = internals(model);
    // The reference ran the encoder with lookahead 1.
    pk::ModelHParams hp = m.hparams;
    // Changed in a copy, since the loaded model is const. The graph, the positions and the chunk
    // mask must all be given this copy, or their shapes and contents would not belong together.
    hp.att_context_right = 1;

    const ggml_tensor * mel_t = stream.tensor("stream.mel");
    const std::vector<float> all = stream.floats("stream.mel");
    const int64_t frames = mel_t->ne[0];
    const int n_mels = static_cast<int>(mel_t->ne[1]);
    const int n = golden.i32("offline.mel_frames");
    std::vector<float> mel(static_cast<size_t>(n_mels) * n);
    for (int b = 0; b < n_mels; ++b) {
        // Keeps the first n frames of every band. Band 1 goes from offset `frames` to offset n, so
        // cutting the flat array short would not do.
        std::copy_n(all.begin() + b * frames, n, mel.begin() + static_cast<int64_t>(b) * n);
    }
    // The graph is built inside this context, so it has to be ready before build_encoder_graph
    // runs.
    ASSERT_TRUE(pk::reset_compute_context(s, pk::encoder_context_bytes));
    pk::EncoderGraph g;
    pk::build_encoder_graph(g, s.compute_ctx, m.weights.encoder, pk::encoder_params(hp), n,
                            pk::attention_precision(1), m.backend_name.c_str(), nullptr, 1,
                            pk::encoder_options(false, pk::speaker_supervised, 0));
    ASSERT_NE(g.graph, nullptr);
    // The speaker input must be part of the graph; without it the masks below would have nowhere
    // to go.
    ASSERT_NE(g.spk_mask_in, nullptr);
    ASSERT_EQ(pk::ensure_scheduler(s, m, "sched"), MURMEX_STATUS_OK);
    ggml_backend_sched_reset(s.sched);
    // Inputs have memory to write to only after this allocation, so each upload comes later.
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(s.sched, g.graph));
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
    // The masks are laid out for the frames left after subsampling, not for the n mel frames, and
    // `inputs` comes from the mask tensor itself.
    const int64_t n_sub = g.pre_encode_out->ne[1];
    const int64_t inputs = g.spk_mask_in->ne[1];
    const std::vector<float> spk = pk::speaker_mask_values(golden.floats("stream.spk"), 1.0f, n_sub, {}, inputs);
    const std::vector<float> bg = pk::speaker_mask_values(golden.floats("stream.bg"), 0.0f, n_sub, {}, inputs);
    // Copies the tensor's full byte size, so the mask values must fill it completely.
    ggml_backend_tensor_set(g.spk_mask_in, spk.data(), 0, ggml_nbytes(g.spk_mask_in));
    ggml_backend_tensor_set(g.bg_mask_in, bg.data(), 0, ggml_nbytes(g.bg_mask_in));
    pk::upload_positions(s, g, hp);
    pk::upload_chunk_mask(g, hp);
    murmex::set_backend_threads(s.sched, 1);
    ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> out(static_cast<size_t>(ggml_nelements(g.output)));
    // Read before the scheduler is used again, since the output lives in memory that it manages.
    ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
    const double e = relative_error(out, golden.floats("offline.enc"));
    EXPECT_LT(e, 1e-4);
    std::printf("relative error %.3g\n", e);
}

} // namespace
