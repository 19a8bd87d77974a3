// The Cohere model file: its keys and their checks, and the binding of its tensors.

#include "arch/cohere/hparams.h"
#include "arch/cohere/weights.h"
#include "log_capture.h"
#include "small_model.h"

#include "support/gguf_writer.h"

#include <gguf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <unistd.h>

namespace cohere_test {
namespace {

using murmex::cohere::HParams;
using murmex::cohere::Weights;
using murmex_test::LogCapture;

// Checks the two steps that turn a GGUF file into a usable model description: read_hparams takes
// the keys, then bind_tensors matches the tensors against them. The order matters, because the
// expected shapes come from the hyperparameters. Key tests fill a writer in memory and read its
// context directly, while tensor tests go through a file on disk held by TensorFile. The
// vocabulary size is not among the keys read, so the tensor tests set it themselves before
// binding. A refusal is checked by its status and its log message together, since different faults
// share one status.
murmex_status read_keys(const SmallModel & m, HParams & hp) {
    test_support::GgufWriter w;
    m.fill(w);
    return murmex::cohere::read_hparams(w.context(), hp);
}

// These helpers return an edit that SmallModel applies while filling the writer. The lambda copies
// the key pointer and not its text, so the key must outlive the edit; the string literals used
// here do.
std::function<void(test_support::GgufWriter &)> set_u32(const char * key, uint32_t v) {
    return [=](test_support::GgufWriter & w) { w.set_u32(key, v); };
}
// The value is held as a pointer too, with the same demand on its lifetime. Used on a numeric key,
// this changes the key's type, which is how a mistyped file is made.
std::function<void(test_support::GgufWriter &)> set_str(const char * key, const char * v) {
    return [=](test_support::GgufWriter & w) { w.set_str(key, v); };
}
std::function<void(test_support::GgufWriter &)> set_f32(const char * key, float v) {
    return [=](test_support::GgufWriter & w) { w.set_f32(key, v); };
}
// Works only if the edit runs after the model has written its own keys; before that there would be
// nothing to remove.
std::function<void(test_support::GgufWriter &)> drop(const char * key) {
    return [=](test_support::GgufWriter & w) { gguf_remove_key(w.context(), key); };
}

TEST(CohereKeys, SmallModelReadsWithTheOptionalDefaults) {
    HParams hp;
    ASSERT_EQ(read_keys(SmallModel{}, hp), MURMEX_STATUS_OK);
    EXPECT_EQ(hp.encoder.n_layers, 2);
    EXPECT_EQ(hp.encoder.conv_kernel, 3);
    EXPECT_TRUE(hp.encoder.use_bias);
    EXPECT_EQ(hp.decoder.max_seq_len, 32);
    EXPECT_EQ(hp.decoder_start_token_id, 4);
    EXPECT_TRUE(hp.log_softmax);
    EXPECT_TRUE(hp.tied_weights);
    EXPECT_EQ(hp.frontend.pad_mode, "reflect");
    EXPECT_FLOAT_EQ(hp.frontend.pre_emphasis, 0.97f);
}

TEST(CohereKeys, AcceptedEdges) {
    struct Case {
        const char * what;
        std::function<void(test_support::GgufWriter &)> edit;
    };
    // Values at the edge of what is accepted: a window of 512 equals n_fft and passes, while 513
    // is refused in the next test. A pos_emb_max_len of 0 means no limit, unlike a layer count of
    // 0, which is an error.
    const Case cases[] = {
        {"win_length equal to n_fft", set_u32("stt.frontend.win_length", 512)},
        {"swish", set_str("stt.cohere.decoder.activation", "swish")},
        {"silu", set_str("stt.cohere.decoder.activation", "silu")},
        {"constant padding", set_str("stt.frontend.pad_mode", "constant")},
        {"80 mels (refused by the encoder graph, not here)", set_u32("stt.frontend.num_mels", 80)},
        {"no length limit", set_u32("stt.cohere.encoder.pos_emb_max_len", 0)},
    };
    for (const Case & c : cases) {
        SmallModel m;
        m.edit = c.edit;
        HParams hp;
        EXPECT_EQ(read_keys(m, hp), MURMEX_STATUS_OK) << c.what;
    }
    SmallModel m;
    m.edit = set_str("stt.cohere.decoder.activation", "swish");
    HParams hp;
    ASSERT_EQ(read_keys(m, hp), MURMEX_STATUS_OK);
    // Shows that the activation name reaches the choice the decoder makes, beyond merely being
    // accepted.
    EXPECT_FALSE(murmex::cohere::uses_relu(hp.decoder));
}

TEST(CohereKeys, RefusedFilesNameTheirFault) {
    struct Case {
        std::function<void(test_support::GgufWriter &)> edit;
        const char * message;
    };
    // A missing or mistyped key is reported by its name; use_bias is refused as an integer even
    // though 1 could be read as true. Rules between values print their numbers: 16 leaves a
    // remainder of 1 over 3 heads and over 5, and 400 lies between the powers 256 and 512.
    const Case cases[] = {
        {drop("stt.cohere.decoder.max_seq_len"), "stt.cohere.decoder.max_seq_len"},
        {drop("stt.cohere.decoder_start_token_id"), "stt.cohere.decoder_start_token_id"},
        {drop("stt.frontend.dither"), "stt.frontend.dither"},
        {set_str("stt.cohere.encoder.d_model", "wide"), "stt.cohere.encoder.d_model"},
        {set_u32("stt.cohere.encoder.use_bias", 1), "stt.cohere.encoder.use_bias"},
        {set_u32("stt.cohere.encoder.d_model", 1u << 20), "stt.cohere.encoder.d_model"},
        {set_u32("stt.cohere.encoder.n_layers", 0), "cohere: encoder hparams must be positive"},
        {set_u32("stt.cohere.encoder.n_heads", 3),
         "cohere: encoder d_model (16) not divisible by n_heads (3)"},
        {set_u32("stt.cohere.encoder.conv_kernel", 4), "cohere: encoder conv_kernel (4) must be odd"},
        {set_u32("stt.cohere.decoder.inner_size", 0), "cohere: decoder hparams must be positive"},
        {set_u32("stt.cohere.decoder.n_heads", 5),
         "cohere: decoder hidden (16) not divisible by n_heads (5)"},
        {set_str("stt.cohere.decoder.activation", "gelu"), "cohere: unsupported decoder activation \"gelu\""},
        {set_u32("stt.frontend.hop_length", 0), "cohere: frontend dimensions must be positive"},
        {set_u32("stt.frontend.win_length", 513), "cohere: frontend win_length (513) > n_fft (512)"},
        {set_f32("stt.frontend.f_min", 8000.0f), "cohere: frontend mel band invalid"},
        {set_f32("stt.frontend.f_min", -1.0f), "cohere: frontend mel band invalid"},
        {set_str("stt.frontend.type", "raw"), "cohere: unsupported frontend type \"raw\""},
        {set_str("stt.frontend.window", "hamming"), "cohere: unsupported frontend window \"hamming\""},
        {set_str("stt.frontend.normalize", "none"), "cohere: unsupported frontend normalize \"none\""},
        {set_u32("stt.frontend.n_fft", 400), "cohere: frontend n_fft (400) must be a power of 2"},
        {set_str("stt.frontend.pad_mode", "edge"), "cohere: unsupported frontend pad_mode \"edge\""},
    };
    for (const Case & c : cases) {
        SmallModel m;
        m.edit = c.edit;
        HParams hp;
        // Opened for each case, so a message must come from this read and not from an earlier one.
        LogCapture log;
        EXPECT_EQ(read_keys(m, hp), MURMEX_STATUS_GGUF_LOAD_ERROR) << c.message;
        EXPECT_TRUE(log.contains(MURMEX_LOG_ERROR, c.message)) << c.message;
    }
    HParams hp;
    // A null context is the caller's mistake and has its own status, apart from that of a faulty
    // file.
    EXPECT_EQ(murmex::cohere::read_hparams(nullptr, hp), MURMEX_STATUS_INVALID_ARGUMENT);
}

// The file written to disk and read back without data, as the load reads it.
class TensorFile {
public:
    // If the write fails, the failure is recorded and both handles stay null; bind then passes a
    // null context to read_hparams, which answers with an invalid argument.
    explicit TensorFile(const SmallModel & m)
        : path_((std::filesystem::temp_directory_path() /
                 ("cohere-" + std::to_string(getpid()) + "-" + std::to_string(counter_++) + ".gguf"))
                    .string()) {
        std::string why;
        if (!m.write(path_, why)) {
            ADD_FAILURE() << why;
            return;
        }
        // The true is no_alloc: ctx_ receives names, types and shapes without data, which is all
        // that binding looks at.
        gguf_init_params params = {true, &ctx_};
        gguf_ = gguf_init_from_file(path_.c_str(), params);
    }
    // The two contexts are separate allocations, and gguf_free does not release the ggml one.
    // Either may be null after a failed open.
    ~TensorFile() {
        if (gguf_ != nullptr) {
            gguf_free(gguf_);
        }
        if (ctx_ != nullptr) {
            ggml_free(ctx_);
        }
        std::filesystem::remove(path_);
    }
    // A copy would free both contexts a second time and remove the file under the other owner.
    TensorFile(const TensorFile &) = delete;
    TensorFile & operator=(const TensorFile &) = delete;

    // Reads the keys and then binds, stopping at the first failure with w untouched by the
    // binding. hp.vocab_size must be set beforehand, as the embedding rows and the head bias are
    // compared with it.
    murmex_status bind(HParams & hp, Weights & w) const {
        if (const murmex_status s = murmex::cohere::read_hparams(gguf_, hp); s != MURMEX_STATUS_OK) {
            return s;
        }
        return murmex::cohere::bind_tensors(ctx_, hp, w);
    }

private:
    static inline int counter_ = 0;
    std::string path_;
    gguf_context * gguf_ = nullptr;
    // The bound weights point into this context, so the TensorFile must outlive any use of them.
    ggml_context * ctx_ = nullptr;
};

TEST(CohereTensors, EveryHandleIsBound) {
    SmallModel m;
    // Q8_0 packs 32 values to a block and a row must be whole blocks, so the widths below are
    // raised to 32 and 64; the usual width of 16 would not fill one block.
    m.matrix_type = GGML_TYPE_Q8_0;
    m.d = 32;
    m.h = 32;
    m.enc_ff = 64;
    m.inner = 64;
    m.channels = 2; // 2 x 16 sub-sampled bands: one Q8_0 block
    // The embedding has a type of its own, so one file shows both quantised matrices and a
    // half-precision table being accepted.
    m.embed_type = GGML_TYPE_F16;
    TensorFile file(m);
    HParams hp;
    hp.vocab_size = m.vocab;
    Weights w;
    ASSERT_EQ(file.bind(hp, w), MURMEX_STATUS_OK);
    // Asserted before the loops, which would pass without checking anything on empty lists.
    ASSERT_EQ(w.encoder.layers.size(), 2u);
    ASSERT_EQ(w.dec_layers.size(), 2u);
    for (const auto & b : w.encoder.layers) {
        EXPECT_NE(b.q_b, nullptr);
        EXPECT_NE(b.ff2_linear2_b, nullptr);
        EXPECT_NE(b.out_norm_b, nullptr);
        EXPECT_EQ(b.bn_scale, nullptr); // made by the load
    }
    // The batch norm sources are kept outside the layers, since the load folds them into bn_scale
    // and bn_shift.
    for (const auto & bn : w.batch_norms) {
        EXPECT_NE(bn.running_var, nullptr);
    }
    for (const auto & l : w.dec_layers) {
        EXPECT_NE(l.norm1_w, nullptr);
        EXPECT_NE(l.cross_o_b, nullptr);
        EXPECT_NE(l.ffn_down_b, nullptr);
    }
    EXPECT_EQ(w.token_embed->type, GGML_TYPE_F16);
    EXPECT_EQ(w.head_b->ne[0], m.vocab);
    EXPECT_NE(w.pos_enc, nullptr);
    EXPECT_NE(w.final_norm_b, nullptr);
    EXPECT_NE(w.encoder.pre_encode.out_b, nullptr);
}

TEST(CohereTensors, RefusedTensorsNameTheirFault) {
    struct Case {
        const char * what;
        std::function<void(SmallModel &)> change;
        const char * message;
    };
    // The unchanged model has width 16, 24 pieces, a kernel of 3 and a decoder length of 32; each
    // case departs from this in one tensor.
    const Case cases[] = {
        {"missing embedding", [](SmallModel & m) { m.omit = {"dec.embed.token.weight"}; },
         "cohere: missing tensor \"dec.embed.token.weight\""},
        {"embedding width",
         [](SmallModel & m) {
             // ne[0] is the length of a row and ne[1] the number of rows, so this halves the width
             // and leaves the 24 rows right.
             m.reshaped = "dec.embed.token.weight";
             m.reshaped_ne = {8, 24};
         },
         "cohere: dec.embed.token.weight ne[0]=8, expected 16"},
        {"embedding rows beside the tokenizer",
         [](SmallModel & m) {
             // Here the width is right and one row is missing, which reaches the second check on
             // the same tensor.
             m.reshaped = "dec.embed.token.weight";
             m.reshaped_ne = {16, 23};
         },
         "cohere: dec.embed.token.weight has 23 rows, the tokenizer 24 pieces"},
        {"embedding of a type the head cannot multiply", [](SmallModel & m) { m.embed_type = GGML_TYPE_I32; },
         "dec.embed.token.weight"},
        {"missing head bias", [](SmallModel & m) { m.omit = {"head.bias"}; }, "head.bias"},
        {"head bias of another length",
         [](SmallModel & m) {
             m.reshaped = "head.bias";
             m.reshaped_ne = {23};
         },
         "head.bias"},
        {"missing block bias", [](SmallModel & m) { m.omit = {"enc.blocks.1.attn.linear_q.bias"}; },
         "enc.blocks.1.attn.linear_q.bias"},
        {"missing running variance", [](SmallModel & m) { m.omit = {"enc.blocks.0.conv.bn.running_var"}; },
         "enc.blocks.0.conv.bn.running_var"},
        {"depthwise kernel of another size",
         [](SmallModel & m) {
             // The first dimension is the kernel length, 5 where the key says 3.
             m.reshaped = "enc.blocks.0.conv.depthwise.weight";
             m.reshaped_ne = {5, 1, 16};
         },
         "enc.blocks.0.conv.depthwise.weight"},
        {"missing decoder layer tensor", [](SmallModel & m) { m.omit = {"dec.blocks.1.ff.dense_out.bias"}; },
         "dec.blocks.1.ff.dense_out.bias"},
        {"position table too short",
         [](SmallModel & m) {
             // One position short of the 32 that max_seq_len asks for, the smallest table that
             // must be refused.
             m.reshaped = "dec.embed.pos_enc";
             m.reshaped_ne = {16, 31};
         },
         "dec.embed.pos_enc"},
        {"sub-sampled width",
         [](SmallModel & m) {
             // The width is channels times the 16 sub-sampled bands; 60 is not a multiple of 16,
             // so no channel count could fit it.
             m.reshaped = "enc.pre_encode.out.weight", m.reshaped_ne = {60, 16};
         },
         "enc.pre_encode.out.weight"},
    };
    for (const Case & c : cases) {
        SmallModel m;
        c.change(m);
        TensorFile file(m);
        HParams hp;
        // Stands in for the tokenizer's count, which the load would supply, and survives the key
        // reading inside bind.
        hp.vocab_size = 24;
        Weights w;
        LogCapture log;
        EXPECT_EQ(file.bind(hp, w), MURMEX_STATUS_GGUF_LOAD_ERROR) << c.what;
        EXPECT_TRUE(log.contains(MURMEX_LOG_ERROR, c.message)) << c.what;
    }
    HParams hp;
    Weights w;
    // As with the keys, a null context counts as a bad argument and not as a bad file.
    EXPECT_EQ(murmex::cohere::bind_tensors(nullptr, hp, w), MURMEX_STATUS_INVALID_ARGUMENT);
}

// The file the converter wrote from the transformers class passes the same checks.
TEST(CohereTensors, TheConvertedReferenceModelBinds) {
    const std::string path = std::string(COHERE_TEST_DIR) + "/golden/cohere.gguf";
    ggml_context * ctx = nullptr;
    // Shapes alone are enough here too, so the tensor data is not loaded.
    gguf_init_params params = {true, &ctx};
    gguf_context * gguf = gguf_init_from_file(path.c_str(), params);
    ASSERT_NE(gguf, nullptr) << path;
    HParams hp;
    EXPECT_EQ(murmex::cohere::read_hparams(gguf, hp), MURMEX_STATUS_OK);
    EXPECT_EQ(hp.encoder.conv_kernel, 9);
    EXPECT_EQ(hp.decoder.max_seq_len, 256);
    // The size is the length of the token list in the file itself. It must be set before the
    // binding, which checks the embedding and the head bias against it.
    hp.vocab_size = static_cast<int32_t>(gguf_get_arr_n(gguf, gguf_find_key(gguf, "tokenizer.ggml.tokens")));
    Weights w;
    EXPECT_EQ(murmex::cohere::bind_tensors(ctx, hp, w), MURMEX_STATUS_OK);
    // Freed after the last use of w, whose handles point into ctx.
    gguf_free(gguf);
    ggml_free(ctx);
}

} // namespace
} // namespace cohere_test
