/*
 * Writes the small model to disk, loads it, then overwrites rows of its weights so that random
 * weights decode in a way a test can predict. The edits go straight into the loaded tensors, so
 * sessions on the same model share them. Order matters for one pair: end_decodes_at copies the
 * end-of-text row that never_end zeroes. The remaining helpers make sessions, run parameters and
 * repeatable audio.
 */
#include "small_session.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace whisper_test {

namespace wh = murmex::whisper;

ModelPtr load_small(const SmallModel & spec) {
    murmex_test::TempDir dir;
    const std::string path = dir.file("model.gguf");
    std::string why;
    // Failures are reported without ASSERT, which cannot be used in a function that returns a
    // value; callers check for null.
    if (!spec.write(path, why)) {
        ADD_FAILURE() << why;
        return nullptr;
    }
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load(path, &status);
    EXPECT_EQ(status, MURMEX_STATUS_OK);
    return model;
}

// Logits are products with this same token embedding, so a position row of 50 times the
// end-of-text row outweighs the rest and gives that token the top logit. With 32 positions and
// `from` at 8, rows 8 to 31 are replaced.
void end_decodes_at(const ModelPtr & model, int from, float scale) {
    const auto & m = whisper(model);
    ggml_tensor * embd = m.weights.dec_token_embd;
    ggml_tensor * pos = m.weights.dec_pos_emb;
    ASSERT_EQ(embd->type, GGML_TYPE_F32);
    ASSERT_EQ(pos->type, GGML_TYPE_F32);
    const int64_t d = m.hparams.dec_d_model;
    std::vector<float> row(static_cast<size_t>(d));
    ggml_backend_tensor_get(embd, row.data(), static_cast<size_t>(m.vocab.eos_id) * embd->nb[1],
                            row.size() * sizeof(float));
    for (float & v : row) {
        v *= scale;
    }
    for (int64_t p = from; p < pos->ne[1]; ++p) {
        ggml_backend_tensor_set(pos, row.data(), static_cast<size_t>(p) * pos->nb[1],
                                row.size() * sizeof(float));
    }
    const std::vector<float> ones(static_cast<size_t>(d), 1.0f);
    const std::vector<float> zeros(static_cast<size_t>(d), 0.0f);
    ggml_backend_tensor_set(m.weights.dec_final_norm_w, ones.data(), 0, ones.size() * sizeof(float));
    ggml_backend_tensor_set(m.weights.dec_final_norm_b, zeros.data(), 0, zeros.size() * sizeof(float));
}

namespace {

void zero_embedding_rows(const ModelPtr & model, int64_t first, int64_t end) {
    const auto & m = whisper(model);
    ggml_tensor * embd = m.weights.dec_token_embd;
    ASSERT_EQ(embd->type, GGML_TYPE_F32);
    const std::vector<float> zeros(static_cast<size_t>(m.hparams.dec_d_model), 0.0f);
    for (int64_t id = first; id < end; ++id) {
        ggml_backend_tensor_set(embd, zeros.data(), static_cast<size_t>(id) * embd->nb[1],
                                zeros.size() * sizeof(float));
    }
}

} // namespace

void never_end(const ModelPtr & model) {
    const int64_t eot = whisper(model).vocab.eos_id;
    zero_embedding_rows(model, eot, eot + 1);
}

void quiet_timestamps(const ModelPtr & model) {
    const auto & hp = whisper(model).hparams;
    // Ids 106 to 127 in the small model. Each logit becomes 0, yet 22 of them together weigh ln 22
    // = 3.1, so the timestamp rules can still force one.
    zero_embedding_rows(model, hp.no_timestamps_token_id + 1, hp.vocab_size);
}

SessionPtr open_session(const ModelPtr & model, int n_threads) {
    murmex_session_params sp;
    murmex_session_params_init(&sp);
    sp.n_threads = n_threads;
    murmex_session * s = nullptr;
    EXPECT_EQ(murmex_session_init(model.get(), &sp, &s), MURMEX_STATUS_OK);
    return SessionPtr(s);
}

SessionPtr open_generate_like_session(const ModelPtr & model) {
    murmex_session_params sp;
    murmex_session_params_init(&sp);
    sp.n_threads = 1;
    sp.kv_type = 1;
    murmex_session * s = nullptr;
    EXPECT_EQ(murmex_session_init(model.get(), &sp, &s), MURMEX_STATUS_OK);
    return SessionPtr(s);
}

murmex_whisper_run_ext single_greedy_attempt() {
    murmex_whisper_run_ext ext;
    murmex_whisper_run_ext_init(&ext);
    ext.temperature_inc = 0.0f;
    // The lowest finite float, so no finite average log-probability falls below it; min() would be
    // the smallest positive normal value.
    ext.logprob_thold = -std::numeric_limits<float>::max();
    return ext;
}

// With one seed, a longer clip begins with the samples of a shorter one.
std::vector<float> noise(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::normal_distribution<float> d(0.0f, 0.1f);
    std::vector<float> out(n);
    for (float & v : out) {
        v = d(g);
    }
    return out;
}

murmex_run_params run_params(int timestamps, const char * language) {
    murmex_run_params p;
    murmex_run_params_init(&p);
    p.timestamps = timestamps;
    p.language = language;
    return p;
}

} // namespace whisper_test
