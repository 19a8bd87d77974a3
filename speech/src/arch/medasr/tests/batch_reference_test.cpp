// The batch run against LasrForCTC on one padded batch with its attention mask
// (tools/reference/medasr_batch_reference.py): every utterance's logits over its own frames and its ids.
#include "arch/medasr/medasr.h"
#include "support/golden_file.h"
#include "support/wav_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Runs three slices of one recording through the batch entry and compares logits and token ids
// with stored reference values. The golden file supplies the slice bounds, the expected logits and
// the per-frame argmaxes, which collapsed turns into the ids the decoder should give. The
// library's logits are read from the session's own buffer, so they must be compared before the
// session is freed.
const std::string golden_dir = MEDASR_GOLDEN_DIR;

// The greedy CTC ids of per-frame argmaxes: repeats merged, the blank and ids 1 to 3 dropped.
std::vector<int32_t> collapsed(const std::vector<int32_t> & argmax) {
    std::vector<int32_t> ids;
    // No id is -1, so the first frame never counts as a repeat.
    int32_t previous = -1;
    for (const int32_t k : argmax) {
        if (k != previous && k > 3) {
            ids.push_back(k);
        }
        // Updated for dropped ids too, so a blank between equal ids keeps both: 5 5 0 5 7 gives 5
        // 5 7.
        previous = k;
    }
    return ids;
}

TEST(MedAsrBatchReference, PaddedBatchGivesTheReferenceBatch) {
    const test_support::GoldenFile golden(golden_dir + "/batch_reference.gguf");
    ASSERT_TRUE(golden.ok());
    const std::vector<float> speech = test_support::read_wav(MEDASR_SPEECH_WAV);
    const std::vector<int32_t> starts = golden.ints("batch.starts");
    const std::vector<int32_t> counts = golden.ints("batch.counts");
    ASSERT_EQ(starts.size(), 3u);
    ASSERT_EQ(counts.size(), 3u);
    std::vector<const float *> samples;
    for (size_t i = 0; i < starts.size(); ++i) {
        // The sample pointers point into speech without copying, so each slice must end inside it.
        ASSERT_LE(static_cast<size_t>(starts[i]) + static_cast<size_t>(counts[i]), speech.size());
        samples.push_back(speech.data() + starts[i]);
    }
    murmex_model * model = nullptr;
    ASSERT_EQ(murmex_model_load_file((golden_dir + "/small.gguf").c_str(), nullptr, &model),
              MURMEX_STATUS_OK);
    murmex_session_params params;
    murmex_session_params_init(&params);
    params.n_threads = 2;
    murmex_session * session = nullptr;
    ASSERT_EQ(murmex_session_init(model, &params, &session), MURMEX_STATUS_OK);
    ASSERT_EQ(session->model->ops->run_batch(session, samples.data(), counts.data(), 3, murmex_run_params{}),
              MURMEX_STATUS_OK);
    ASSERT_EQ(session->batch_results.size(), 3u);
    // One block of the longest utterance's frames per utterance.
    const std::vector<float> & logits = static_cast<murmex::medasr::MedAsrSession *>(session)->logits;
    const size_t block = logits.size() / 3;
    for (size_t u = 0; u < 3; ++u) {
        SCOPED_TRACE("utterance " + std::to_string(u));
        const std::vector<float> want = golden.floats("logits." + std::to_string(u));
        const std::vector<int32_t> argmax = golden.ints("argmax." + std::to_string(u));
        ASSERT_FALSE(argmax.empty());
        // The expected logits must be whole rows, one per argmax.
        ASSERT_EQ(want.size() % argmax.size(), 0u);
        // A shorter utterance fills only the front of its block; the padded rest is not compared.
        ASSERT_LE(want.size(), block);
        const std::vector<float> got(logits.begin() + static_cast<std::ptrdiff_t>(u * block),
                                     logits.begin() + static_cast<std::ptrdiff_t>(u * block + want.size()));
        EXPECT_LT(test_support::relative_error(got, want), 1e-4);
        std::vector<int32_t> ids;
        for (const murmex::TokenResult & t : session->batch_results[u].tokens) {
            ids.push_back(t.id);
        }
        EXPECT_EQ(ids, collapsed(argmax));
    }
    murmex_session_free(session);
    murmex_model_free(model);
}

} // namespace
