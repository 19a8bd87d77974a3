// The Silero detector on the real converted model: its verdicts on speech and silence, its errors, the
// application's resource path, and the long-form chunker cutting a long recording in its pauses.
#include "audio_test_support.h"
#include "audio_toolkit/chunking/long_form_chunker.h"
#include "pulse_server.h"
#include "speech_binding/silero_vad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace {

using namespace sonvera;
using murmex_cpp::SileroVad;

std::filesystem::path model_path() {
    return audio::testing::model_cache_dir() / "silero-vad-v6.2-F32.gguf";
}

// Returns a value, so it can only use EXPECT, as a fatal assertion needs a void function; a failed
// synthesis gives an empty vector. Dividing by 32768 maps the 16-bit range to [-1, 1).
std::vector<float> speech(const std::string & text) {
    std::string why;
    auto pcm = recorder::testing::speech_pcm(text, 16000, 1, why);
    EXPECT_FALSE(pcm.empty()) << why;
    std::vector<float> out(pcm.size());
    std::transform(pcm.begin(), pcm.end(), out.begin(), [](std::int16_t s) { return s / 32768.0f; });
    return out;
}

TEST(SileroVad, TellsSpeechFromSilence) {
    auto vad = SileroVad::open(model_path());
    ASSERT_TRUE(vad) << vad.error();
    ASSERT_EQ((*vad)->frame_size(), 512u);
    auto audio = speech("Speech recognition needs a voice activity detector.");
    // Cuts the tail to whole frames, since a partial one is refused, as the 700-sample check below
    // shows. For example, 16100 samples become 31 frames, or 15872 samples.
    audio.resize(audio.size() / 512 * 512);
    auto probabilities = (*vad)->probabilities(audio);
    ASSERT_TRUE(probabilities) << probabilities.error();
    ASSERT_EQ(probabilities->size(), audio.size() / 512);
    const auto voiced =
        std::count_if(probabilities->begin(), probabilities->end(), [](float p) { return p > 0.3f; });
    // Half is enough because the synthesised speech carries silence of its own at both ends.
    EXPECT_GT(voiced, static_cast<long>(probabilities->size() / 2));

    (*vad)->reset();
    const std::vector<float> silence(512 * 20, 0.0f);
    for (std::size_t at = 0; at < silence.size(); at += 512) {
        // There are two layers to the result: the outer one holds an error, the inner one a frame
        // to keep. Silence must succeed and yield no frame.
        auto kept = (*vad)->push_frame(std::span(silence).subspan(at, 512));
        ASSERT_TRUE(kept) << kept.error();
        EXPECT_FALSE(kept->has_value());
    }
    EXPECT_EQ((*vad)->is_voice(std::span(silence).first(100)).error(), "expected 512 samples, got 100");
    EXPECT_EQ((*vad)->probabilities(std::span(silence).first(700)).error(),
              "expected whole 512-sample frames, got 700 samples");
}

TEST(SileroVad, OpeningErrorsNameTheirCause) {
    auto missing = SileroVad::open("/nonexistent/silero.gguf");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Failed to create SileroVad: Failed to load VAD model: "))
        << missing.error();
    // This file exists and is a model, but of another kind, so it gets past loading and must fail
    // on the missing VAD support instead.
    auto speech_model = SileroVad::open(audio::testing::model_cache_dir() / "moonshine-tiny-Q8_0.gguf");
    ASSERT_FALSE(speech_model);
    EXPECT_TRUE(speech_model.error().starts_with("Failed to create SileroVad: Model does not support VAD: "))
        << speech_model.error();
    // With an empty resource folder the environment is still built; the error appears only when
    // the detector is made.
    auto unresolved = murmex_cpp::silero_environment({}).make_silero();
    ASSERT_FALSE(unresolved);
    EXPECT_TRUE(unresolved.error().starts_with("Failed to resolve VAD path")) << unresolved.error();
}

// The set-up installs the model into the resource folder beside the executable, where the application
// looks for it, and the toolkit builds its capture detector from there.
TEST(SileroVad, TheApplicationsResourceFolderHoldsTheModel) {
    const auto env = murmex_cpp::silero_environment(audio::testing::built_resource_dir());
    auto detector = audio_toolkit::build_capture_vad(settings::VadBackend::silero, env);
    ASSERT_TRUE(detector) << detector.error();
    EXPECT_EQ(detector->vad->frame_size(), 512u);
    // Hangovers count frames of 512 samples, 32 ms each at 16 kHz, so 15 frames are 480 ms and 52
    // are about 1.66 s.
    EXPECT_EQ(detector->short_hangover_frames, 15u);
    EXPECT_EQ(detector->long_hangover_frames, 52u);
}

TEST(SileroVad, TheLongFormChunkerCutsSeventySecondsInThePauses) {
    const std::vector<std::string> sentences = {
        "The weather report promised rain for the whole afternoon.",
        "Our train left the station twenty minutes later than planned.",
        "She wrote the numbers down on the back of an envelope.",
        "Every library in the city will stay open until nine tonight.",
        "The committee could not agree on a name for the new bridge.",
        "He painted the fence blue because the shop had no green left.",
    };
    std::vector<float> audio;
    std::vector<std::pair<std::size_t, std::size_t>> pauses; // between the voiced parts
    const std::size_t pad = 16000 * 3 / 10;                  // the speech's own silence on each side
    for (std::size_t i = 0; audio.size() < 16000 * 70; ++i) {
        if (!audio.empty()) {
            // The window spans the inserted 0.8 s and 0.3 s of quiet on each side, 1.4 s in all.
            // With 48000 samples so far it runs from 43200 to 65600.
            const std::size_t pause_start = audio.size() - pad;
            audio.insert(audio.end(), 16000 * 8 / 10, 0.0f);
            pauses.emplace_back(pause_start, audio.size() + pad);
        }
        const auto spoken = speech(sentences[i % sentences.size()]);
        audio.insert(audio.end(), spoken.begin(), spoken.end());
    }
    ASSERT_GE(audio.size(), 16000u * 70);
    // Taken now because the audio is moved into the chunker below.
    const std::size_t total = audio.size();

    audio_toolkit::LongFormChunker chunker(
        murmex_cpp::silero_environment(audio::testing::built_resource_dir()).make_silero);
    // Pushing returns the chunks already complete and finishing returns what is left, so appending
    // the second to the first keeps them in recording order.
    auto chunks = chunker.push(std::move(audio));
    auto rest = std::move(chunker).finish();
    chunks.insert(chunks.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    EXPECT_FALSE(chunker.vad_failed());
    ASSERT_GE(chunks.size(), 2u);
    std::size_t at = 0;
    // The last chunk is left out because it ends with the recording, not at a cut. The running sum
    // gives each cut's position in the whole recording.
    for (std::size_t c = 0; c + 1 < chunks.size(); ++c) {
        at += chunks[c].size();
        EXPECT_LE(chunks[c].size(), 16000u * 40);
        const bool in_pause = std::any_of(pauses.begin(), pauses.end(),
                                          [&](const auto & p) { return at >= p.first && at <= p.second; });
        EXPECT_TRUE(in_pause) << "cut at " << at / 16000.0 << " s is not in a pause";
        // A cut at an exact multiple of 30 s, 480000 samples, would point to a fixed length rather
        // than a pause found by the detector.
        EXPECT_NE(at % (16000 * 30), 0u) << "a blind cut";
    }
    at += chunks.back().size();
    // The chunks must add up to the input with nothing lost or repeated; the cut positions above
    // rely on that too.
    EXPECT_EQ(at, total);
}

} // namespace
