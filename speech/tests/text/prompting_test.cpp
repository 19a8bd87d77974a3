/*
 * Tests the handling of user-supplied prompting text: refusing control tokens, joining vocabulary
 * terms, encoding, and fitting both terms and context into a token budget. The vocabulary is built
 * in memory with one token per byte, so token counts can be read straight off the strings.
 * Captured log lines are compared as well, because dropped input is reported only as a warning
 * while the call still succeeds. The last test goes through a model object, as a run request does.
 */
#include "core/model.h"
#include "core/run_validation.h"
#include "text/prompting.h"
#include "text/tokenizer.h"
#include "text/unicode.h"

#include "log_capture.h"
#include "support/gguf_writer.h"

#include <gtest/gtest.h>

namespace {

using namespace murmex;
using Ids = std::vector<int32_t>;
using Strings = std::vector<std::string>;

// 50 bytes with its brackets, just past the lookup limit.
const std::string long_piece = "<" + std::string(48, 'x') + ">";
const std::string longest_piece = "[" + std::string(46, 'y') + "]"; // 48 bytes: still looked up

// Every byte its own token (id = byte value), so an ASCII text costs one id per byte.
Tokenizer byte_vocab() {
    Strings pieces;
    for (int b = 0; b < 256; ++b)
        pieces.push_back(unicode::byte_to_char(static_cast<uint8_t>(b)));
    // These take ids 256 to 260 in this order; the type overrides and the ids used in the tests
    // depend on it.
    pieces.insert(pieces.end(), {"<|endoftext|>", "<s>", "[BEG]", long_piece, longest_piece});
    // Type 3 marks a control token and goes to ids 258 to 260 only. "<|endoftext|>" and "<s>" keep
    // type 1, so a refusal of either must come from something other than its type.
    std::vector<int32_t> types(pieces.size(), 1);
    types[258] = 3;
    types[259] = 3;
    types[260] = 3;
    test_support::GgufWriter g;
    g.set_str("tokenizer.ggml.model", "gpt2");
    g.set_strings("tokenizer.ggml.tokens", pieces);
    // A byte-level vocabulary without merges cannot encode, so one is listed. It joins two spaces,
    // so texts with single spaces still give one id per byte.
    g.set_strings("tokenizer.ggml.merges", {"\xC4\xA0 \xC4\xA0"});
    g.set_array("tokenizer.ggml.token_type", types);
    Tokenizer t;
    EXPECT_EQ(t.load(g.context()), MURMEX_STATUS_OK);
    return t;
}

// Valid as an expectation only for text without two spaces in a row, which the vocabulary's one
// merge would affect.
Ids bytes_of(const std::string & text) {
    Ids ids;
    for (const char c : text)
        ids.push_back(static_cast<uint8_t>(c));
    return ids;
}

// gtest builds a new fixture for each test, so a test may change `tok` freely. The vocabulary is
// loaded before SetUp hooks the log, so nothing logged by that load reaches `lines`.
class Prompting : public LogCapture {
protected:
    Tokenizer tok = byte_vocab();
    TermListFormat comma{"", ",", ""};
};

TEST_F(Prompting, ControlTokensAreRefused) {
    EXPECT_EQ(reject_control_tokens(tok, "Sonvera <|endoftext|>", "vocabulary"),
              MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(
        at_level(MURMEX_LOG_ERROR),
        Strings{"vocabulary contains the control token \"<|endoftext|>\" (id 256); control tokens are not "
                "accepted in prompting text"});
    // Looks like a control token but is no piece of the vocabulary, so it counts as plain text.
    EXPECT_EQ(reject_control_tokens(tok, "a <|notatoken|> b", "vocabulary"), MURMEX_STATUS_OK);
    EXPECT_EQ(reject_control_tokens(tok, "say [BEG] now", "prefix"),
              MURMEX_STATUS_INVALID_ARGUMENT); // by type
    // The scan goes on after an opening bracket whose span is no piece.
    EXPECT_EQ(reject_control_tokens(tok, "<a <|endoftext|>", "prompt"), MURMEX_STATUS_INVALID_ARGUMENT);
    // Longer than 48 bytes: never looked up.
    EXPECT_EQ(reject_control_tokens(tok, "x" + long_piece, "prompt"), MURMEX_STATUS_OK);
    // This piece and the longer one are both typed as control, so only the length limit separates
    // the two results.
    EXPECT_EQ(reject_control_tokens(tok, "x" + longest_piece, "prompt"), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(reject_control_tokens(tok, "[unclosed <", "prompt"), MURMEX_STATUS_OK);
}

TEST_F(Prompting, ALongRunOfOpeningBracketsIsScannedOnce) {
    // Each opening bracket used to search the whole rest of the text for its closing one: this text
    // then took many minutes, where one pass takes a fraction of a second.
    const std::string run = std::string(16 << 20, '<') + "<|endoftext|>";
    // The one real token sits behind 16,777,216 unmatched brackets, so the scan cannot give up
    // early.
    EXPECT_EQ(reject_control_tokens(tok, run, "prompt"), MURMEX_STATUS_INVALID_ARGUMENT);
    // Neither kind of bracket is ever closed here, so nothing is looked up successfully.
    EXPECT_EQ(
        reject_control_tokens(tok, run.substr(0, 16 << 20) + "[" + std::string(16 << 20, '['), "prompt"),
        MURMEX_STATUS_OK);
}

TEST_F(Prompting, BosAndEosPiecesCountAsControl) {
    // "<s>" has an ordinary type and is not yet named as a special id, so it passes.
    EXPECT_EQ(reject_control_tokens(tok, "<s> hello", "prompt"), MURMEX_STATUS_OK);
    tok.bos_id = 257;
    EXPECT_EQ(reject_control_tokens(tok, "<s> hello", "prompt"), MURMEX_STATUS_INVALID_ARGUMENT);
    // Reset so that the next refusal can come only from eos_id.
    tok.bos_id = -1;
    tok.eos_id = 257;
    EXPECT_EQ(reject_control_tokens(tok, "<s>", "prompt"), MURMEX_STATUS_INVALID_ARGUMENT);
}

TEST_F(Prompting, EncodePromptText) {
    // The initial 5 makes the three outcomes visible: a refusal leaves the output alone, empty
    // text clears it, and success replaces its content instead of appending.
    Ids out{5};
    EXPECT_EQ(encode_prompt_text(tok, "<|endoftext|>", out, "prompt"), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(out, Ids{5});
    EXPECT_EQ(encode_prompt_text(tok, "", out, "prompt"), MURMEX_STATUS_OK);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(encode_prompt_text(tok, "hi", out, "prompt"), MURMEX_STATUS_OK);
    EXPECT_EQ(out, bytes_of("hi"));
}

TEST_F(Prompting, TermsJoinAndCollect) {
    const TermListFormat format{"Glossary: ", ", ", "."};
    const Strings terms{"Tarvo", "Sonvera", "murmex"};
    // With no terms kept, the lead and the closing text are left out too, so the result is empty
    // rather than "Glossary: .".
    EXPECT_EQ(join_terms(terms, format, 0), "");
    EXPECT_EQ(join_terms(terms, format, 1), "Glossary: Tarvo.");
    EXPECT_EQ(join_terms(terms, format, 3), "Glossary: Tarvo, Sonvera, murmex.");
    // The stale id shows that zero terms clear the output.
    Ids ids{1};
    EXPECT_EQ(encode_term_prefix(tok, terms, format, 0, ids), MURMEX_STATUS_OK);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(encode_term_prefix(tok, terms, format, 2, ids), MURMEX_STATUS_OK);
    EXPECT_EQ(ids, bytes_of("Glossary: Tarvo, Sonvera."));
    EXPECT_EQ(encode_term_prefix(tok, {"<|endoftext|>"}, format, 1, ids), MURMEX_STATUS_INVALID_ARGUMENT);

    // Null and empty entries are skipped, though n_vocabulary counts them: four entries give two
    // terms.
    const char * entries[] = {"one", nullptr, "", "two"};
    murmex_run_params params{};
    params.vocabulary = entries;
    params.n_vocabulary = 4;
    EXPECT_EQ(collect_vocabulary_terms(&params), (Strings{"one", "two"}));
    params.n_vocabulary = 0;
    EXPECT_TRUE(collect_vocabulary_terms(&params).empty());
    EXPECT_TRUE(collect_vocabulary_terms(nullptr).empty());

    // Only the ends are trimmed; the double space inside stays.
    EXPECT_EQ(trim_ascii_whitespace(" \t\n\v\f\rkeep  this\r\n"), "keep  this");
    EXPECT_EQ(trim_ascii_whitespace("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0"); // only ASCII spaces
    EXPECT_EQ(trim_ascii_whitespace("   "), "");
}

TEST_F(Prompting, EverythingFitsSilently) {
    FittedPrompt fit;
    // An exact fit: "ab,c" takes 4 tokens and "xyz" takes 3, which makes 7. Reaching the budget is
    // not exceeding it, so no warning is logged.
    ASSERT_EQ(fit_prompt_budget(tok, {"ab", "c"}, comma, "xyz", 7, "whisper run", fit), MURMEX_STATUS_OK);
    EXPECT_EQ(fit.vocabulary_ids, bytes_of("ab,c"));
    EXPECT_EQ(fit.context_ids, bytes_of("xyz"));
    EXPECT_EQ(fit.kept_terms, 2u);
    EXPECT_EQ(fit.vocabulary_text, "ab,c");
    EXPECT_TRUE(lines.empty());
}

TEST_F(Prompting, ContextLosesItsOldestTokensFirst) {
    FittedPrompt fit;
    // The vocabulary is served first: "ab,c" takes 4 of the 10 tokens, and the remaining 6 go to
    // the end of the context, "opqrst".
    ASSERT_EQ(fit_prompt_budget(tok, {"ab", "c"}, comma, "abcdefghijklmnopqrst", 10, "whisper run", fit),
              MURMEX_STATUS_OK);
    EXPECT_EQ(fit.vocabulary_ids.size(), 4u);
    EXPECT_EQ(fit.context_ids, bytes_of("opqrst"));
    EXPECT_EQ(fit.kept_terms, 2u);
    EXPECT_EQ(at_level(MURMEX_LOG_WARN),
              Strings{"whisper run: kept the last 6 of 20 context tokens (prompt budget: 10 tokens)"});
}

TEST_F(Prompting, VocabularyDropsWholeTermsFromTheEnd) {
    const TermListFormat format{"", ",", "."};
    FittedPrompt fit;
    // The separator and closing text count towards the budget. "aaaaa,bbbbb." would need 12
    // tokens, so only "aaaaa." with 6 is kept. The context gets nothing here, although its 3
    // tokens would fit in the 4 left over.
    ASSERT_EQ(fit_prompt_budget(tok, {"aaaaa", "bbbbb", "ccccc", "ddddd", "eeeee"}, format, "xyz", 10,
                                "granite run", fit),
              MURMEX_STATUS_OK);
    EXPECT_EQ(fit.kept_terms, 1u);
    EXPECT_EQ(fit.vocabulary_text, "aaaaa.");
    EXPECT_EQ(fit.vocabulary_ids, bytes_of("aaaaa."));
    EXPECT_TRUE(fit.context_ids.empty());
    EXPECT_EQ(
        at_level(MURMEX_LOG_WARN),
        Strings{"granite run: dropped 4 of 5 vocabulary terms; kept the last 0 of 3 context tokens (prompt "
                "budget: 10 tokens)"});
}

TEST_F(Prompting, ASingleTermOverTheBudgetIsDropped) {
    FittedPrompt fit;
    // Terms are never cut: this one needs 12 tokens against 5, so it goes entirely and the call
    // still succeeds.
    ASSERT_EQ(fit_prompt_budget(tok, {"abcdefghijkl"}, comma, "", 5, "qwen3 run", fit), MURMEX_STATUS_OK);
    EXPECT_EQ(fit.kept_terms, 0u);
    EXPECT_TRUE(fit.vocabulary_ids.empty());
    EXPECT_EQ(fit.vocabulary_text, "");
    EXPECT_EQ(at_level(MURMEX_LOG_WARN),
              Strings{"qwen3 run: dropped 1 of 1 vocabulary terms (prompt budget: 5 tokens)"});
}

TEST_F(Prompting, NegativeBudgetCountsAsZero) {
    FittedPrompt fit;
    // The warning shows the clamped budget, 0, and not the -3 passed in.
    ASSERT_EQ(fit_prompt_budget(tok, {"ab"}, comma, "cd", -3, "moss run", fit), MURMEX_STATUS_OK);
    EXPECT_TRUE(fit.vocabulary_ids.empty());
    EXPECT_TRUE(fit.context_ids.empty());
    EXPECT_EQ(
        at_level(MURMEX_LOG_WARN),
        Strings{
            "moss run: dropped 1 of 1 vocabulary terms; kept the last 0 of 2 context tokens (prompt budget: "
            "0 tokens)"});
    // Drops the first warning, so the check below sees only the second call. With nothing to fit,
    // nothing is lost and nothing is logged.
    lines.clear();
    ASSERT_EQ(fit_prompt_budget(tok, {}, comma, "", -3, "moss run", fit), MURMEX_STATUS_OK);
    EXPECT_TRUE(lines.empty());
}

TEST_F(Prompting, ControlTokensStopTheFit) {
    FittedPrompt fit;
    // A budget of 50 would hold everything, so the refusal comes from the control token alone.
    EXPECT_EQ(fit_prompt_budget(tok, {"ok"}, comma, "hi <|endoftext|>", 50, "run", fit),
              MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_NE(at_level(MURMEX_LOG_ERROR).at(0).find("prompt contains the control token"), std::string::npos);
    EXPECT_EQ(fit_prompt_budget(tok, {"ok", "[BEG]"}, comma, "", 50, "run", fit),
              MURMEX_STATUS_INVALID_ARGUMENT);
    // Log lines add up within a test, so the second refusal is entry 1. The word in front of
    // "contains" tells which input was at fault.
    EXPECT_NE(at_level(MURMEX_LOG_ERROR).at(1).find("vocabulary contains the control token"),
              std::string::npos);
}

} // namespace

namespace {

// A model whose family embeds the byte vocabulary above.
struct VocabularyModel : murmex_model {
    // Borrowed, not owned: the tokenizer must outlive the model. Null stands for a model without a
    // vocabulary.
    Tokenizer * vocabulary = nullptr;
    Tokenizer * tokenizer() const override { return vocabulary; }
};

} // namespace

TEST_F(Prompting, RunRequestsWithControlTokensAreRefusedBeforeTheFamilyRuns) {
    VocabularyModel model;
    model.vocabulary = &tok;
    model.features = MURMEX_FEATURE_VOCABULARY | MURMEX_FEATURE_CONTEXT_PROMPT;
    const char * clean_terms[] = {"Sonvera", "Tarvo"};
    const char * dirty_terms[] = {"Sonvera", "<|endoftext|>"};
    struct Case {
        const char * const * terms;
        const char * prompt;
        const char * prefix;
        murmex_status status;
    };
    // Each refused row has exactly one bad input, in turn a term, the prompt and the prefix, so
    // every input is shown to be checked by itself.
    const Case cases[] = {
        {clean_terms, "a plain prompt", "and a prefix", MURMEX_STATUS_OK},
        {dirty_terms, "a plain prompt", nullptr, MURMEX_STATUS_INVALID_ARGUMENT},
        {clean_terms, "stop <|endoftext|> here", nullptr, MURMEX_STATUS_INVALID_ARGUMENT},
        {clean_terms, nullptr, "[BEG]", MURMEX_STATUS_INVALID_ARGUMENT},
    };
    for (const Case & c : cases) {
        murmex_run_params params;
        murmex_run_params_init(&params);
        params.vocabulary = c.terms;
        params.n_vocabulary = 2;
        params.prompt = c.prompt;
        params.prefix = c.prefix;
        EXPECT_EQ(sanitize_prompting(model, params), c.status) << (c.prompt ? c.prompt : "(no prompt)");
    }

    // Without a vocabulary there is nothing to check.
    model.vocabulary = nullptr;
    murmex_run_params params;
    murmex_run_params_init(&params);
    params.prompt = "stop <|endoftext|> here";
    // The same prompt was refused above while the model had a tokenizer.
    EXPECT_EQ(sanitize_prompting(model, params), MURMEX_STATUS_OK);
}
