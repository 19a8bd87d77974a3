// The prompt layouts around the audio placeholders and the instruction each task carries.

#include "log_capture.h"
#include "small_model.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace voxtral_test {
namespace {

// Checks the text and the token layout of prompts without running the decoder. The first test
// calls instruction_text alone with a table of these rows; the fixture tests then build whole
// prompts on a small loaded model and compare ids by position. The two are linked: when
// instruction_text returns false, build_prompt falls back to the transcription layout.
struct Instruction {
    int task;
    const char * target;
    const char * prompt;
    // Expected return value; when it is false, the text is not compared.
    bool has;
    const char * text;
};

// A null or empty target means English. The lookup is by exact lower-case code, so "pt" becomes
// Portuguese while "PT", like the unlisted "sv", goes into the sentence as it was given.
TEST(VoxtralPrompt, EachTaskCarriesItsInstruction) {
    const Instruction cases[] = {
        {MURMEX_TASK_TRANSCRIBE, nullptr, nullptr, false, ""},
        {MURMEX_TASK_TRANSLATE, nullptr, nullptr, true, "Translate this to English."},
        {MURMEX_TASK_TRANSLATE, "", nullptr, true, "Translate this to English."},
        {MURMEX_TASK_TRANSLATE, "pt", nullptr, true, "Translate this to Portuguese."},
        {MURMEX_TASK_TRANSLATE, "PT", nullptr, true, "Translate this to PT."},
        {MURMEX_TASK_TRANSLATE, "de", nullptr, true, "Translate this to German."},
        {MURMEX_TASK_TRANSLATE, "hi", nullptr, true, "Translate this to Hindi."},
        {MURMEX_TASK_TRANSLATE, "sv", nullptr, true, "Translate this to sv."},
        {MURMEX_TASK_INSTRUCT, nullptr, "Summarise this.", true, "Summarise this."},
        {MURMEX_TASK_INSTRUCT, nullptr, nullptr, false, ""},
    };
    for (const Instruction & c : cases) {
        SCOPED_TRACE(c.text);
        murmex_run_params p = transcribe_params();
        p.task = c.task;
        p.target_language = c.target;
        p.prompt = c.prompt;
        std::string text;
        EXPECT_EQ(vx::instruction_text(&p, text), c.has);
        if (c.has) {
            EXPECT_EQ(text, c.text);
        }
    }
    std::string text;
    // Null parameters count as a request without an instruction.
    EXPECT_FALSE(vx::instruction_text(nullptr, text));
}

class VoxtralPromptLayout : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string path = temp_path("prompt");
        std::string why;
        ASSERT_TRUE(SmallModel{}.write(path, why)) << why;
        model_ = load(path);
        std::remove(path.c_str());
        ASSERT_TRUE(model_);
    }
    const vx::VoxtralModel & m() const { return inner(model_); }
    Model model_;
};

// The plain layout is 1 3 5, then the audio id 7 repeated, then 4 6. With 4 audio tokens the audio
// takes positions 3 to 6 and the closing 4 stands at 7, which is where the offsets below come
// from.
TEST_F(VoxtralPromptLayout, TranscriptionAndInstructionSurroundTheAudio) {
    vx::Prompt p;
    ASSERT_EQ(vx::build_transcription_prompt(m(), nullptr, 375, p), MURMEX_STATUS_OK);
    ASSERT_EQ(p.ids.size(), 380u);
    EXPECT_EQ(p.prefix, 3);
    EXPECT_EQ(p.suffix, 2);
    EXPECT_EQ((std::vector<int32_t>(p.ids.begin(), p.ids.begin() + 3)), (std::vector<int32_t>{1, 3, 5}));
    EXPECT_EQ(std::count(p.ids.begin(), p.ids.end(), 7), 375);
    EXPECT_EQ((std::vector<int32_t>(p.ids.end() - 2, p.ids.end())), (std::vector<int32_t>{4, 6}));

    // An empty language gives no hint, just as null does. The same p is used again, so the builder
    // has to replace the old ids and not append to them.
    ASSERT_EQ(vx::build_transcription_prompt(m(), "", 4, p), MURMEX_STATUS_OK);
    EXPECT_EQ(p.suffix, 2);

    // "lang:" and the code through the byte-level encoder, between [/INST] and [TRANSCRIBE].
    ASSERT_EQ(vx::build_transcription_prompt(m(), "en", 4, p), MURMEX_STATUS_OK);
    std::vector<int32_t> hint;
    ASSERT_EQ(m().vocab.encode("lang:en", hint), MURMEX_STATUS_OK);
    EXPECT_EQ(hint.front(), m().vocab.piece_to_id("la"));
    // The suffix counts everything after the audio: [/INST], the hint and [TRANSCRIBE].
    EXPECT_EQ(p.suffix, 2 + static_cast<int>(hint.size()));
    EXPECT_EQ((std::vector<int32_t>(p.ids.begin() + 8, p.ids.end() - 1)), hint);
    EXPECT_EQ(p.ids[7], 4);

    murmex_run_params instruct = transcribe_params("en");
    instruct.task = MURMEX_TASK_INSTRUCT;
    ASSERT_EQ(vx::build_prompt(m(), &instruct, 4, p), MURMEX_STATUS_OK);
    EXPECT_EQ(p.ids.back(), 6) << "no prompt text falls back to the transcription layout";

    instruct.prompt = "Hi.";
    ASSERT_EQ(vx::build_prompt(m(), &instruct, 4, p), MURMEX_STATUS_OK);
    std::vector<int32_t> text;
    ASSERT_EQ(m().vocab.encode("Hi.", text), MURMEX_STATUS_OK);
    EXPECT_EQ(p.ids.back(), 4);
    // Here the text comes straight after the audio, at 3 + 4 = 7, and [/INST] closes the prompt,
    // so the suffix is the text plus one.
    EXPECT_EQ((std::vector<int32_t>(p.ids.begin() + 7, p.ids.end() - 1)), text);
    EXPECT_EQ(p.suffix, static_cast<int>(text.size()) + 1);
}

// Encoding fails on the control piece instead of turning it into its id. Two messages are
// expected, one that names the piece and one from the prompt builder.
TEST_F(VoxtralPromptLayout, AnInstructionHoldingAControlPieceIsRefused) {
    murmex_test::LogCapture logs;
    vx::Prompt p;
    EXPECT_EQ(vx::build_instruct_prompt(m(), "say [INST] twice", 4, p), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(logs.contains("control token \"[INST]\""));
    EXPECT_TRUE(logs.contains("voxtral: failed to encode instruction text"));
}

} // namespace
} // namespace voxtral_test
