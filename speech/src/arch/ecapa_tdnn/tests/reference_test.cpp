// The small model converted from speechbrain's ECAPA-TDNN and classifier, against that reference's
// features, embeddings, logits and probabilities.

#include "core/dump.h"
#include "fixtures.h"
#include "support/gguf_writer.h"
#include "temp_dir.h"

#include <gguf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace ecapa_test {
namespace {

const std::string data_dir = ECAPA_TEST_DATA;

// Owns the reference file for one test. The gguf handle and the ggml context holding the tensors
// are separate objects, so both are freed.
struct Golden {
    Golden() {
        // The false flag asks for tensor data to be loaded along with the metadata, which lets
        // values read it straight from memory. Member initializers run before this body, so the
        // pointer stored in data is not reset afterwards.
        gguf_init_params params{false, &data};
        gguf = gguf_init_from_file((data_dir + "/golden.gguf").c_str(), params);
    }
    ~Golden() {
        gguf_free(gguf);
        ggml_free(data);
    }
    // A missing name records a failure and returns an empty vector, which relative_difference
    // turns into infinity. The data is read as F32 without a type check, so the reference tensors
    // must be stored that way.
    std::vector<float> values(const std::string & name) const {
        const ggml_tensor * t = ggml_get_tensor(data, name.c_str());
        if (t == nullptr) {
            ADD_FAILURE() << "golden tensor " << name << " missing";
            return {};
        }
        const auto * p = static_cast<const float *>(t->data);
        return std::vector<float>(p, p + ggml_nelements(t));
    }
    gguf_context * gguf = nullptr;
    ggml_context * data = nullptr;
};

// Dumps are raw 32-bit floats, hence the size divided by 4. A missing file gives an empty vector,
// and the comparison then fails instead of passing unnoticed.
std::vector<float> read_dump(const std::filesystem::path & dir, const std::string & name) {
    const std::filesystem::path path = dir / (name + ".f32");
    std::vector<float> values(std::filesystem::exists(path) ? std::filesystem::file_size(path) / 4 : 0);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char *>(values.data()), static_cast<std::streamsize>(values.size() * 4));
    return values;
}

struct Clip {
    const char * name;
    double seconds;
    int seed;
};
// The lengths differ so that one session has to rebuild its graph for several frame counts.
const Clip clips[] = {{"clip3", 3.0, 1}, {"clip10", 10.0, 2}, {"clip31", 31.0, 3}};

// Walks our ranking and requires that the reference probabilities never rise along it. Labels with
// equal reference probability may therefore come in either order, while a real swap fails.
void expect_ranking(const std::vector<Candidate> & ranked, const std::vector<float> & reference_probs) {
    ASSERT_EQ(ranked.size(), reference_probs.size());
    for (size_t i = 0; i + 1 < ranked.size(); ++i) {
        EXPECT_GE(reference_probs[static_cast<size_t>(ranked[i].label)],
                  reference_probs[static_cast<size_t>(ranked[i + 1].label)])
            << "rank " << i;
    }
}

// Compares the F32 model stage by stage, so that a mismatch in the logits can be traced to the
// features or the embedding.
TEST(EcapaReference, FeaturesEmbeddingsAndLogitsMatchSpeechbrainInF32) {
    murmex_test::TempDir dir;
    // The switch is read once per process; ctest runs every test in a process of its own.
    setenv("MURMEX_DUMP_DIR", dir.path().c_str(), 1);
    // The run calls dump_init as well, so the directory has to be set and read here before the
    // first run.
    const bool dumping = murmex::dump_init();
    unsetenv("MURMEX_DUMP_DIR");
    Golden golden;
    ASSERT_NE(golden.gguf, nullptr);
    ModelPtr model = load(data_dir + "/small.gguf");
    ASSERT_NE(model, nullptr);
    SessionPtr session = open_session(model.get(), 2);
    for (const Clip & c : clips) {
        SCOPED_TRACE(c.name);
        const std::string n = c.name;
        const std::vector<float> samples = clip_samples(c.seconds, c.seed);
        ASSERT_EQ(murmex_langid_run(session.get(), samples.data(), static_cast<int>(samples.size()), nullptr), 0);
        const std::vector<Candidate> ranked = candidates(session.get());
        std::vector<float> logits(ranked.size()), probs(ranked.size());
        // Candidates arrive in rank order while the reference is in label order, so the values are
        // put back by label index.
        for (const Candidate & r : ranked) {
            logits[static_cast<size_t>(r.label)] = r.logit;
            probs[static_cast<size_t>(r.label)] = r.prob;
        }
        const float logit_error = relative_difference(logits, golden.values(n + ".logits"));
        const float prob_error = relative_difference(probs, golden.values(n + ".probs"));
        std::printf("%s: logits %.3g, probabilities %.3g relative\n", c.name, static_cast<double>(logit_error),
                    static_cast<double>(prob_error));
        EXPECT_LT(logit_error, 1e-4f);
        EXPECT_LT(prob_error, 1e-4f);
        expect_ranking(ranked, golden.values(n + ".probs"));
        // The dump names carry no clip name, so each embedding is read right after its own run.
        if (dumping) {
            const float emb_error = relative_difference(read_dump(dir.path(), "enc.emb"), golden.values(n + ".emb"));
            std::printf("%s: embedding %.3g relative\n", c.name, static_cast<double>(emb_error));
            EXPECT_LT(emb_error, 1e-4f);
            if (n == "clip3") {
                const float fe_error =
                    relative_difference(read_dump(dir.path(), "fe.mel"), golden.values(n + ".features"));
                std::printf("%s: features %.3g relative\n", c.name, static_cast<double>(fe_error));
                EXPECT_LT(fe_error, 1e-4f);
            }
        }
    }
    // Without dumps the test fails here, after the other checks, rather than passing with fewer
    // comparisons.
    EXPECT_TRUE(dumping) << "stage dumps were off; only logits and probabilities were compared";
}

// Measures against the same reference logits as the F32 test but allows a hundred times the error.
// If the largest reference logit were 10, every logit would have to lie within 0.1. The ranking
// check stays as strict as before.
TEST(EcapaReference, Q8_0FileWidenedToF16StaysCloseAndRanksAlike) {
    Golden golden;
    ASSERT_NE(golden.gguf, nullptr);
    ModelPtr model = load(data_dir + "/small_q8_0.gguf");
    ASSERT_NE(model, nullptr);
    SessionPtr session = open_session(model.get(), 2);
    for (const Clip & c : clips) {
        SCOPED_TRACE(c.name);
        const std::vector<float> samples = clip_samples(c.seconds, c.seed);
        ASSERT_EQ(murmex_langid_run(session.get(), samples.data(), static_cast<int>(samples.size()), nullptr), 0);
        const std::vector<Candidate> ranked = candidates(session.get());
        std::vector<float> logits(ranked.size());
        for (const Candidate & r : ranked) {
            logits[static_cast<size_t>(r.label)] = r.logit;
        }
        const float error = relative_difference(logits, golden.values(std::string(c.name) + ".logits"));
        std::printf("%s Q8_0: logits %.3g relative\n", c.name, static_cast<double>(error));
        // Measured about 5e-3: Q8_0 rounding of the matrices, carried through F16 products.
        EXPECT_LT(error, 1e-2f);
        expect_ranking(ranked, golden.values(std::string(c.name) + ".probs"));
    }
}

} // namespace
} // namespace ecapa_test
