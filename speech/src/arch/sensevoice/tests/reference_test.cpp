// The library against transformers' Fun-ASR-Nano encoder with our prefix frames and CTC head
// (tools/reference/sensevoice_reference.py) on the converted small model: features, CTC log-probabilities
// and greedy ids of a WAV, single, in a padded batch of the encoder, and through the batch run.

#include "arch/sensevoice/encode.h"
#include "arch/sensevoice/sensevoice.h"
#include "batch_stretches.h"

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gguf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace sensevoice_test {
namespace {

// Reads expected arrays by tensor name from a GGUF file and owns both contexts that opening it
// creates. Check ok() before any accessor, since they use the contexts without looking.
class Golden {
public:
    explicit Golden(const std::string & file = "golden.gguf") {
        // With no_alloc false the tensor data is read into data_ as well, which is what lets the
        // accessors use t->data directly.
        gguf_init_params params{false, &data_};
        gguf_ = gguf_init_from_file((std::string(SENSEVOICE_TEST_DATA) + "/" + file).c_str(), params);
    }
    ~Golden() {
        // The key table and the tensors are in two separate contexts, and freeing one does not
        // free the other.
        gguf_free(gguf_);
        ggml_free(data_);
    }
    bool ok() const { return gguf_ != nullptr; }
    // Copies the tensor out as a flat array. The name has to exist and the tensor has to be F32,
    // because the bytes are taken as floats without conversion; i32 has the same rule for its
    // type.
    std::vector<float> f32(const std::string & name) const {
        const ggml_tensor * t = ggml_get_tensor(data_, name.c_str());
        const auto * p = static_cast<const float *>(t->data);
        return {p, p + ggml_nelements(t)};
    }
    std::vector<int32_t> i32(const std::string & name) const {
        const ggml_tensor * t = ggml_get_tensor(data_, name.c_str());
        const auto * p = static_cast<const int32_t *>(t->data);
        return {p, p + ggml_nelements(t)};
    }
    int32_t key(const char * k) const { return gguf_get_val_i32(gguf_, gguf_find_key(gguf_, k)); }

private:
    gguf_context * gguf_ = nullptr;
    ggml_context * data_ = nullptr;
};

// Loads on the CPU and opens a session only if that worked, so status holds the first failure and
// one assertion covers both steps.
struct Model {
    explicit Model(const char * path = SENSEVOICE_TEST_DATA "/small.gguf") {
        murmex_model_load_params load;
        murmex_model_load_params_init(&load);
        load.backend = MURMEX_BACKEND_CPU;
        status = murmex_model_load_file(path, &load, &model);
        if (status == MURMEX_STATUS_OK) {
            murmex_session_params params;
            murmex_session_params_init(&params);
            params.n_threads = 2;
            status = murmex_session_init(model, &params, &session);
        }
    }
    ~Model() {
        // The session goes first because it was opened on the model.
        murmex_session_free(session);
        murmex_model_free(model);
    }
    murmex::sensevoice::SenseVoiceSession & sv() const {
        return *static_cast<murmex::sensevoice::SenseVoiceSession *>(session);
    }
    murmex_model * model = nullptr;
    murmex_session * session = nullptr;
    murmex_status status = MURMEX_STATUS_OK;
};

// Largest |a - b| relative to the largest |b|.
float relative_error(const float * a, const float * b, size_t n) {
    // Dividing by the largest reference value rather than element by element keeps entries near
    // zero from dominating. For a = {1.1, 2} and b = {1, -2.5} the differences are 0.1 and 4.5, so
    // the result is 4.5 / 2.5 = 1.8.
    float diff = 0.0f, scale = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        diff = std::max(diff, std::fabs(a[i] - b[i]));
        scale = std::max(scale, std::fabs(b[i]));
    }
    // The floor avoids dividing by zero when the reference is all zeros or n is 0.
    return diff / std::max(scale, 1e-30f);
}

TEST(SenseVoiceReference, SingleRunsMatchTheReference) {
    Golden golden;
    ASSERT_TRUE(golden.ok());
    Model m;
    ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    // Both clips go through one session, so the size checks also catch anything left in the
    // buffers by the first run.
    for (const char * clip : {"speech", "short"}) {
        SCOPED_TRACE(clip);
        const std::string c = clip;
        const std::vector<float> samples = golden.f32(c + ".samples");
        murmex_run_params params;
        murmex_run_params_init(&params);
        ASSERT_EQ(murmex_run(m.session, samples.data(), static_cast<int>(samples.size()), &params),
                  MURMEX_STATUS_OK);
        const std::vector<float> features = golden.f32(c + ".features");
        // Sizes are asserted before comparing because relative_error reads n values from both
        // arrays.
        ASSERT_EQ(m.sv().features.size(), features.size());
        EXPECT_LT(relative_error(m.sv().features.data(), features.data(), features.size()), 1e-5f);
        const std::vector<float> log_probs = golden.f32(c + ".log_probs");
        ASSERT_EQ(m.sv().log_probs.size(), log_probs.size());
        EXPECT_LT(relative_error(m.sv().log_probs.data(), log_probs.data(), log_probs.size()), 1e-4f);
        const std::vector<int32_t> ids = golden.i32(c + ".ids");
        const std::vector<float> margin = golden.f32(c + ".margin");
        // The reference stores one id per frame, not the collapsed sequence the session keeps, so
        // dividing the two sizes gives the row width.
        const int vocab = static_cast<int>(log_probs.size() / ids.size());
        for (size_t f = 0; f < ids.size(); ++f) {
            // When the two best scores are closer than this, a rounding difference can swap them,
            // so the winner is compared only where the gap is clear.
            if (margin[f] > 1e-3f) {
                const float * row = m.sv().log_probs.data() + f * vocab;
                EXPECT_EQ(std::max_element(row, row + vocab) - row, ids[f]) << "frame " << f;
            }
        }
    }
}

// Feeds the reference's own features to the encoder. If this passes while the full run fails, the
// difference comes from the feature stage.
TEST(SenseVoiceReference, EncoderOnIdenticalFeaturesMatches) {
    Golden golden;
    ASSERT_TRUE(golden.ok());
    Model m;
    ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    const std::vector<float> features = golden.f32("speech.features");
    const int din = 56;
    const int frames = static_cast<int>(features.size()) / din;
    // The empty list means no utterance lengths and hence no padding, which suits a batch of one.
    ASSERT_EQ(murmex::sensevoice::encode(m.sv(), features.data(), frames, 1, {}, nullptr, "test"),
              MURMEX_STATUS_OK);
    const std::vector<float> log_probs = golden.f32("speech.log_probs");
    ASSERT_EQ(m.sv().log_probs.size(), log_probs.size());
    EXPECT_LT(relative_error(m.sv().log_probs.data(), log_probs.data(), log_probs.size()), 1e-4f);
}

// Runs the same features through F16 and Q8_0 files. Rounding in the stored weights moves the
// output, so the bounds are 2e-3 and 2e-2 in place of the 1e-4 used for the other model.
TEST(SenseVoiceReference, StoredTypesStayWithinTheirBounds) {
    Golden golden;
    ASSERT_TRUE(golden.ok());
    const std::vector<float> features = golden.f32("speech.features");
    const std::vector<float> log_probs = golden.f32("speech.log_probs");
    const struct {
        const char * file;
        float bound;
    } cases[] = {{SENSEVOICE_TEST_DATA "/small_f16.gguf", 2e-3f},
                 {SENSEVOICE_TEST_DATA "/small_q8_0.gguf", 2e-2f}};
    for (const auto & c : cases) {
        SCOPED_TRACE(c.file);
        Model m(c.file);
        ASSERT_EQ(m.status, MURMEX_STATUS_OK);
        // On x86 with AVX2 the Q8_0 layer matrices are kept interleaved for the integer kernels.
        const ggml_tensor * ff =
            static_cast<const murmex::sensevoice::SenseVoiceModel *>(m.model)->weights.first.ff_w1;
        if (ff->type == GGML_TYPE_Q8_0 && ggml_cpu_has_avx2() && ggml_cpu_has_f16c()) {
            // Checked by name because plain kernels would give results within the bound too, and a
            // lost interleaved layout would otherwise go unnoticed.
            EXPECT_STREQ(ggml_backend_buffer_name(ff->buffer), "CPU_REPACK");
        }
        const int frames = static_cast<int>(features.size()) / 56;
        ASSERT_EQ(murmex::sensevoice::encode(m.sv(), features.data(), frames, 1, {}, nullptr, "test"),
                  MURMEX_STATUS_OK);
        ASSERT_EQ(m.sv().log_probs.size(), log_probs.size());
        EXPECT_LT(relative_error(m.sv().log_probs.data(), log_probs.data(), log_probs.size()), c.bound);
    }
}

// Two clips of different length share one encoder call. The masks must keep the zero padding of
// the short one from changing its own frames.
TEST(SenseVoiceReference, PaddedBatchMatchesTheMaskedReference) {
    Golden golden;
    ASSERT_TRUE(golden.ok());
    Model m;
    ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    const std::vector<float> a = golden.f32("speech.features"), b = golden.f32("short.features");
    const int din = 56;
    const int ta = static_cast<int>(a.size()) / din, tb = static_cast<int>(b.size()) / din;
    ASSERT_EQ(tb, golden.key("batch.short_frames"));
    // Two equal blocks of ta rows, with the unused tail left at zero. With ta = 10 and tb = 6 this
    // is 2 × 10 × 56 = 1120 floats; the short clip starts at 560, fills 336 and leaves 224 zeros.
    std::vector<float> batch(static_cast<size_t>(2 * ta * din), 0.0f);
    std::copy(a.begin(), a.end(), batch.begin());
    std::copy(b.begin(), b.end(), batch.begin() + ta * din);
    // The frame count leaves out the four prefix frames while the lengths include them, hence + 4
    // only in the list.
    ASSERT_EQ(murmex::sensevoice::encode(m.sv(), batch.data(), ta, 2, {ta + 4, tb + 4}, nullptr, "test"),
              MURMEX_STATUS_OK);
    const std::vector<float> want = golden.f32("batch.log_probs");
    ASSERT_EQ(m.sv().log_probs.size(), want.size());
    // Both utterances take ta + 4 output rows, the short one too, so the total is divided by twice
    // that.
    const size_t vocab = want.size() / (2 * static_cast<size_t>(ta + 4));
    const size_t block = (ta + 4) * vocab;
    EXPECT_LT(relative_error(m.sv().log_probs.data(), want.data(), block), 1e-4f);
    // Only the short utterance's own frames mean anything.
    EXPECT_LT(relative_error(m.sv().log_probs.data() + block, want.data() + block, (tb + 4) * vocab), 1e-4f);
}

// The batch run on three stretches of the WAV against the reference's padded, masked batch of their
// features (tools/reference/sensevoice_batch_reference.py): each utterance's log-probabilities over its own
// frames within ten times the spread of the reference's float32 run from its float64 one, and their argmax
// where the reference's top two differ by more than 1e-3.
TEST(SenseVoiceReference, BatchRunMatchesTheMaskedReferenceBatch) {
    // The samples come from the single-clip file, while the stretches and their expected output
    // come from the batch file.
    const Golden speech;
    const Golden golden("batch_reference.gguf");
    ASSERT_TRUE(speech.ok());
    ASSERT_TRUE(golden.ok());
    const std::vector<float> samples = speech.f32("speech.samples");
    const std::vector<int32_t> starts = golden.i32("batch.starts");
    const std::vector<int32_t> counts = golden.i32("batch.counts");
    const std::vector<const float *> pointers = murmex_test::batch_stretches(samples, starts, counts);
    ASSERT_EQ(pointers.size(), 3u);
    Model m;
    ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    murmex_run_params params;
    murmex_run_params_init(&params);
    // Emptied first so that the three results counted below can only come from this call.
    m.sv().batch_results.clear();
    ASSERT_EQ(murmex::sensevoice::run_batch(m.session, pointers.data(), counts.data(), 3, params),
              MURMEX_STATUS_OK);
    ASSERT_EQ(m.sv().batch_results.size(), 3u);
    // Every utterance gets a block as long as the longest one needs; shorter ones fill the front
    // of theirs.
    const size_t stride = m.sv().log_probs.size() / 3;
    for (size_t u = 0; u < 3; ++u) {
        SCOPED_TRACE("utterance " + std::to_string(u));
        EXPECT_EQ(m.sv().batch_results[u].status, MURMEX_STATUS_OK);
        const std::string k = std::to_string(u);
        const std::vector<float> want = golden.f32("log_probs." + k);
        const std::vector<int32_t> ids = golden.i32("ids." + k);
        const std::vector<float> margin = golden.f32("margin." + k);
        // The reference stores only an utterance's own frames, which therefore must fit within one
        // block.
        ASSERT_LE(want.size(), stride);
        const float * got = m.sv().log_probs.data() + u * stride;
        const float spread = golden.f32("spread." + k).at(0);
        // A spread of zero would make the bound zero, which no error can be less than, so it is
        // reported here as bad reference data.
        ASSERT_GT(spread, 0.0f);
        EXPECT_LT(relative_error(got, want.data(), want.size()), 10.0f * spread);
        const size_t vocab = want.size() / ids.size();
        for (size_t f = 0; f < ids.size(); ++f) {
            if (margin[f] > 1e-3f) {
                const float * row = got + f * vocab;
                EXPECT_EQ(std::max_element(row, row + vocab) - row, ids[f]) << "frame " << f;
            }
        }
    }
}

} // namespace
} // namespace sensevoice_test
