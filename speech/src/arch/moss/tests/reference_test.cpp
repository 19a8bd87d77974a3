// The converted small model against transformers' MossTranscribeDiarizeForConditionalGeneration (float64):
// features, encoder and adaptor outputs on the reference's own log-mel chunks, the processor's prompt and
// audio span, last-position prefill logits, greedy tokens and the processor's speaker segments.

#include "scoped_env.h"
#include "support.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace moss_test {
namespace {

using murmex_test::ScopedEnv;

// One way through the attention code and the cache, with the error it is allowed. The test below
// repeats all its stages for each entry, so a new combination needs just a new row in the table.
struct Road {
    const char * name;
    const char * no_flash; // MURMEX_NO_FLASH value; null leaves flash on
    // The cache element type handed to open_session; the table pairs 1 with the F32 roads and 2
    // with the F16 ones.
    int kv_type;
    // Upper bound on the relative error of the encoder, adaptor and logits. The features have a
    // fixed bound of their own.
    double tolerance;
    bool exact_tokens; // an F16 cache moves logits by more than the smallest top-two gap
};

// Flash attention over an F16 cache also rounds the queries to F16 on the CPU: both roundings together
// move the logits by a little more than either alone.
constexpr Road roads[] = {
    {"plain F32", "1", 1, 1e-4, true},
    {"flash F32", nullptr, 1, 1e-4, true},
    {"plain F16 cache", "1", 2, 2e-3, false},
    {"flash F16 cache", nullptr, 2, 3e-3, false},
};

// These three must match the golden model: 16 mel bins, 200 mel frames per 2 s chunk (32000
// samples at a hop of 160), and a width of 64 shared by the encoder frames and the decoder
// embeddings.
constexpr size_t bins = 16;
constexpr size_t frames = 200;
constexpr size_t width = 64;

// Copies the half-open range from `first` to `first + count`. Nothing checks the bounds, so the
// caller must keep the range inside `all`.
std::vector<float> slice(const std::vector<float> & all, size_t first, size_t count) {
    return {all.begin() + static_cast<ptrdiff_t>(first), all.begin() + static_cast<ptrdiff_t>(first + count)};
}

// Truncation counts as success because a model with random weights usually spends its whole token
// budget without writing the end token.
bool completed(murmex_status s) {
    return s == MURMEX_STATUS_OK || s == MURMEX_STATUS_OUTPUT_TRUNCATED;
}

// Each stage gets the reference's output of the stage before, not ours, so an error shows up at
// the stage that made it instead of adding up along the way. The full run from samples at the end
// then covers the stages chained together.
TEST(MossReference, ChunksAdaptorPromptLogitsAndGreedyTokensFollowTheClass) {
    ASSERT_TRUE(reference().ok());
    // Set for the whole test, so that the greedy tokens are compared with the repetition guard
    // switched off.
    const ScopedEnv unguarded("MURMEX_NO_REPETITION_GUARD", "1");
    const Model model = load(golden("moss.gguf"));
    ASSERT_TRUE(model);
    const ms::MossModel & m = inner(model);
    const ms::MossHParams & hp = m.hparams;
    ASSERT_EQ(ms::chunk_samples(hp), 32000);
    for (const Road & road : roads) {
        SCOPED_TRACE(road.name);
        // Declared before the session, so the setting is in place when the session opens and is
        // undone only after the session has gone.
        const ScopedEnv flash("MURMEX_NO_FLASH", road.no_flash);
        const Session session = open_session(model.get(), road.kv_type);
        ASSERT_TRUE(session);
        ms::MossSession & s = inner(session);
        for (size_t n = 0; n < inputs().size(); ++n) {
            SCOPED_TRACE("input " + std::to_string(n));
            const std::string k = std::to_string(n);
            const std::vector<float> ref_mel = reference().floats("mel." + k);
            const std::vector<float> ref_enc = reference().floats("ln_post." + k);
            const std::vector<float> ref_adaptor = reference().floats("adaptor." + k);
            const size_t chunks = ref_mel.size() / (bins * frames);
            const std::vector<float> & audio = inputs()[n];
            // The division rounds up, so a partial last chunk counts: 5 s is 80000 samples, and
            // (80000 + 31999) / 32000 gives 3.
            ASSERT_EQ(chunks, (audio.size() + 31999) / 32000);

            // Our features of every padded chunk, and the encoder on the reference's chunks.
            std::vector<float> kept;
            int64_t unused = 0;
            // encode_chunk is called directly here, before the first run on this session, so the
            // test has to set up the scheduler itself.
            ASSERT_EQ(ms::ensure_scheduler(s, m), MURMEX_STATUS_OK);
            for (size_t c = 0; c < chunks; ++c) {
                // Starts as silence of full chunk length. For the third chunk of a 5 s input,
                // 16000 samples are copied in and the other 16000 stay zero.
                std::vector<float> padded(32000, 0.0f);
                const size_t first = c * 32000;
                std::copy(audio.begin() + static_cast<ptrdiff_t>(first),
                          audio.begin() + static_cast<ptrdiff_t>(std::min(audio.size(), first + 32000)),
                          padded.begin());
                std::vector<float> mel;
                int32_t mels = 0;
                int32_t n_frames = 0;
                ASSERT_EQ(m.frontend->compute(padded.data(), padded.size(), mel, &mels, &n_frames, 1, 0),
                          MURMEX_STATUS_OK);
                const std::vector<float> ref_chunk = slice(ref_mel, c * bins * frames, bins * frames);
                // A fixed bound instead of the road's: the features are computed before any
                // attention or cache is involved, so no road may loosen it.
                EXPECT_LT(relative_error(mel, ref_chunk), 1e-5) << "chunk " << c;
                std::vector<float> enc;
                // The encoder runs on the reference's mel, not on the one just computed, which
                // keeps the feature error out of this comparison.
                ASSERT_EQ(ms::encode_chunk(s, m, ref_chunk.data(), static_cast<int>(frames), false, enc, unused),
                          MURMEX_STATUS_OK);
                // The encoder halves the time axis: 200 mel frames become 100 frames of 64 values.
                const std::vector<float> ref = slice(ref_enc, c * 100 * width, 100 * width);
                EXPECT_LT(relative_error(enc, ref), road.tolerance) << "chunk " << c;
                // Cannot wrap below zero: the chunk count was rounded up from the audio length, so
                // `first` lies inside the audio.
                const size_t real = std::min<size_t>(32000, audio.size() - first);
                // Tokens that cover real audio, not padding. For 16000 samples, 16000 / 1280 =
                // 12.5 rounds up to 13 tokens. The adaptor merges 4 encoder frames into one token,
                // so 13 × 4 = 52 of the 100 frames are kept. A full chunk gives 25 tokens and
                // keeps all 100.
                const auto keep = static_cast<size_t>(ms::audio_tokens_for_samples(hp, static_cast<int64_t>(real)));
                kept.insert(kept.end(), ref.begin(), ref.begin() + static_cast<ptrdiff_t>(keep * 4 * width));
            }
            std::vector<float> adaptor;
            // The frame count must be a multiple of the merge size, which holds because each chunk
            // added 4 frames per token.
            ASSERT_EQ(ms::run_adaptor(s, m, kept, static_cast<int>(kept.size() / width), false, adaptor, unused),
                      MURMEX_STATUS_OK);
            EXPECT_LT(relative_error(adaptor, ref_adaptor), road.tolerance);

            // The prompt on the reference's audio tokens.
            const int t_enc = static_cast<int>(ref_adaptor.size() / width);
            std::vector<int32_t> prompt;
            std::vector<int32_t> positions;
            // The null last argument keeps the suffix from the model file, without a replacement
            // built from vocabulary terms.
            ms::build_prompt(hp, t_enc, prompt, positions, nullptr);
            EXPECT_EQ(prompt, reference().ints("prompt." + k));
            ASSERT_EQ(positions.size(), static_cast<size_t>(t_enc));
            // The reference's embeddings go in at `positions`. A chunk size of 4096 exceeds the
            // prompt, so this is the prefill in one piece; run_test.cpp compares it with the
            // chunked one.
            EXPECT_LT(relative_error(prefill_logits(session, model, prompt, positions, ref_adaptor, 4096),
                                     reference().floats("logits." + k)),
                      road.tolerance);

            // The whole run from samples: the reference's first 16 greedy tokens.
            ASSERT_TRUE(completed(run(session, audio)));
            // The run leaves its embeddings in the session. They passed through our own features,
            // encoder and adaptor, unlike `adaptor` above.
            EXPECT_EQ(s.audio_embeddings.size(), ref_adaptor.size());
            EXPECT_LT(relative_error(s.audio_embeddings, ref_adaptor), std::max(road.tolerance, 1e-4));
            const std::vector<int32_t> tokens = reference().ints("tokens." + k);
            ASSERT_EQ(tokens.size(), 16u);
            const std::string expected = m.vocab.decode(tokens.data(), 16);
            if (road.exact_tokens) {
                // Compares the beginning alone, since the run goes on past the reference's 16
                // tokens. If the text is shorter, substr returns what there is and the comparison
                // fails.
                EXPECT_EQ(s.raw_text.substr(0, expected.size()), expected);
            }
        }
    }
}

// The processor's replace_audio_token spans in our tokens, for markers every 1 and 2 s.
TEST(MossReference, AudioSpanEqualsTheProcessorsSpan) {
    const Model model = load(golden("moss.gguf"));
    ASSERT_TRUE(model);
    for (const int every : {1, 2}) {
        // At 12.5 tokens per second, 13 tokens last 1.04 s and 80 last 6.4 s. The short span ends
        // before a marker is due at 2 s; the long one has room for several at either spacing.
        for (const int t_enc : {13, 80}) {
            SCOPED_TRACE("every " + std::to_string(every) + " s, T_enc " + std::to_string(t_enc));
            // A copy, so the changed spacing does not reach the loaded model.
            ms::MossHParams hp = inner(model).hparams;
            hp.time_marker_every_seconds = every;
            std::vector<int32_t> span;
            std::vector<int32_t> positions;
            ms::build_audio_span(hp, t_enc, span, positions);
            EXPECT_EQ(span, reference().ints("span." + std::to_string(t_enc) + "." + std::to_string(every)));
            ASSERT_EQ(positions.size(), static_cast<size_t>(t_enc));
            for (const int32_t p : positions) {
                // Markers shift the audio tokens along the span, so each position must point at an
                // audio placeholder and not at a marker digit.
                EXPECT_EQ(span[static_cast<size_t>(p)], hp.audio_token_id);
            }
        }
    }
}

// The processor's extract_speaker_dict on a diarized transcript.
TEST(MossReference, SegmentsEqualTheProcessorsSpeakerSegments) {
    const std::vector<float> ref = reference().floats("segments");
    // Three numbers per segment: start and end in seconds, then the speaker number.
    ASSERT_EQ(ref.size(), 6u);
    std::vector<murmex::SegmentResult> segments;
    std::vector<murmex::SpeakerSegmentResult> speakers;
    std::string full;
    // The closing marker of one turn is followed by an equal opening marker of the next, which
    // must not yield an empty turn in between.
    ASSERT_TRUE(ms::parse_transcript("[0.00][S01]a[3.50][3.50][S02]b[6.00]", 6000, segments, speakers, full));
    ASSERT_EQ(segments.size(), 2u);
    ASSERT_EQ(speakers.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        // Seconds to whole milliseconds by rounding, so a float a little below its decimal value
        // is not cut to the millisecond before.
        EXPECT_EQ(segments[k].t0_ms, std::llround(ref[3 * k] * 1000.0));
        EXPECT_EQ(segments[k].t1_ms, std::llround(ref[3 * k + 1] * 1000.0));
        EXPECT_EQ(segments[k].speaker_id, static_cast<int>(ref[3 * k + 2]));
        EXPECT_EQ(segments[k].text, reference().text("segment_text." + std::to_string(k)));
        EXPECT_EQ(speakers[k].t0_ms, segments[k].t0_ms);
        EXPECT_EQ(speakers[k].t1_ms, segments[k].t1_ms);
        // The transcript text carries no probability for a speaker, and NaN marks it as unknown.
        EXPECT_TRUE(std::isnan(speakers[k].p));
    }
    // The turns' texts are joined with a space, without the time and speaker markers.
    EXPECT_EQ(full, "a b");
}

} // namespace
} // namespace moss_test
