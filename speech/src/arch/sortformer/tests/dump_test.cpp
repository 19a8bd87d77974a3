// Debug dumps of the diarize operation; dumping is decided once per process, so each case runs in a
// forked child.

#include "child_process.h"
#include "fixtures.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace sortformer_test {
namespace {

// Names of the dump files written, stage prefixes dropped.
bool has_dump(const std::string & dir, const std::string & name) {
    for (const auto & e : std::filesystem::directory_iterator(dir)) {
        const std::string f = e.path().filename().string();
        // The 4 is the length of ".f32". The size test must come first, since the unsigned
        // subtraction would wrap for a file name shorter than the suffix.
        if (f.size() >= name.size() + 4 &&
            f.compare(f.size() - name.size() - 4, name.size() + 4, name + ".f32") == 0) {
            return true;
        }
    }
    return false;
}

// The result becomes the child's exit code: 10 when the model does not load, 11 when the forward
// pass fails, 0 on success.
int diarize_ten_seconds() {
    ModelPtr model = load(small_model);
    if (model == nullptr) {
        return 10;
    }
    const murmex::DiarizeOps * ops = model->ops->diarize;
    std::unique_ptr<murmex_diarize_session> session(ops->init_session(model.get(), nullptr));
    session->model = model.get();
    session->n_threads = 1;
    // Ten seconds at 16000 samples per second.
    std::vector<float> samples(160000);
    for (size_t i = 0; i < samples.size(); ++i) {
        // A steady tone under a slow envelope, which falls to zero about every 10472 samples, so
        // loud and quiet stretches alternate and the peak stays within 0.3.
        samples[i] =
            0.3f * std::sin(0.05f * static_cast<float>(i)) * std::sin(0.0003f * static_cast<float>(i));
    }
    murmex::DiarizeResult result;
    return ops->forward(session.get(), samples.data(), static_cast<int>(samples.size()),
                        murmex::DiarizeParams{}, result) == MURMEX_STATUS_OK
               ? 0
               : 11;
}

TEST(SortformerDump, ProbabilitiesCompressionsAndTheOfflinePass) {
    struct Case {
        const char * what;
        bool compress;
        bool offline;
    };
    const Case cases[] = {{"probabilities only", false, false},
                          {"with compressions", true, false},
                          {"with the offline pass", false, true}};
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        murmex_test::TempDir dir;
        const std::string root = dir.path();
        // The variables are set inside the child, before the model loads, so the parent's
        // environment stays as it was for the next case.
        const auto child = murmex_test::run_in_child([&] {
            setenv("MURMEX_DUMP_DIR", root.c_str(), 1);
            // Unsetting matters as much as setting: a variable inherited from the shell would
            // produce dumps that the case expects to be absent.
            c.compress ? setenv("MURMEX_SORTFORMER_COMPRESS_DUMP", "1", 1)
                       : unsetenv("MURMEX_SORTFORMER_COMPRESS_DUMP");
            c.offline ? setenv("MURMEX_SORTFORMER_OFFLINE_DUMP", "", 1)
                      : unsetenv("MURMEX_SORTFORMER_OFFLINE_DUMP");
            return diarize_ten_seconds();
        });
        // Stops here on failure, since missing dumps would say nothing after a failed run; the
        // child's error output explains the code.
        ASSERT_EQ(child.exit_code, 0) << child.standard_error;
        EXPECT_TRUE(has_dump(root, "diar.probs"));
        // Comparing with the flag checks absence as well as presence. The compression case also
        // needs the ten seconds to bring about at least one compression.
        EXPECT_EQ(has_dump(root, "compress.000.frame_idx"), c.compress);
        EXPECT_EQ(has_dump(root, "compress.000.spkcache_preds"), c.compress);
        EXPECT_EQ(has_dump(root, "diar.preds_offline"), c.offline);
        EXPECT_EQ(has_dump(root, "enc.transformer.out"), c.offline);
    }
}

} // namespace
} // namespace sortformer_test
