// MURMEX_DUMP_DIR receives the single run's encoder, adapter and decoder tensors, and a stream's final
// pass its decoder tensors only; dumping changes no token. The directory is read once per process, so
// each dumping run happens in a forked child of this one-test executable.

#include "child_process.h"
#include "reference_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace moonshine_streaming_test {
namespace {

namespace fs = std::filesystem;

// Checks that dumping writes the expected tensors and leaves the transcript alone. dump_in_child
// opens the model in a forked child with the dump directory set, and the child passes its token
// ids back through a text file, since its memory is not shared with the parent. The parent then
// transcribes the same audio without dumping, compares the ids, and reads the dumped files back as
// raw floats to compare them with the reference values. A file that cannot be read gives an empty
// vector here, and trailing bytes short of a whole float are dropped.
std::vector<float> read_f32(const fs::path & path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out(bytes.size() / sizeof(float));
    std::copy_n(bytes.data(), out.size() * sizeof(float), reinterpret_cast<char *>(out.data()));
    return out;
}

// Each token record is initialised before the library fills it, and only the id is kept, so the
// list stays valid after the session is gone.
std::vector<int32_t> tokens_of(const murmex_session * session) {
    std::vector<int32_t> ids;
    for (int i = 0; i < murmex_n_tokens(session); ++i) {
        murmex_token t;
        murmex_token_init(&t);
        murmex_get_token(session, i, &t);
        ids.push_back(t.id);
    }
    return ids;
}

// The run (or the stream in 320-sample pieces) of the reference audio; its token ids.
std::vector<int32_t> transcribe(ReferenceModel & m, bool stream) {
    const std::vector<float> & audio = m.values["audio"];
    if (!stream) {
        murmex_run(m.session, audio.data(), static_cast<int>(audio.size()), nullptr);
        return tokens_of(m.session);
    }
    murmex_moonshine_streaming_stream_ext ext;
    murmex_moonshine_streaming_stream_ext_init(&ext);
    ext.min_decode_interval_ms = 0;
    murmex_stream_params params;
    murmex_stream_params_init(&params);
    params.ext = &ext;
    // An empty list signals failure. The test cannot take it for a match, because it requires more
    // than 20 tokens from the plain run.
    if (murmex_stream_begin(m.session, nullptr, &params) != MURMEX_STATUS_OK) {
        return {};
    }
    // Each call passes a full 320 samples, the last one too, so the reference audio must be a
    // whole number of such pieces.
    for (size_t at = 0; at < audio.size(); at += 320) {
        murmex_stream_feed(m.session, audio.data() + at, 320, nullptr);
    }
    murmex_stream_finalize(m.session, nullptr);
    return tokens_of(m.session);
}

// The directory outlives the child and this object; the test deletes it after reading the files.
struct Dumped {
    fs::path dir;
    std::vector<int32_t> tokens;
};

Dumped dump_in_child(bool stream, const std::string & name) {
    Dumped out;
    // The parent's process id keeps test processes running at the same time apart, and the name
    // keeps the two dumps of one process apart. Clearing the path first removes leftovers that
    // would otherwise satisfy the file checks.
    out.dir =
        fs::temp_directory_path() / ("moonshine-streaming-dump-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(out.dir);
    fs::create_directories(out.dir);
    const fs::path ids = out.dir / "ids.txt";
    const auto child = murmex_test::run_in_child([&] {
        // Set inside the child, before the model is opened, so the parent's environment stays
        // without it and its later run does not dump.
        setenv("MURMEX_DUMP_DIR", out.dir.c_str(), 1);
        ReferenceModel m;
        std::string why;
        if (!m.open("small", why)) {
            return 1;
        }
        std::ofstream file(ids);
        for (const int32_t id : transcribe(m, stream)) {
            file << id << "\n";
        }
        return 0;
    });
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return one. If the child failed, the token list stays empty or short and the comparison in
    // the test fails as well.
    EXPECT_EQ(child.exit_code, 0) << child.standard_error;
    std::ifstream file(ids);
    for (int32_t id = 0; file >> id;) {
        out.tokens.push_back(id);
    }
    return out;
}

// The largest value is subtracted before exponentiating so that nothing overflows. For {1000,
// 1000} the sum is 1 + 1 = 2 and each result is -log 2, about -0.693, where exp(1000) would be
// infinite. The input must not be empty, since the maximum is dereferenced.
std::vector<float> log_softmax(std::vector<float> v) {
    const float top = *std::max_element(v.begin(), v.end());
    double sum = 0.0;
    for (const float x : v) {
        sum += std::exp(double{x} - top);
    }
    for (float & x : v) {
        x = static_cast<float>(x - top - std::log(sum));
    }
    return v;
}

TEST(MoonshineStreamingDumps, RunAndFinalPassWriteTheirStepsAndKeepTheTokens) {
    // The random model decodes to its budget, past step 20.
    setenv("MURMEX_NO_REPETITION_GUARD", "1", 1);
    // Both children fork after the variable above is set, so they inherit it, and the parent's own
    // run sees it too. All three decode under the same conditions.
    const Dumped run = dump_in_child(false, "run");
    const Dumped stream = dump_in_child(true, "stream");
    ReferenceModel m;
    std::string why;
    ASSERT_TRUE(m.open("small", why)) << why;
    const std::vector<int32_t> plain = transcribe(m, false);
    // The file list below includes the step 20 logits, which exist only if decoding gets that far.
    ASSERT_GT(plain.size(), 20u);
    EXPECT_EQ(run.tokens, plain);
    EXPECT_EQ(stream.tokens, plain);

    const char * const decoder[] = {"dec.token_emb",   "dec.embed_sum",       "dec.block.0.out",
                                    "dec.block.1.out", "dec.out_before_head", "dec.logits_raw",
                                    "dec.logits",      "dec.logits_raw.gen20"};
    const char * const encoder[] = {"enc.audio.in",           "enc.embedder.cmvn.out",
                                    "enc.embedder.conv2.out", "enc.block.0.out",
                                    "enc.block.1.out",        "enc.final",
                                    "adapter.pos_emb",        "adapter.out"};
    for (const Dumped * d : {&run, &stream}) {
        SCOPED_TRACE(d == &run ? "run" : "stream");
        for (const char * name : decoder) {
            EXPECT_TRUE(fs::exists(d->dir / (std::string(name) + ".f32"))) << name;
            EXPECT_TRUE(fs::exists(d->dir / (std::string(name) + ".json"))) << name;
        }
        for (const char * name : encoder) {
            // A stream encodes window by window without dumps; only its final decode pass writes.
            EXPECT_EQ(fs::exists(d->dir / (std::string(name) + ".f32")), d == &run) << name;
        }
        // The reference holds raw logits while this dump holds log probabilities, so the reference
        // is converted first. The check runs for the stream as well, so its final pass must give
        // the same first step as the single run.
        EXPECT_LT(relative_rms(read_f32(d->dir / "dec.logits.f32"), log_softmax(m.values["first_logits"])),
                  1e-4);
    }
    // Only the single run is compared here, because the stream writes no encoder or adapter files.
    EXPECT_LT(relative_rms(read_f32(run.dir / "enc.final.f32"), m.values["encoder_out"]), 1e-4);
    EXPECT_LT(relative_rms(read_f32(run.dir / "adapter.out.f32"), m.values["adapted"]), 1e-4);
    fs::remove_all(run.dir);
    fs::remove_all(stream.dir);
    unsetenv("MURMEX_NO_REPETITION_GUARD");
}

} // namespace
} // namespace moonshine_streaming_test
