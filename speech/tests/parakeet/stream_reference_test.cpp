// The stream against transformers (tools/reference/parakeet_stream_reference.py): the cache-aware chunk
// against NemotronAsrStreamingForRNNT fed the same mel chunks, per lookahead of the menu, with key/value
// caches and (while dumping) channel caches; the buffered chunk against ParakeetEncoder's modules over the
// same windows and ParakeetForRNNT's decoder and joint over the kept frames.
#include "../child_process.h"
#include "stream_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace {

using namespace parakeet_test;

const std::string golden_dir = MURMEX_GOLDEN_DIR;

// The session's chunk of `window` mel frames ending `chunk` frames after `consumed`, band-major.
std::vector<float> cut(const std::vector<float> & mel, int64_t n_frames, int n_mels, int64_t consumed, int window,
                       int chunk) {
    // Filled with zeros first, so frames before the start or past the end of the audio stay zero.
    std::vector<float> out(static_cast<size_t>(n_mels) * window, 0.0f);
    for (int b = 0; b < n_mels; ++b) {
        for (int j = 0; j < window; ++j) {
            // The window ends with the new chunk and begins with older frames. With consumed 0, a
            // window of 9 and a chunk of 4, f runs from -5 to 3: the first five columns stay zero
            // and the last four take frames 0 to 3.
            const int64_t f = consumed - (window - chunk) + j;
            if (f >= 0 && f < n_frames) {
                out[static_cast<size_t>(b) * window + j] = mel[static_cast<size_t>(b * n_frames + f)];
            }
        }
    }
    return out;
}

// Every chunk of lookahead r against the reference (golden names under `key`); an empty text when all
// agree.
std::string check_cache_aware(const std::string & model_file, const std::string & key, int32_t r,
                              const char * language, double & worst) {
    // Problems are returned as text, not raised as test assertions, because this also runs in a
    // forked child whose assertion results would not reach the parent.
    std::ostringstream err;
    const GoldenFile golden(golden_dir + "/parakeet_stream_reference.gguf");
    ModelPtr model = load_model_file(golden_dir + "/" + model_file);
    SessionPtr session = new_session(model);
    // A model that failed to load shows up here as a null session.
    if (!golden.ok() || session == nullptr) {
        return "golden files missing";
    }
    murmex_run_params rp;
    murmex_run_params_init(&rp);
    rp.language = language;
    murmex_parakeet_stream_ext ext;
    murmex_parakeet_stream_ext_init(&ext);
    ext.att_context_right = r;
    if (const murmex_status st = begin_stream(session, &ext, &rp); st != MURMEX_STATUS_OK) {
        err << "begin failed " << st;
        return err.str();
    }
    pk::ParakeetSession & s = parakeet_session(session);
    const auto & m = internals(model);
    const ggml_tensor * mel_t = golden.tensor("stream.mel");
    const std::vector<float> mel = golden.floats("stream.mel");
    // ggml puts the fastest-moving dimension first, so ne[0] counts the frames within one band, as
    // cut expects.
    const int64_t frames = mel_t->ne[0];
    const int n_mels = static_cast<int>(mel_t->ne[1]);
    const pk::StreamGeometry & g = s.stream.geometry;
    const int chunks = golden.i32(key + ".chunks");
    int64_t consumed = 0;
    for (int j = 0; j < chunks; ++j) {
        // The first chunk has a length of its own; each later one advances by the shift.
        const int c = j == 0 ? g.first_chunk_frames : g.shift_frames;
        int w = 0, drop = 0;
        pk::stream_chunk_window(s.stream, c, w, drop);
        const std::vector<float> chunk = cut(mel, frames, n_mels, consumed, w, c);
        // The window above is worked out while the flag is still set for the first chunk. This
        // loop drives the chunks itself instead of feeding audio, so it also has to clear the
        // flag.
        s.stream.first_chunk = false;
        if (const murmex_status st = pk::stream_chunk(s, m, chunk.data(), w, drop, c, nullptr, nullptr, 0);
            st != MURMEX_STATUS_OK) {
            err << "chunk " << j << " failed " << st;
            return err.str();
        }
        const std::vector<float> expected = golden.floats(key + ".enc." + std::to_string(j));
        // Compared inside the loop, because enc_out holds the output of the current chunk only.
        const double e = relative_error(s.enc_out, expected);
        // Updated before the limit is tested, so the caller gets the failing value too.
        worst = std::max(worst, e);
        if (e > 1e-4) {
            err << "r=" << r << " chunk " << j << ": relative error " << e << " (" << s.enc_out.size() << " vs "
                << expected.size() << " values)";
            return err.str();
        }
        consumed += c;
    }
    // The decoded tokens build up over the chunks, so one comparison at the end covers the whole
    // stream.
    if (decoded_rows(session.get()) != golden.tokens(key + ".tokens")) {
        err << "r=" << r << ": tokens differ (" << s.decoded.size() << " decoded)";
        return err.str();
    }
    return "";
}

TEST(ParakeetStreamReference, CacheAwareChunksMatchTheStreamingClass) {
    // Dumping turns the graph to channel caches; the directory is read once per process, so that run
    // happens in a forked child, first.
    murmex_test::TempDir dir;
    const std::string root = dir.file("dumps");
    std::filesystem::create_directories(root);
    const auto child = murmex_test::run_in_child([&] {
        // Set only in the child, so the loop after it runs in a parent without dumping and takes
        // the key/value caches.
        setenv("MURMEX_DUMP_DIR", root.c_str(), 1);
        for (const int32_t r : {2, 1, 0}) {
            double worst = 0.0;
            const std::string error =
                check_cache_aware("parakeet_stream_rnnt.gguf", "stream.r" + std::to_string(r), r, nullptr, worst);
            if (!error.empty()) {
                std::fprintf(stderr, "channel caches: %s\n", error.c_str());
                return 1;
            }
        }
        return 0;
    });
    EXPECT_EQ(child.exit_code, 0) << child.standard_error;
    // Shows that dumping was really on. Without this the child could have run the same path as the
    // parent and still passed.
    EXPECT_FALSE(std::filesystem::is_empty(root));

    for (const int32_t r : {2, 1, 0}) {
        SCOPED_TRACE("lookahead " + std::to_string(r));
        double worst = 0.0;
        EXPECT_EQ(check_cache_aware("parakeet_stream_rnnt.gguf", "stream.r" + std::to_string(r), r, nullptr, worst),
                  "");
        // Keeps the largest error in the test report, so a slow drift towards the 1e-4 limit can
        // be seen while the test still passes.
        RecordProperty("worst_relative_error_r" + std::to_string(r), std::to_string(worst));
    }
}

// The language given at the start of the stream selects the prompt; the chunks are then checked
// the same way as without one.
TEST(ParakeetStreamReference, PromptedChunksMatchTheLanguagePromptClass) {
    double worst = 0.0;
    EXPECT_EQ(check_cache_aware("parakeet_stream_prompt.gguf", "prompt", 1, "de-DE", worst), "");
}

TEST(ParakeetStreamReference, BufferedWindowsMatchTheEncoderModules) {
    const GoldenFile golden(golden_dir + "/parakeet_stream_reference.gguf");
    ASSERT_TRUE(golden.ok());
    ModelPtr model = load_model_file(golden_dir + "/parakeet_buffered_rnnt.gguf");
    SessionPtr session = new_session(model);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(begin_stream(session, nullptr), MURMEX_STATUS_OK);
    pk::ParakeetSession & s = parakeet_session(session);
    const auto & m = internals(model);
    const pk::BufferedStream & b = s.stream.buffered;
    // The reference windows were cut with 4 left, 3 chunk and 2 right frames. Checked first, since
    // with other sizes each comparison below would fail without showing why.
    ASSERT_EQ(b.left_frames, 4);
    ASSERT_EQ(b.chunk_frames, 3);
    ASSERT_EQ(b.right_frames, 2);
    const std::vector<float> audio = read_pcm16_wav(std::string(PARAKEET_TEST_DATA) + "/quick_fox.wav");
    // The whole audio held at once: a window never reads past what a live feed would have received.
    s.stream.pending = audio;
    // The audio is placed in the buffer directly and not fed, so the counters that go with it are
    // set by hand.
    s.stream.total_samples = static_cast<int64_t>(audio.size());
    // Microseconds at 16000 samples a second: 16000 samples give 1000000. Multiplying before
    // dividing keeps the fraction of a second.
    s.stream.received_us = s.stream.total_samples * 1000000 / 16000;
    const int windows = golden.i32("buffered.windows");
    // Samples per encoder frame: 8 mel frames of 160 samples, 1280 in all.
    const int64_t frame = 8 * 160;
    const int d = m.hparams.d_model;
    for (int j = 0; j < windows; ++j) {
        const bool last = j == windows - 1;
        // The first window must also bring its right context, so it takes 3 + 2 frames of new
        // audio; later ones find that context already buffered and take 3. The last takes whatever
        // remains.
        const int64_t n = last ? static_cast<int64_t>(audio.size()) - b.consumed
                               : b.chunk_samples + (b.first_chunk_done ? 0 : b.right_samples);
        ASSERT_EQ(pk::buffered_chunk(s, m, n, last, last ? b.right_samples : 0), MURMEX_STATUS_OK) << j;
        const std::vector<float> expected = golden.floats("buffered.enc." + std::to_string(j));
        // The left context is encoded again but is not part of the reference. Its length is in
        // samples: 5120 samples are 4 frames, so 4 rows of d values are skipped. It is read after
        // the chunk has run, because early windows have less audio before them.
        const int64_t skip = b.window_left / frame;
        // Taking only as many values as the reference has also leaves out the right context at the
        // end.
        const std::vector<float> kept(s.enc_out.begin() + skip * d,
                                      s.enc_out.begin() + skip * d + static_cast<int64_t>(expected.size()));
        EXPECT_LT(relative_error(kept, expected), 1e-4) << "window " << j;
    }
    // Tokens collect across windows, so this also shows that no kept frame was decoded twice or
    // skipped at a window edge.
    EXPECT_EQ(decoded_rows(session.get()), golden.tokens("buffered.tokens"));
}

} // namespace
