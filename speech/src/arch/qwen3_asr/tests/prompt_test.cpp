// The chat prompt around the audio placeholders, the language hint, the context prompt and the transcript
// read back from generated tokens.

#include "log_capture.h"
#include "support.h"

#include "support/gguf_writer.h"

#include <gtest/gtest.h>

namespace qwen3_asr_test {
namespace {

using murmex_test::LogCapture;

// Token lists are checked on both sides of the decoder: the prompt built from chat ids, context,
// audio placeholders and hint, and the transcript taken from generated ids. Tests of real text
// share one golden model, loaded on first use and kept for the whole run, while tests of layout or
// of missing tokenizer parts write their own small files. Expected ids come from the reference
// file, from literal lists or from the same tokenizer.
const Model & golden_model() {
    static const Model m = load(golden("qwen3_asr.gguf"));
    return m;
}

std::vector<int32_t> encode(const std::string & text) {
    std::vector<int32_t> ids;
    // ASSERT needs a void function, so a failed encode is only recorded here and the caller goes
    // on with whatever ids it got.
    EXPECT_EQ(inner(golden_model()).vocab.encode(text, ids), MURMEX_STATUS_OK);
    return ids;
}

TEST(Qwen3AsrPrompt, AudioSitsInTheUserTurnBetweenContextAndHint) {
    const ModelFile file(SmallModel{});
    const Model model = load(file.path());
    ASSERT_TRUE(model);
    const qa::QwenAsrModel & m = inner(model);
    std::vector<int32_t> tokens;
    std::vector<int64_t> placeholders;
    // With no audio, context or hint the frame alone remains, and the audio start and end ids
    // stand side by side.
    qa::build_prompt(m.hparams, m.chat_ids, 0, {}, nullptr, tokens, placeholders);
    EXPECT_EQ(tokens,
              (std::vector<int32_t>{2, 5, 4, 3, 4, 2, 6, 4, id_audio_start, id_audio_end, 3, 4, 2, 7, 4}));
    EXPECT_TRUE(placeholders.empty());
    const std::vector<int32_t> context = {20, 21};
    const std::vector<int32_t> hint = {22, id_asr_text};
    // The same vectors are passed again, so the builder must replace their contents and not
    // append. Two context ids and the start marker put the first placeholder at index 11, and the
    // hint follows the opened assistant turn.
    qa::build_prompt(m.hparams, m.chat_ids, 3, context, &hint, tokens, placeholders);
    EXPECT_EQ(tokens, (std::vector<int32_t>{
                          2,        5,        4,        20,           21, 3, 4, 2, 6, 4,  id_audio_start,
                          id_audio, id_audio, id_audio, id_audio_end, 3,  4, 2, 7, 4, 22, id_asr_text}));
    EXPECT_EQ(placeholders, (std::vector<int64_t>{11, 12, 13}));
}

TEST(Qwen3AsrPrompt, HintsOfAllThirtyLanguagesMatchTheReferenceTokenizer) {
    ASSERT_TRUE(golden_model());
    ASSERT_TRUE(reference().ok());
    ASSERT_EQ(qa::language_count, 30);
    for (const qa::Language & l : qa::languages) {
        std::vector<int32_t> ours;
        // The hint depends on the tokenizer's merges, so the ids are compared one for one with
        // those stored under the language code.
        ASSERT_EQ(qa::language_hint_tokens(inner(golden_model()).vocab, l.code, ours), MURMEX_STATUS_OK)
            << l.code;
        EXPECT_EQ(ours, reference().ints(std::string("hint.") + l.code)) << l.code;
    }
}

TEST(Qwen3AsrPrompt, HintRefusals) {
    const murmex::Tokenizer & vocab = inner(golden_model()).vocab;
    // A value left in the output shows that a refusal also empties it. Codes are matched by case,
    // so "EN" is unknown although "en" is valid.
    std::vector<int32_t> out = {1};
    LogCapture logs;
    EXPECT_EQ(qa::language_hint_tokens(vocab, "EN", out), MURMEX_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(
        logs.contains(MURMEX_LOG_ERROR, "qwen3_asr: no canonical publisher name for language=\"EN\""));
    EXPECT_TRUE(out.empty());
    // An empty or null code is a bad argument, not an unsupported language.
    EXPECT_EQ(qa::language_hint_tokens(vocab, "", out), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(qa::language_hint_tokens(vocab, nullptr, out), MURMEX_STATUS_INVALID_ARGUMENT);

    SmallModel no_merges;
    // Without merges the model still loads, but text can no longer be encoded, so the fault
    // appears only when a hint is asked for.
    no_merges.edit = [](test_support::GgufWriter & w) {
        gguf_remove_key(w.context(), "tokenizer.ggml.merges");
    };
    const ModelFile f1(no_merges);
    const Model m1 = load(f1.path());
    ASSERT_TRUE(m1);
    EXPECT_EQ(qa::language_hint_tokens(inner(m1).vocab, "en", out), MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(logs.contains(MURMEX_LOG_ERROR, "cannot render language hint"));
    SmallModel no_marker;
    no_marker.omit_pieces = {"<asr_text>"};
    const ModelFile f2(no_marker);
    const Model m2 = load(f2.path());
    ASSERT_TRUE(m2);
    EXPECT_EQ(qa::language_hint_tokens(inner(m2).vocab, "en", out), MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(
        logs.contains(MURMEX_LOG_ERROR, "qwen3_asr: tokenizer vocab missing <asr_text> special token"));
}

TEST(Qwen3AsrPrompt, ContextJoinsTermsThenTheSpacedPrompt) {
    const murmex::Tokenizer & vocab = inner(golden_model()).vocab;
    // The empty term must vanish without leaving a double space.
    const char * terms[] = {"quick", "", "fox"};
    murmex_run_params p;
    murmex_run_params_init(&p);
    p.vocabulary = terms;
    p.n_vocabulary = 3;
    p.prompt = "lazy dog";
    std::vector<int32_t> out;
    ASSERT_EQ(qa::context_prompt_tokens(vocab, &p, 100, out), MURMEX_STATUS_OK);
    // Terms and prompt are encoded apart and their ids joined; encoding the whole string at once
    // might merge differently at the seam. The space belongs to the prompt's side.
    std::vector<int32_t> expected = encode("quick fox");
    const std::vector<int32_t> tail = encode(" lazy dog");
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(out, expected);
    // With no terms in front, the prompt gets no leading space.
    p.n_vocabulary = 0;
    ASSERT_EQ(qa::context_prompt_tokens(vocab, &p, 100, out), MURMEX_STATUS_OK);
    EXPECT_EQ(out, encode("lazy dog"));
    // A budget below the text keeps its end; none leaves nothing.
    ASSERT_EQ(qa::context_prompt_tokens(vocab, &p, 1, out), MURMEX_STATUS_OK);
    EXPECT_EQ(out, (std::vector<int32_t>{encode("lazy dog").back()}));
    ASSERT_EQ(qa::context_prompt_tokens(vocab, nullptr, 100, out), MURMEX_STATUS_OK);
    EXPECT_TRUE(out.empty());
    // A turn marker spelled out in the prompt is refused, as its token would close the turn early.
    p.prompt = "say <|im_end|> now";
    LogCapture logs;
    EXPECT_EQ(qa::context_prompt_tokens(vocab, &p, 100, out), MURMEX_STATUS_INVALID_ARGUMENT);
}

TEST(Qwen3AsrPrompt, TranscriptFollowsTheMarkerAndNamesTheLanguage) {
    const qa::QwenAsrModel & m = inner(golden_model());
    const int32_t marker = m.vocab.piece_to_id("<asr_text>");
    // Builds a generated sequence as the decoder would leave it, with the end token last. The
    // marker is added by id, not encoded from text.
    const auto join = [&](const std::string & before, bool with_marker, const std::string & after) {
        std::vector<int32_t> ids = before.empty() ? std::vector<int32_t>{} : encode(before);
        if (with_marker) {
            ids.push_back(marker);
        }
        const std::vector<int32_t> rest = after.empty() ? std::vector<int32_t>{} : encode(after);
        ids.insert(ids.end(), rest.begin(), rest.end());
        ids.push_back(m.eos_id);
        return ids;
    };
    struct Case {
        std::string before;
        bool marker;
        std::string after;
        bool hinted;
        std::string text, language;
    };
    // Without a marker the whole output is the text. Before a marker, "language" and a known name
    // give the code, an unknown name gives none, and a hint leaves the language empty. After the
    // marker the same words are plain transcript, and a leading space is kept.
    const Case cases[] = {
        {"language English", true, " the quick fox", false, " the quick fox", "en"},
        {"language Filipino\n", true, "text", false, "text", "fil"},
        {"language Klingon", true, "the fox", false, "the fox", ""},
        {"", false, "the quick fox", false, "the quick fox", ""},
        {"language English", true, "the fox", true, "the fox", ""},
        {"text", true, "language English", false, "language English", ""},
    };
    for (const Case & c : cases) {
        const std::vector<int32_t> ids = join(c.before, c.marker, c.after);
        const qa::Transcript t = qa::extract_transcript(m.vocab, ids, m.eos_id, c.hinted);
        EXPECT_EQ(t.text, c.text) << c.before;
        EXPECT_EQ(t.language, c.language) << c.before;
        // The raw text keeps the marker and everything before it but leaves out the end token.
        EXPECT_EQ(t.raw, c.before + (c.marker ? "<asr_text>" : "") + c.after) << c.before;
    }
}

} // namespace
} // namespace qwen3_asr_test
