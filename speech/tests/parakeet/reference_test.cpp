// The library against transformers' Parakeet classes (tools/reference/parakeet_reference.py): model files
// converted from ParakeetForTDT, ParakeetForRNNT and ParakeetForCTC with random weights, the encoder on
// ParakeetFeatureExtractor's features, each head alone on given frames, and the whole run on speech.
#include "arch/parakeet/results.h"
#include "blocks/conformer.h"
#include "test_helpers.h"

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <gguf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

namespace {

using namespace parakeet_test;
namespace pk = murmex::parakeet;

// PARAKEET_REFERENCE_DIR points the tests at files the script wrote elsewhere (its real-width models).
const std::string golden_dir = [] {
    const char * dir = std::getenv("PARAKEET_REFERENCE_DIR");
    return std::string(dir != nullptr && dir[0] != '\0' ? dir : MURMEX_GOLDEN_DIR);
}();

struct Golden {
    Golden() {
        gguf_init_params params{false, &data};
        gguf = gguf_init_from_file((golden_dir + "/parakeet_reference.gguf").c_str(), params);
    }
    ~Golden() {
        if (gguf != nullptr) {
            gguf_free(gguf);
        }
        if (data != nullptr) {
            ggml_free(data);
        }
    }
    const ggml_tensor * tensor(const std::string & name) const { return ggml_get_tensor(data, name.c_str()); }
    std::vector<float> floats(const std::string & name) const {
        const ggml_tensor * t = tensor(name);
        const float * p = static_cast<const float *>(t->data);
        return std::vector<float>(p, p + ggml_nelements(t));
    }
    // Rows of (token id, frame, duration).
    std::vector<std::array<int32_t, 3>> tokens(const std::string & key) const {
        const ggml_tensor * t = tensor(key + ".tokens");
        const auto * p = static_cast<const int32_t *>(t->data);
        std::vector<std::array<int32_t, 3>> rows(static_cast<size_t>(ggml_nelements(t) / 3));
        for (size_t i = 0; i < rows.size(); ++i) {
            rows[i] = {p[3 * i], p[3 * i + 1], p[3 * i + 2]};
        }
        return rows;
    }
    gguf_context * gguf = nullptr;
    ggml_context * data = nullptr;
};

ModelPtr load_golden(const std::string & head) {
    murmex_model * model = nullptr;
    const std::string path = golden_dir + "/parakeet_" + head + ".gguf";
    EXPECT_EQ(murmex_model_load_file(path.c_str(), nullptr, &model), MURMEX_STATUS_OK) << path;
    return ModelPtr(model);
}

// The encoder graph of `model` on the golden mel, single-threaded on the CPU.
std::vector<float> encode_golden_mel(const ModelPtr & model, const Golden & golden) {
    const auto & m = internals(model);
    const ggml_tensor * mel = golden.tensor("mel");
    const int frames = static_cast<int>(mel->ne[0]);
    ggml_init_params params{64 * 1024 * 1024, nullptr, true};
    ggml_context * ctx = ggml_init(params);
    pk::EncoderGraph g;
    pk::build_encoder_graph(g, ctx, m.weights.encoder, pk::encoder_params(m.hparams), frames,
                            murmex::conformer::flash_kv_f32, "CPU", nullptr, 1, 0);
    std::vector<float> out;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, 1);
    ggml_backend_buffer_t buffer = g.graph != nullptr ? ggml_backend_alloc_ctx_tensors(ctx, cpu) : nullptr;
    if (buffer != nullptr) {
        const std::vector<float> mel_values = golden.floats("mel");
        ggml_backend_tensor_set(g.mel_in, mel_values.data(), 0, ggml_nbytes(g.mel_in));
        std::vector<float> pos;
        const int64_t n_pos = g.pos_emb_in->ne[1];
        pk::fill_pos_table(pos, m.hparams.d_model, n_pos, (n_pos - 1) / 2);
        ggml_backend_tensor_set(g.pos_emb_in, pos.data(), 0, ggml_nbytes(g.pos_emb_in));
        if (ggml_backend_graph_compute(cpu, g.graph) == GGML_STATUS_SUCCESS) {
            out.resize(static_cast<size_t>(ggml_nelements(g.output)));
            ggml_backend_tensor_get(g.output, out.data(), 0, ggml_nbytes(g.output));
        }
        ggml_backend_buffer_free(buffer);
    }
    ggml_backend_free(cpu);
    ggml_free(ctx);
    return out;
}

// The encoder graph of `model` on band-major `mel` with its own positional projection, one thread.
std::vector<float> encode_mel(const ModelPtr & model, const std::vector<float> & mel, int frames) {
    const auto & m = internals(model);
    ggml_init_params params{64 * 1024 * 1024, nullptr, true};
    ggml_context * ctx = ggml_init(params);
    pk::EncoderGraph g;
    pk::build_encoder_graph(g, ctx, m.weights.encoder, pk::encoder_params(m.hparams), frames,
                            murmex::conformer::flash_kv_auto, "CPU", nullptr, 1, 0);
    std::vector<float> out;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, 1);
    ggml_backend_buffer_t buffer = g.graph != nullptr ? ggml_backend_alloc_ctx_tensors(ctx, cpu) : nullptr;
    if (buffer != nullptr && g.pos_emb_in != nullptr) {
        ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
        std::vector<float> pos;
        const int64_t n_pos = g.pos_emb_in->ne[1];
        pk::fill_pos_table(pos, m.hparams.d_model, n_pos, (n_pos - 1) / 2);
        ggml_backend_tensor_set(g.pos_emb_in, pos.data(), 0, ggml_nbytes(g.pos_emb_in));
        if (ggml_backend_graph_compute(cpu, g.graph) == GGML_STATUS_SUCCESS) {
            out.resize(static_cast<size_t>(ggml_nelements(g.output)));
            ggml_backend_tensor_get(g.output, out.data(), 0, ggml_nbytes(g.output));
        }
    }
    if (buffer != nullptr) {
        ggml_backend_buffer_free(buffer);
    }
    ggml_backend_free(cpu);
    ggml_free(ctx);
    return out;
}

double relative_error(const std::vector<float> & out, const std::vector<float> & expected) {
    double err = 0.0, norm = 0.0;
    for (size_t i = 0; i < out.size() && i < expected.size(); ++i) {
        err += (out[i] - expected[i]) * double(out[i] - expected[i]);
        norm += expected[i] * double(expected[i]);
    }
    return std::sqrt(err / norm);
}

TEST(ParakeetReference, EncoderMatchesParakeetEncoder) {
    Golden golden;
    ASSERT_NE(golden.gguf, nullptr);
    ModelPtr model = load_golden("tdt");
    ASSERT_NE(model, nullptr);
    const std::vector<float> out = encode_golden_mel(model, golden);
    const std::vector<float> expected = golden.floats("enc");
    ASSERT_EQ(out.size(), expected.size());
    // The reference runs in float64, the graph in float32. Most of the difference (2.4e-4 of it) is the
    // subsampling's pointwise convolutions, whose im2col ggml_conv_2d stores as F16; rounding their
    // inputs and kernels to F16 in the reference leaves 1.5e-5.
    const double relative = relative_error(out, expected);
    EXPECT_LT(relative, 4e-4);
    RecordProperty("relative_error", std::to_string(relative));
}

// A session projects the relative positions once and later runs read them: a first run, a longer one that
// makes the session project again, and a shorter one reading a window of the longer projection all give the
// encoder output of a graph that projects its own positions.
TEST(ParakeetReference, RunsOnTheSessionsProjectedPositionsMatchTheEncoderGraph) {
    const std::vector<float> fox = read_pcm16_wav(std::string(PARAKEET_TEST_DATA) + "/quick_fox.wav");
    ASSERT_GT(fox.size(), 40000u);
    // Three times the sentence: past the frames the first run's projection covers.
    std::vector<float> audio;
    for (int i = 0; i < 3; ++i) {
        audio.insert(audio.end(), fox.begin(), fox.end());
    }
    for (const std::string head : {"tdt", "tdt_q8_0"}) {
        SCOPED_TRACE(head);
        ModelPtr model = load_golden(head);
        ASSERT_NE(model, nullptr);
        murmex_session_params sp;
        murmex_session_params_init(&sp);
        sp.n_threads = 2;
        murmex_session * raw = nullptr;
        ASSERT_EQ(murmex_session_init(model.get(), &sp, &raw), MURMEX_STATUS_OK);
        SessionPtr session(raw);
        const auto & s = *static_cast<const pk::ParakeetSession *>(session.get());
        const int n_mels = internals(model).hparams.num_mels;
        int64_t covered = 0;
        for (const size_t samples : {size_t{16000}, audio.size(), size_t{24000}}) {
            SCOPED_TRACE(samples);
            murmex_run_params rp;
            murmex_run_params_init(&rp);
            ASSERT_EQ(murmex_run(session.get(), audio.data(), static_cast<int>(samples), &rp),
                      MURMEX_STATUS_OK);
            ASSERT_GT(s.positions.view.frames, 0);
            EXPECT_GE(s.positions.view.frames, covered);
            EXPECT_TRUE(samples != audio.size() || s.positions.view.frames > covered);
            covered = s.positions.view.frames;
            const std::vector<float> expected =
                encode_mel(model, s.mel, static_cast<int>(s.mel.size() / static_cast<size_t>(n_mels)));
            ASSERT_EQ(s.enc_out.size(), expected.size());
            EXPECT_LT(relative_error(s.enc_out, expected), 1e-5);
        }
    }
}

// The converter's Q8_0 output loads (matrices Q8_0, convolutions F16, vectors F32) and stays close.
TEST(ParakeetReference, QuantisedConversionStaysClose) {
    Golden golden;
    ASSERT_NE(golden.gguf, nullptr);
    ModelPtr model = load_golden("tdt_q8_0");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(internals(model).weights.encoder.layers[0].ff1_linear1_w->type, GGML_TYPE_Q8_0);
    EXPECT_EQ(internals(model).weights.encoder.layers[0].dw_w->type, GGML_TYPE_F16);
    // On x86 with AVX2 the encoder's Q8_0 matrices are kept interleaved for the integer kernels.
    if (ggml_cpu_has_avx2() && ggml_cpu_has_f16c()) {
        const ggml_tensor * ff = internals(model).weights.encoder.layers[0].ff1_linear1_w;
        ASSERT_NE(ff->buffer, nullptr);
        EXPECT_STREQ(ggml_backend_buffer_name(ff->buffer), "CPU_REPACK");
    }
    const std::vector<float> out = encode_golden_mel(model, golden);
    ASSERT_EQ(out.size(), golden.floats("enc").size());
    const double relative = relative_error(out, golden.floats("enc"));
    EXPECT_LT(relative, 3e-2);
    RecordProperty("relative_error", std::to_string(relative));
}

TEST(ParakeetReference, GreedyHeadsMatchGenerateOnGivenFrames) {
    Golden golden;
    ASSERT_NE(golden.gguf, nullptr);
    const std::vector<float> frames = golden.floats("frames");
    const ggml_tensor * ft = golden.tensor("frames");
    const int d = static_cast<int>(ft->ne[0]);
    const int t = static_cast<int>(ft->ne[1]);
    for (const std::string head : {"tdt", "rnnt", "ctc"}) {
        SCOPED_TRACE(head);
        ModelPtr model = load_golden(head);
        ASSERT_NE(model, nullptr);
        const auto & dw = internals(model).decoder;
        std::vector<pk::DecodedToken> out;
        murmex_status status = MURMEX_STATUS_OK;
        if (head == "tdt") {
            status = pk::decode_tdt(dw, frames.data(), t, d, 2, out);
        } else if (head == "rnnt") {
            status = pk::decode_rnnt(dw, frames.data(), t, d, 2, out);
        } else {
            status = pk::decode_ctc(dw, frames.data(), t, d, 2, out);
        }
        ASSERT_EQ(status, MURMEX_STATUS_OK);
        const auto expected = golden.tokens(head + ".frames");
        const std::vector<float> confidence = golden.floats(head + ".frames.confidence");
        ASSERT_FALSE(expected.empty());
        ASSERT_EQ(out.size(), expected.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].token_id, expected[i][0]) << i;
            EXPECT_EQ(out[i].frame, expected[i][1]) << i;
            EXPECT_EQ(out[i].duration, expected[i][2]) << i;
            EXPECT_NEAR(out[i].confidence, confidence[i], 1e-4f) << i;
        }
    }
}

// Speech made by espeak-ng through murmex_run: our front end, encoder and decoder against the feature
// extractor, encoder and generate() of the reference, token for token.
TEST(ParakeetReference, SpeechThroughTheRunMatchesGenerate) {
    Golden golden;
    ASSERT_NE(golden.gguf, nullptr);
    const std::vector<float> audio = read_pcm16_wav(std::string(PARAKEET_TEST_DATA) + "/quick_fox.wav");
    ASSERT_GT(audio.size(), 40000u);
    for (const std::string head : {"tdt", "rnnt", "ctc"}) {
        SCOPED_TRACE(head);
        ModelPtr model = load_golden(head);
        ASSERT_NE(model, nullptr);
        murmex_session_params sp;
        murmex_session_params_init(&sp);
        sp.n_threads = 2;
        murmex_session * raw = nullptr;
        ASSERT_EQ(murmex_session_init(model.get(), &sp, &raw), MURMEX_STATUS_OK);
        SessionPtr session(raw);
        murmex_run_params rp;
        murmex_run_params_init(&rp);
        rp.timestamps = MURMEX_TIMESTAMPS_TOKEN;
        ASSERT_EQ(murmex_run(session.get(), audio.data(), static_cast<int>(audio.size()), &rp),
                  MURMEX_STATUS_OK);
        // The run's results list no special pieces nor locale tags (here the unknown piece and <en-US>);
        // generate() keeps every token.
        std::vector<std::array<int32_t, 3>> expected;
        for (const auto & row : golden.tokens(head + ".speech")) {
            if (!pk::is_locale_tag_token(internals(model).vocab, row[0])) {
                expected.push_back(row);
            }
        }
        std::vector<murmex_token> got(static_cast<size_t>(murmex_n_tokens(session.get())));
        std::ostringstream listing;
        for (size_t i = 0; i < got.size(); ++i) {
            murmex_token_init(&got[i]);
            ASSERT_EQ(murmex_get_token(session.get(), static_cast<int>(i), &got[i]), MURMEX_STATUS_OK);
            listing << ' ' << got[i].id << '@' << got[i].t0_ms;
        }
        ASSERT_EQ(got.size(), expected.size()) << listing.str();
        constexpr int64_t frame_ms = 80; // 8x subsampling of 10 ms frames
        for (size_t i = 0; i < expected.size(); ++i) {
            const murmex_token & tok = got[i];
            EXPECT_EQ(tok.id, expected[i][0]) << i;
            EXPECT_EQ(tok.t0_ms, frame_ms * expected[i][1]) << i;
            EXPECT_EQ(tok.t1_ms, frame_ms * (expected[i][1] + expected[i][2])) << i;
        }
    }
}

} // namespace

namespace {

// Length masking: the reference decodes a shorter utterance padded to a longer one and masked; our run of
// that utterance alone, with the model's length masking on, must give the same tokens.
TEST(ParakeetReference, LengthMaskingMatchesAPaddedUtterance) {
    Golden golden;
    ASSERT_NE(golden.gguf, nullptr);
    const int64_t samples_key = gguf_find_key(golden.gguf, "masked.samples");
    ASSERT_GE(samples_key, 0);
    const int32_t samples = gguf_get_val_i32(golden.gguf, samples_key);
    std::vector<float> audio = read_pcm16_wav(std::string(PARAKEET_TEST_DATA) + "/quick_fox.wav");
    ASSERT_LT(samples, static_cast<int32_t>(audio.size()));
    audio.resize(static_cast<size_t>(samples));

    ggml_context * data = nullptr;
    gguf_init_params params{false, &data};
    gguf_context * file = gguf_init_from_file((golden_dir + "/parakeet_tdt.gguf").c_str(), params);
    ASSERT_NE(file, nullptr);
    // The golden TDT model with length masking switched on.
    gguf_context * copy = gguf_init_empty();
    gguf_set_kv(copy, file);
    for (ggml_tensor * t = ggml_get_first_tensor(data); t != nullptr; t = ggml_get_next_tensor(data, t)) {
        gguf_add_tensor(copy, t);
    }
    gguf_set_val_str(copy, "stt.parakeet.encoder.length_masking", "kestrel");
    murmex_test::TempDir dir;
    const std::string path = dir.file("masked.gguf");
    const bool written = gguf_write_to_file(copy, path.c_str(), false);
    gguf_free(copy);
    gguf_free(file);
    ggml_free(data);
    ASSERT_TRUE(written);

    murmex_model * raw_model = nullptr;
    ASSERT_EQ(murmex_model_load_file(path.c_str(), nullptr, &raw_model), MURMEX_STATUS_OK);
    ModelPtr model(raw_model);
    murmex_session_params sp;
    murmex_session_params_init(&sp);
    sp.n_threads = 2;
    murmex_session * raw = nullptr;
    ASSERT_EQ(murmex_session_init(model.get(), &sp, &raw), MURMEX_STATUS_OK);
    SessionPtr session(raw);
    murmex_run_params rp;
    murmex_run_params_init(&rp);
    rp.timestamps = MURMEX_TIMESTAMPS_TOKEN;
    ASSERT_EQ(murmex_run(session.get(), audio.data(), static_cast<int>(audio.size()), &rp), MURMEX_STATUS_OK);
    std::vector<std::array<int32_t, 3>> expected;
    for (const auto & row : golden.tokens("tdt.masked")) {
        if (!pk::is_locale_tag_token(internals(model).vocab, row[0])) {
            expected.push_back(row);
        }
    }
    ASSERT_FALSE(expected.empty());
    std::ostringstream listing;
    std::vector<murmex_token> got(static_cast<size_t>(murmex_n_tokens(session.get())));
    for (size_t i = 0; i < got.size(); ++i) {
        murmex_token_init(&got[i]);
        ASSERT_EQ(murmex_get_token(session.get(), static_cast<int>(i), &got[i]), MURMEX_STATUS_OK);
        listing << ' ' << got[i].id << '@' << got[i].t0_ms;
    }
    ASSERT_EQ(got.size(), expected.size()) << listing.str();
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(got[i].id, expected[i][0]) << i;
        EXPECT_EQ(got[i].t0_ms, 80 * expected[i][1]) << i;
        EXPECT_EQ(got[i].t1_ms, 80 * (expected[i][1] + expected[i][2])) << i;
    }
    // Without the masks the same audio decodes differently, so the comparison above rests on them.
    ModelPtr plain = load_golden("tdt");
    murmex_session * raw_plain = nullptr;
    ASSERT_EQ(murmex_session_init(plain.get(), &sp, &raw_plain), MURMEX_STATUS_OK);
    SessionPtr unmasked(raw_plain);
    ASSERT_EQ(murmex_run(unmasked.get(), audio.data(), static_cast<int>(audio.size()), &rp),
              MURMEX_STATUS_OK);
    EXPECT_NE(murmex_n_tokens(unmasked.get()), static_cast<int>(expected.size()));
}

} // namespace
