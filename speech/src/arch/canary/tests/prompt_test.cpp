// Prompts and run-parameter checks on the converted model files and their SentencePiece vocabularies.

#include "arch/canary/prompt.h"
#include "fixture.h"
#include "log_capture.h"
#include "text/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace canary_test {
namespace {

using murmex::canary::HParams;
using Ids = std::vector<int32_t>;

// Ids of the converted vocabularies (the special pieces come first in both).
constexpr int32_t word_mark = 72, soc = 4, sot = 3, emo = 15, en = 16, de = 17, pnc = 7, nopnc = 8,
                  noitn = 10, notimestamp = 12, nodiarize = 14, transcribe = 5, translate = 6;
// SentencePiece's encodings: "the quick fox" with the single model, "hallo welt" with the de model + 60.
const Ids quick_fox = {36, 72, 98, 84, 76, 63, 52, 95};
// The first id, 74, is piece 14 of the de model.
const Ids hallo_welt = {74, 86, 71, 97, 77, 92, 78, 83, 85};

// Reads only the vocabulary and hyperparameters, which is all a prompt needs. The checks are
// EXPECTs because a gtest ASSERT returns from its function and cannot be used in a constructor.
// Tests that edit hp make their own non-const copy of the model.
struct Model {
    explicit Model(const char * name) : file(name) {
        EXPECT_EQ(tokenizer.load(file.gguf), MURMEX_STATUS_OK);
        EXPECT_EQ(murmex::canary::read_hparams(file.gguf, hp), MURMEX_STATUS_OK);
    }
    GoldenFile file;
    murmex::Tokenizer tokenizer;
    HParams hp;
};

// Keeps the caller's string pointers, so they must outlive the returned struct; the tests pass
// literals. With pnc_mode 0 the prompts below carry the pnc token, with 1 the nopnc token.
murmex_run_params params(int task = 0, const char * language = nullptr, const char * target = nullptr,
                         const char * prefix = nullptr, int pnc_mode = 0) {
    murmex_run_params p{};
    p.struct_size = sizeof p;
    p.task = task;
    p.language = language;
    p.target_language = target;
    p.prefix = prefix;
    p.pnc = pnc_mode;
    return p;
}

// Checks the status itself and returns whatever ids were written, so refused cases can also be
// tested for an empty prompt. An n_ctx of 0 leaves the limit to the model's own maximum position.
Ids prepare(const Model & m, const murmex_run_params * p, murmex_status expected = MURMEX_STATUS_OK,
            int32_t n_ctx = 0) {
    Ids prompt;
    EXPECT_EQ(murmex::canary::prepare_prompt(m.tokenizer, m.hp, n_ctx, p, prompt), expected);
    return prompt;
}

Ids cat(Ids a, const Ids & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(CanaryPrompt, Canary2PromptsOfBothVocabularies) {
    const Model joined("canary_joined.gguf");
    const Ids base = {soc, sot, emo, en, en, pnc, noitn, notimestamp, nodiarize};
    // Null parameters give the defaults: en to en, with punctuation and no prefix.
    EXPECT_EQ(prepare(joined, nullptr), base);
    const murmex_run_params to_de = params(1, "en", "de", "hallo welt", 1);
    // The source language comes before the target, and the prefix is encoded with the target's
    // vocabulary: German ids after an en to de header.
    EXPECT_EQ(prepare(joined, &to_de),
              cat({soc, sot, emo, en, de, nopnc, noitn, notimestamp, nodiarize}, hallo_welt));

    Model single("canary_single.gguf");
    const murmex_run_params fox = params(0, "en", nullptr, "the quick fox");
    // The single vocabulary puts a word mark in front, which the joined one does not: 1 + 9 + 8 =
    // 18 tokens.
    EXPECT_EQ(prepare(single, &fox), cat(cat({word_mark}, base), quick_fox));
    // Translating without a target keeps the source, a pair only a model without a pair list allows.
    const murmex_run_params same = params(1, "de");
    prepare(single, &same, MURMEX_STATUS_UNSUPPORTED_LANGUAGE);
    single.hp.translation_pairs.clear();
    EXPECT_EQ(prepare(single, &same),
              (Ids{word_mark, soc, sot, emo, de, de, pnc, noitn, notimestamp, nodiarize}));
}

TEST(CanaryPrompt, CanaryFormatChoosesTheTaskToken) {
    Model m("canary_single.gguf");
    m.hp.prompt_format = "canary";
    // Without a pair list, the en to en and de to en translations below are not refused.
    m.hp.translation_pairs.clear();
    const murmex_run_params asr = params(0, "de", nullptr, "ignored");
    // The order is start, source, task, target, punctuation. The prefix leaves no ids in this
    // format.
    EXPECT_EQ(prepare(m, &asr), (Ids{sot, de, transcribe, de, pnc}));
    const murmex_run_params self = params(1, "en");
    EXPECT_EQ(prepare(m, &self), (Ids{sot, en, translate, en, pnc}));
    const murmex_run_params to_en = params(1, "de", "en", nullptr, 1);
    EXPECT_EQ(prepare(m, &to_en), (Ids{sot, de, translate, en, nopnc}));
    // An id of -1 means the vocabulary lacks the token. The task then falls back to transcribe
    // while the target stays en.
    m.hp.special.translate = -1;
    EXPECT_EQ(prepare(m, &to_en), (Ids{sot, de, transcribe, en, nopnc}));
    // A context of 2 could not hold even the five-token prompt, so OK shows that the prefix check
    // does not apply to this format.
    EXPECT_EQ(murmex::canary::check_prefix(m.tokenizer, m.hp, 2, &asr), MURMEX_STATUS_OK);
}

TEST(CanaryPrompt, LanguagesPairsAndMissingTokensAreRefused) {
    Model joined("canary_joined.gguf");
    struct Case {
        murmex_run_params p;
        murmex_status status;
        const char * message;
    };
    // Each row fails for a different reason: unknown source, unknown target, a pair outside the
    // list, and a prefix that spells out a special token.
    const Case cases[] = {
        {params(0, "fr"), MURMEX_STATUS_UNSUPPORTED_LANGUAGE,
         "canary run: source language 'fr' has no token id (model supports 2 langs)"},
        {params(1, "en", "fr"), MURMEX_STATUS_UNSUPPORTED_LANGUAGE,
         "canary run: target language 'fr' has no token id (model supports 2 langs)"},
        {params(1, "de", "en"), MURMEX_STATUS_UNSUPPORTED_LANGUAGE,
         "canary run: translation pair 'de>en' is not advertised"},
        {params(0, "en", nullptr, "a <|en|> b"), MURMEX_STATUS_INVALID_ARGUMENT, "prefix"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.message);
        // A fresh capture for each row, so a message from an earlier row cannot satisfy this one.
        murmex_test::LogCapture log;
        EXPECT_TRUE(prepare(joined, &c.p, c.status).empty());
        EXPECT_TRUE(log.contains(MURMEX_LOG_ERROR, c.message));
    }
    // An empty pair list allows every pair whose languages have tokens.
    joined.hp.translation_pairs.clear();
    const murmex_run_params back = params(1, "de", "en");
    EXPECT_EQ(prepare(joined, &back).size(), 9u);

    murmex_test::LogCapture log;
    // Unlike the missing translate token, this one has no fallback: the canary2 prompt cannot be
    // built. Null parameters rule out a bad language or prefix as the cause.
    joined.hp.special.startofcontext = -1;
    EXPECT_TRUE(prepare(joined, nullptr, MURMEX_STATUS_INVALID_ARGUMENT).empty());
    EXPECT_TRUE(log.contains(MURMEX_LOG_ERROR, "canary run: failed to build prompt for format='canary2'"));
}

TEST(CanaryPrompt, PrefixNeedsItsLanguagesSubVocabulary) {
    Model joined("canary_joined.gguf");
    // A language with a token but no sub-vocabulary, and one whose first id is negative.
    joined.hp.lang_id_codes.push_back("fr");
    // The codes and ids are parallel lists, so both grow together. Borrowing en's id lets fr pass
    // the token lookup and fail only at its sub-vocabulary.
    joined.hp.lang_ids.push_back(en);
    const murmex_run_params fr = params(0, "fr", nullptr, "salut");
    const murmex_run_params de_prefix = params(0, "de", nullptr, "hallo");
    for (const murmex_run_params * p : {&fr, &de_prefix}) {
        murmex_test::LogCapture log;
        // The offset is changed only in the second round, so the fr case runs on the offsets as
        // loaded.
        if (p == &de_prefix) {
            joined.hp.lang_offsets[1] = -1;
        }
        EXPECT_EQ(murmex::canary::check_prefix(joined.tokenizer, joined.hp, 0, p),
                  MURMEX_STATUS_UNSUPPORTED_LANGUAGE);
        EXPECT_TRUE(log.contains(MURMEX_LOG_ERROR, "canary run: no tokenizer for prefix language"));
    }
}

TEST(CanaryPrompt, PromptMustFitTheDecoderContext) {
    const Model single("canary_single.gguf");
    const murmex_run_params fox = params(0, "en", nullptr, "the quick fox");
    // The prompt has exactly 18 tokens, so a context it fills completely is still accepted and 17
    // is one too few.
    EXPECT_EQ(murmex::canary::check_prefix(single.tokenizer, single.hp, 18, &fox), MURMEX_STATUS_OK);
    murmex_test::LogCapture log;
    EXPECT_EQ(murmex::canary::check_prefix(single.tokenizer, single.hp, 17, &fox),
              MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(
        log.contains(MURMEX_LOG_ERROR, "canary run: a 18-token decoder prompt does not fit the 17-token"));
    // Building the prompt applies the same limit as the check and leaves no ids behind.
    EXPECT_TRUE(prepare(single, &fox, MURMEX_STATUS_INVALID_ARGUMENT, 17).empty());
    // Null parameters carry no prefix, and the default prompt of 10 tokens is below 17 anyway.
    EXPECT_EQ(murmex::canary::check_prefix(single.tokenizer, single.hp, 17, nullptr), MURMEX_STATUS_OK);

    struct Limit {
        int32_t n_ctx, max_position;
        int64_t limit;
    };
    // A session context from 1 up to the model's maximum is taken as it is. Zero, a negative value
    // or a larger one gives the maximum, so 300 becomes 256, and with neither known the limit is
    // 1024.
    for (const Limit & l : {Limit{0, 256, 256}, Limit{64, 256, 64}, Limit{256, 256, 256},
                            Limit{300, 256, 256}, Limit{-3, 256, 256}, Limit{0, 0, 1024}}) {
        EXPECT_EQ(murmex::canary::decoder_context_limit(l.n_ctx, l.max_position), l.limit);
    }
}

} // namespace
} // namespace canary_test
