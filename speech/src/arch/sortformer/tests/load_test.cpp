// Loading: the standalone model, the refusals of bad files, the embedded diarizer of a host file and
// the batch-norm folding.

#include "core/tensor_data.h"
#include "fixtures.h"
#include "gguf_edit.h"
#include "log_capture.h"
#include "temp_dir.h"

#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <utility>

#include <cmath>
#include <functional>

namespace sortformer_test {
namespace {

using murmex_test::GgufEdit;

// A load through the public entry must give a diarize-only model whose blocks are all bound and
// whose batch norms are already folded.
TEST(SortformerLoad, StandaloneModel) {
    ModelPtr model = load(small_model);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->roles, static_cast<uint32_t>(MURMEX_ROLE_DIARIZE));
    // The extension kind counts only together with the second argument: the same kind is refused
    // for 0, and another kind is refused for 2.
    EXPECT_TRUE(murmex_model_accepts_ext_kind(model.get(), 2, MURMEX_EXT_KIND_SFDR));
    EXPECT_FALSE(murmex_model_accepts_ext_kind(model.get(), 0, MURMEX_EXT_KIND_SFDR));
    EXPECT_FALSE(murmex_model_accepts_ext_kind(model.get(), 2, MURMEX_EXT_KIND_WHRN));
    const auto & m = as_sortformer(model.get());
    EXPECT_EQ(m.weights.hp.max_speakers, 4);
    // The refusal cases further down build on these two block counts: a file that claims 3 blocks
    // first fails at the tensors of block index 2.
    EXPECT_EQ(m.weights.encoder.layers.size(), 2u);
    EXPECT_EQ(m.weights.head.layers.size(), 2u);
    // Binding leaves bn_scale alone, so a non-null pointer on the last block comes from the
    // folding step.
    EXPECT_NE(m.weights.encoder.layers[1].bn_scale, nullptr);
    EXPECT_NE(m.frontend, nullptr);
}

// Each case spoils one key in a copy of the good model, so the refusal has a single cause. All
// cases share one status, which makes the log message the only proof that the intended check
// refused the file.
TEST(SortformerLoad, RefusesBadFiles) {
    struct Case {
        const char * what;
        // Edits the key-value section of the copy before it is written.
        std::function<void(gguf_context *)> keys;
        // Text that must occur in an error-level log line; for a tensor failure it is the name, or
        // the start of the name, of the first tensor that does not fit.
        const char * message;
    };
    // The returned lambda captures by value, because it runs long after this call has ended. Only
    // the key pointer is copied, which is enough for string literals.
    auto u32 = [](const char * key, uint32_t v) {
        return [=](gguf_context * g) { gguf_set_val_u32(g, key, v); };
    };
    // Some cases pass the key checks and fail while tensors are bound. With max_speakers 3 the
    // head is expected to be 3 wide, but the file holds 4, so the message names the head's weight.
    // The two n_layers cases likewise fail at the first name with index 2.
    const Case cases[] = {
        {"no speakers", u32("stt.sortformer.max_speakers", 0), "max_speakers"},
        {"subsampling 4", u32("stt.sortformer.encoder.subsampling_factor", 4), "subsampling_factor"},
        {"even kernel", u32("stt.sortformer.encoder.conv_kernel", 8), "must be odd"},
        {"key of the wrong type",
         [](gguf_context * g) { gguf_set_val_str(g, "stt.sortformer.encoder.n_heads", "4"); }, "n_heads"},
        {"missing key", [](gguf_context * g) { gguf_remove_key(g, "stt.sortformer.frame_hop"); },
         "frame_hop"},
        {"more conformer blocks than tensors", u32("stt.sortformer.encoder.n_layers", 3), "enc.blocks.2."},
        {"more transformer blocks than tensors", u32("stt.sortformer.transformer.n_layers", 3),
         "tf.blocks.2."},
        {"pre-LN transformer",
         [](gguf_context * g) { gguf_set_val_bool(g, "stt.sortformer.transformer.pre_ln", true); },
         "post-LN only"},
        {"heads not dividing", u32("stt.sortformer.transformer.n_heads", 5), "not divisible by tf_n_heads 5"},
        {"no heads", u32("stt.sortformer.transformer.n_heads", 0), "not divisible by tf_n_heads 0"},
        {"head of another speaker count", u32("stt.sortformer.max_speakers", 3),
         "diar.single_spk_head.weight"},
        {"cache too small for the speakers", u32("stt.sortformer.stream.spkcache_len", 15), "spkcache_len"},
        {"stream value above 2^16", u32("stt.sortformer.stream.fifo_len", 70000), "fifo_len"},
    };
    murmex_test::TempDir dir;
    for (const Case & c : cases) {
        // Adds the case name to every failure in this round, since the checks look alike for all
        // cases.
        SCOPED_TRACE(c.what);
        // Every round writes over the same file, so a case never sees the edit of the one before.
        const std::string path = dir.file("bad.gguf");
        ASSERT_TRUE(murmex_test::write_edited(small_model, path, GgufEdit{c.keys, nullptr, {}}));
        // A fresh capture for each case keeps a message logged by an earlier case from satisfying
        // the check.
        murmex_test::LogCapture log;
        // Starts as OK so that the expected error can only have been written by the load.
        murmex_status status = MURMEX_STATUS_OK;
        EXPECT_EQ(load(path, &status), nullptr);
        EXPECT_EQ(status, MURMEX_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains(MURMEX_LOG_ERROR, c.message)) << c.message;
    }
    // A subsampling kernel with its axes swapped (same size) aborted ggml's convolution at the first run:
    // the front is bound with its shapes (found by the fuzz target).
    {
        const std::string path = dir.file("swapped.gguf");
        ASSERT_TRUE(murmex_test::write_edited(small_model, path,
                                              GgufEdit{nullptr,
                                                       [](ggml_context * data) {
                                                           // This callback works on the tensor headers of the
                                                           // copy, while the key section stays as it was.
                                                           ggml_tensor * t =
                                                               ggml_get_tensor(data, "enc.pre_encode.conv.0.weight");
                                                           // The kernel is bound as {3, 3, 1, c}; after the
                                                           // swap it reads {1, 3, 3, c}. The element count is
                                                           // the same, so a check on size alone would accept
                                                           // it.
                                                           std::swap(t->ne[0], t->ne[2]);
                                                           // The strides follow from the sizes and have to be
                                                           // rebuilt in rising order, each from the one before,
                                                           // so that the tensor still describes one contiguous
                                                           // block.
                                                           t->nb[1] = t->nb[0] * t->ne[0];
                                                           t->nb[2] = t->nb[1] * t->ne[1];
                                                           t->nb[3] = t->nb[2] * t->ne[2];
                                                       },
                                                       {}}));
        murmex_test::LogCapture log;
        murmex_status status = MURMEX_STATUS_OK;
        EXPECT_EQ(load(path, &status), nullptr);
        EXPECT_EQ(status, MURMEX_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains(MURMEX_LOG_ERROR, "enc.pre_encode.conv.0.weight"));
    }
    // Stream values of 0 stand for 188; without pre_ln the transformer is post-LN.
    const std::string path = dir.file("zero.gguf");
    // The counterpart of the refusals: three unusual edits that must still load.
    ASSERT_TRUE(
        murmex_test::write_edited(small_model, path,
                                  GgufEdit{[](gguf_context * g) {
                                               gguf_set_val_u32(g, "stt.sortformer.stream.chunk_len", 0);
                                               // A stored 0 has to get past the lower limit that
                                               // refused 15 above.
                                               gguf_set_val_u32(g, "stt.sortformer.stream.spkcache_len", 0);
                                               // Unlike frame_hop in the cases above, this key may
                                               // be absent.
                                               gguf_remove_key(g, "stt.sortformer.transformer.pre_ln");
                                           },
                                           nullptr,
                                           {}}));
    ModelPtr model = load(path);
    ASSERT_NE(model, nullptr);
    // Preset 0 selects no preset, so the result shows how the file's own values are resolved.
    const auto cfg = murmex::sortformer::resolve_stream_config(as_sortformer(model.get()).weights.hp, 0);
    EXPECT_EQ(cfg.chunk_len, 188);
    EXPECT_EQ(cfg.spkcache_len, 188);
}

// The same diarizer embedded in a Parakeet file: bound under the prefix, folded, and streaming to the
// reference's probabilities.
TEST(SortformerLoad, EmbeddedDiarizer) {
    const std::string host = data_dir + "/sortformer_embedded.gguf";
    ggml_context * meta = nullptr;
    // The first field is no_alloc: meta receives tensor headers without memory for their data,
    // which is enough to bind by name. The data follows once a buffer exists.
    gguf_context * gguf = gguf_init_from_file(host.c_str(), gguf_init_params{true, &meta});
    ASSERT_NE(gguf, nullptr);
    murmex::sortformer::SortformerWeights w;
    // A missing key section and a missing tensor context are each refused before anything is read
    // from the other.
    EXPECT_EQ(murmex::sortformer::load_embedded(nullptr, meta, "sortformer.", w),
              MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(murmex::sortformer::load_embedded(gguf, nullptr, "sortformer.", w),
              MURMEX_STATUS_INVALID_ARGUMENT);
    {
        murmex_test::LogCapture log;
        // The hyperparameter keys are read without the prefix, so a wrong prefix shows only at the
        // first tensor lookup, which is the first subsampling kernel.
        EXPECT_EQ(murmex::sortformer::load_embedded(gguf, meta, "other.", w), MURMEX_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains("missing tensor \"other.enc.pre_encode.conv.0.weight\""));
    }
    // The same w is used again after the failed attempt; binding clears its block lists and sets
    // the pointers anew.
    ASSERT_EQ(murmex::sortformer::load_embedded(gguf, meta, "sortformer.", w), MURMEX_STATUS_OK);
    EXPECT_STREQ(w.encoder.pre_encode.conv0_w->name, "sortformer.enc.pre_encode.conv.0.weight");
    EXPECT_EQ(w.hp.num_mels, 16);

    ggml_backend_t cpu = ggml_backend_cpu_init();
    // The bound pointers refer to the tensors of meta, so giving meta a buffer also gives one to
    // everything in w. The order is fixed: bind, allocate, load the data, then fold, because
    // folding reads the batch-norm values.
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(meta, cpu);
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(murmex::load_tensor_data(host.c_str(), gguf, meta, "test"), MURMEX_STATUS_OK);
    // The folded context and buffer go into w itself, which lets free_folded release them at the
    // end.
    ASSERT_EQ(murmex::sortformer::fold_embedded_batch_norm(w, cpu, &w.folded_ctx, &w.folded_buffer),
              MURMEX_STATUS_OK);

    murmex_test::GgufData golden(data_dir + "/sortformer_golden.gguf");
    const std::vector<float> mel = golden.floats("mel");
    // Five integers in the order of stream_config's parameters: chunk, rc, fifo, update, cache.
    const std::vector<int32_t> v = golden.ints("c0.config");
    const std::vector<float> probs = golden.floats("c0.probs");
    // One CPU back end with its default buffer type, and room for graphs of 8192 nodes.
    ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 8192, false, true);
    murmex::sortformer::DiarizerState state;
    ASSERT_EQ(murmex::sortformer::stream_diarize(state, w, "CPU", sched, 1,
                                                 stream_config(w.hp, v[0], v[1], v[2], v[3], v[4]),
                                                 mel.data(), 16, static_cast<int>(mel.size() / 16), nullptr),
              MURMEX_STATUS_OK);
    // The sizes must agree first, because the comparison below walks probs.size() values in both
    // arrays.
    ASSERT_EQ(state.probs.size(), probs.size());
    EXPECT_LE(max_abs_difference(state.probs.data(), probs.data(), probs.size()), 1e-4f);

    // The scheduler and the buffers go before the back end they were made with, and each buffer
    // goes before the context whose tensors lie in it.
    ggml_backend_sched_free(sched);
    w.free_folded();
    ggml_backend_buffer_free(buffer);
    ggml_free(meta);
    gguf_free(gguf);
    ggml_backend_free(cpu);
}

// Checks the folding arithmetic on two hand-made channels, without a model file.
TEST(SortformerLoad, FoldsBatchNorm) {
    // Room for 16 tensor headers and no data; the values live in the back-end buffer allocated
    // below.
    ggml_context * ctx = ggml_init({16 * ggml_tensor_overhead(), nullptr, true});
    murmex::sortformer::BatchNormTensors bn{
        ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2), ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2),
        ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2), ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2)};
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    // Channel 0 has variance 0, so only the epsilon 1e-5 keeps the division finite. Channel 1 has
    // 3.99999 + 1e-5 = 4, so its scale is 2 / 2 = 1 and its shift is 0.5 - 1 * 1 = -0.5.
    const float gamma[2] = {1.0f, 2.0f}, beta[2] = {0.0f, 0.5f}, mean[2] = {0.0f, 1.0f},
                var[2] = {0.0f, 3.99999f};
    ggml_backend_tensor_set(bn.weight, gamma, 0, sizeof gamma);
    ggml_backend_tensor_set(bn.bias, beta, 0, sizeof beta);
    ggml_backend_tensor_set(bn.running_mean, mean, 0, sizeof mean);
    ggml_backend_tensor_set(bn.running_var, var, 0, sizeof var);
    std::vector<murmex::ConformerLayerWeights> layers(1);
    ggml_context * out_ctx = nullptr;
    ggml_backend_buffer_t out_buffer = nullptr;
    ASSERT_EQ(murmex::sortformer::fold_batch_norm(layers, {bn}, 2, cpu, &out_ctx, &out_buffer),
              MURMEX_STATUS_OK);
    float scale[2], shift[2];
    ggml_backend_tensor_get(layers[0].bn_scale, scale, 0, sizeof scale);
    ggml_backend_tensor_get(layers[0].bn_shift, shift, 0, sizeof shift);
    EXPECT_FLOAT_EQ(scale[0], 1.0f / std::sqrt(1e-5f));
    EXPECT_FLOAT_EQ(shift[0], 0.0f);
    EXPECT_FLOAT_EQ(scale[1], 1.0f);
    EXPECT_FLOAT_EQ(shift[1], -0.5f);
    // Nothing to fold for no blocks.
    std::vector<murmex::ConformerLayerWeights> none;
    // The empty list returns before the output pointers are checked, so null is accepted for both
    // here.
    EXPECT_EQ(murmex::sortformer::fold_batch_norm(none, {}, 2, cpu, nullptr, nullptr), MURMEX_STATUS_OK);
    ggml_backend_buffer_free(out_buffer);
    ggml_free(out_ctx);
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
    ggml_backend_free(cpu);
}

} // namespace
} // namespace sortformer_test
