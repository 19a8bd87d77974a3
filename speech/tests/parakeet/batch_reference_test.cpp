// The batch run against transformers' generate() on one padded batch with its attention mask
// (tools/reference/parakeet_batch_reference.py): every utterance's tokens, for the TDT and CTC heads.
#include "../gguf_edit.h"
#include "../temp_dir.h"
#include "arch/parakeet/results.h"
#include "longform_helpers.h"
#include "support/golden_file.h"

#include <gtest/gtest.h>

#include <array>
#include <sstream>

namespace {

using namespace parakeet_test;
namespace pk = murmex::parakeet;

// Both the reference tokens and the two head models are read from this directory; the edited
// models are written elsewhere.
const std::string golden_dir = MURMEX_GOLDEN_DIR;

// The reference's rows (id, frame, duration) without the locale tags our results leave out.
std::vector<std::array<int32_t, 3>> reference_rows(const test_support::GoldenFile & golden,
                                                   const std::string & name, const ModelPtr & model) {
    const std::vector<int32_t> flat = golden.ints(name);
    std::vector<std::array<int32_t, 3>> rows;
    // Rows are flat triples, and the bound on i + 2 keeps the reads inside the vector: seven
    // values give the rows at 0 and 3 and drop the seventh, and an empty vector gives no rows.
    for (size_t i = 0; i + 2 < flat.size(); i += 3) {
        // A locale tag goes with its whole row, so the rows that stay keep the reference's own
        // frames and durations.
        if (!pk::is_locale_tag_token(internals(model).vocab, flat[i])) {
            rows.push_back({flat[i], flat[i + 1], flat[i + 2]});
        }
    }
    return rows;
}

// The golden model with the encoder's length masking, which masks as the reference's attention mask does.
ModelPtr masked_model(const std::string & head, const murmex_test::TempDir & dir) {
    const std::string path = dir.file(head + ".gguf");
    murmex_test::GgufEdit edit;
    edit.keys = [](gguf_context * g) {
        gguf_set_val_str(g, "stt.parakeet.encoder.length_masking", "kestrel");
    };
    // A failed write and a failed load both come back as a null pointer, which the test asserts on
    // before it opens a session.
    if (!murmex_test::write_edited(golden_dir + "/parakeet_" + head + ".gguf", path, edit)) {
        return nullptr;
    }
    murmex_model * model = nullptr;
    // ModelPtr takes the raw pointer over only when the load succeeded; on any other status it is
    // dropped.
    return murmex_model_load_file(path.c_str(), nullptr, &model) == MURMEX_STATUS_OK ? ModelPtr(model)
                                                                                     : nullptr;
}

// The utterances are three slices of one recording, cut at the offsets and lengths stored with the
// reference, so both sides decode the same samples. The results must agree exactly, since ids and
// times are integers.
TEST(ParakeetBatchReference, PaddedBatchGivesTheReferenceBatchTokens) {
    const test_support::GoldenFile golden(golden_dir + "/parakeet_batch_reference.gguf");
    ASSERT_TRUE(golden.ok());
    const std::vector<float> fox = fox_speech();
    const std::vector<int32_t> starts = golden.ints("batch.starts");
    const std::vector<int32_t> counts = golden.ints("batch.counts");
    ASSERT_EQ(starts.size(), 3u);
    ASSERT_EQ(counts.size(), 3u);
    std::vector<const float *> samples;
    for (size_t i = 0; i < starts.size(); ++i) {
        // The slice must end inside the recording before its pointer goes to the batch, which gets
        // a start and a count but not the recording's size.
        ASSERT_LE(static_cast<size_t>(starts[i]) + static_cast<size_t>(counts[i]), fox.size());
        // These pointers lead into fox, so fox must stay alive and unresized until the last batch
        // has run.
        samples.push_back(fox.data() + starts[i]);
    }
    const murmex_test::TempDir dir;
    for (const std::string head : {"tdt", "ctc"}) {
        SCOPED_TRACE(head);
        ModelPtr model = masked_model(head, dir);
        ASSERT_NE(model, nullptr);
        SessionPtr session = new_session(model.get());
        const murmex_run_params rp = run_params(MURMEX_TIMESTAMPS_TOKEN);
        ASSERT_EQ(
            pk::run_batch(session.get(), samples.data(), counts.data(), static_cast<int>(samples.size()), rp),
            MURMEX_STATUS_OK);
        // A reference into the session: it is read while the session lives and before another
        // batch runs on it.
        const auto & results = internals(session).batch_results;
        ASSERT_EQ(results.size(), samples.size());
        for (size_t u = 0; u < results.size(); ++u) {
            SCOPED_TRACE("utterance " + std::to_string(u));
            // The key joins head and utterance index, as in "tdt.0.tokens".
            const auto expected = reference_rows(golden, head + "." + std::to_string(u) + ".tokens", model);
            const auto & got = results[u].tokens;
            // Collects id@milliseconds pairs, printed if the token counts differ, when the loop
            // below never runs.
            std::ostringstream listing;
            for (const murmex::TokenResult & t : got) {
                listing << ' ' << t.id << '@' << t.t0_ms;
            }
            // Without this, a reference entry with no rows would match an empty result and the
            // test would pass on nothing.
            ASSERT_FALSE(expected.empty());
            ASSERT_EQ(got.size(), expected.size()) << listing.str();
            for (size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(got[i].id, expected[i][0]) << i;
                // One encoder frame spans 80 ms, so a token at frame 12 must start at 960 ms.
                EXPECT_EQ(got[i].t0_ms, 80 * expected[i][1]) << i;
                // Ends are checked for TDT alone, where the row's third value is the predicted
                // duration: frame 12 with duration 3 ends at 80 x 15 = 1200 ms.
                if (head == "tdt") {
                    EXPECT_EQ(got[i].t1_ms, 80 * (expected[i][1] + expected[i][2])) << i;
                }
            }
        }
    }
}

} // namespace
