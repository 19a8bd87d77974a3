// The session and the runs: argument checks, the context limit, the budget, an end token first, the cache
// that only grows, the chunked prefill, the profiler report, and the batched run against single runs with
// each reason to go serial.

#include "core/dump.h"
#include "log_capture.h"
#include "scoped_env.h"
#include "support.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include <unistd.h>

namespace moss_test {
namespace {

using murmex_test::LogCapture;
using murmex_test::ScopedEnv;

// Accepts a run that used up its budget, the usual end for random weights; the caller checks the
// exact status where it matters.
bool run_completed(murmex_status s) {
    return s == MURMEX_STATUS_OK || s == MURMEX_STATUS_OUTPUT_TRUNCATED;
}

// Every logit 0 and the end token at id 0: each run ends on the prefill's token.
struct EndsAtOnce {
    // Must stay declared before `model`: members are initialised in order of declaration, and the
    // load needs the edited file on disk.
    EditedFile file{{[](gguf_context * g) { gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", 0); }, {}, {}}};
    Model model = load(file.path());
    EndsAtOnce() {
        // A failed load is left for the test to report through its ASSERT_TRUE on `model`; writing
        // weights here would use a null model.
        if (model) {
            const ggml_tensor * norm = inner(model).weights.output_norm;
            std::vector<float> zeros(static_cast<size_t>(ggml_nelements(norm)), 0.0f);
            // Zeroing the output norm's weight makes the final hidden state zero, and with it all
            // logits. The tensor must be F32, because the byte count comes from the tensor and the
            // buffer holds one float per element.
            ggml_backend_tensor_set(const_cast<ggml_tensor *>(norm), zeros.data(), 0, ggml_nbytes(norm));
        }
    }
};

// The argument is a number of samples. The 5 s input is repeated until there is enough, then cut:
// 280320 samples take four copies of 80000 and drop the excess. The input must not be empty, or
// the loop would not end.
std::vector<float> seconds_of_speech(size_t samples) {
    std::vector<float> out;
    while (out.size() < samples) {
        out.insert(out.end(), inputs()[3].begin(), inputs()[3].end());
    }
    out.resize(samples);
    return out;
}

TEST(MossRun, ArgumentsAbortAndSessionParameters) {
    const Model model = load(golden("moss.gguf"));
    ASSERT_TRUE(model);
    const Session session = open_session(model.get());
    ASSERT_TRUE(session);
    const murmex_run_params p = default_params();
    // Each of the three calls has one bad argument: null samples, a count of zero, a null session.
    EXPECT_EQ(ms::run(session.get(), nullptr, 10, p), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ms::run(session.get(), inputs()[1].data(), 0, p), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ms::run(nullptr, inputs()[1].data(), 10, p), MURMEX_STATUS_INVALID_ARGUMENT);
    // A nonzero return asks the run to stop. The samples are valid this time, so the status can
    // come from the callback alone.
    inner(session).abort_callback = [](void *) { return 1; };
    EXPECT_EQ(ms::run(session.get(), inputs()[1].data(), 100, p), MURMEX_STATUS_ABORTED);
    EXPECT_EQ(inner(session).aborted, 1);

    // A 16-byte parameter record has no n_ctx: the model's context holds.
    murmex_session_params sp;
    murmex_session_params_init(&sp);
    sp.struct_size = 16;
    // Set although struct_size puts it outside the record: code that ignored the size would show a
    // context of 300 instead of the model's 4096.
    sp.n_ctx = 300;
    murmex_session * raw = nullptr;
    ASSERT_EQ(murmex_session_init(model.get(), &sp, &raw), MURMEX_STATUS_OK);
    const Session short_record(raw);
    EXPECT_EQ(ms::context_length(inner(short_record), inner(model)), 4096);
    // The temporary session lives until the end of the full expression, long enough for
    // context_length to read it. With a full-size record the same 300 takes effect.
    EXPECT_EQ(ms::context_length(inner(open_session(model.get(), 1, 300)), inner(model)), 300);
}

TEST(MossRun, TheContextHoldsThePromptAndTheGenerationReserve) {
    const ScopedEnv unguarded("MURMEX_NO_REPETITION_GUARD", "1");
    const Model model = load(golden("moss.gguf"));
    ASSERT_TRUE(model);
    const std::vector<float> & five = inputs()[3]; // an 84-token prompt, 63 audio tokens
    {
        // One position short of the 340 needed for the prompt and the reserve, so the input must
        // be refused before any text is generated.
        const Session session = open_session(model.get(), 1, 84 + 256 - 1);
        LogCapture logs;
        EXPECT_EQ(run(session, five), MURMEX_STATUS_INPUT_TOO_LONG);
        EXPECT_TRUE(logs.contains("moss run: input too long \xE2\x80\x94 84 prompt + 256 generation exceed the "
                                  "339-token context."));
        EXPECT_EQ(inner(session).has_result, 0);
    }
    // Exactly enough. Together with the case above, this pins the comparison: a sum equal to the
    // context is accepted.
    const Session session = open_session(model.get(), 1, 84 + 256);
    LogCapture logs;
    // A random model rarely writes its end token: the budget of max(2 × 63, 128) + 128 tokens ends the run.
    EXPECT_EQ(run(session, five), MURMEX_STATUS_OUTPUT_TRUNCATED);
    EXPECT_TRUE(logs.contains("moss run: output truncated at 256 tokens"));
    EXPECT_EQ(inner(session).has_result, 1);
    // Truncation is both a status and a flag on a result that is still there, unlike the refused
    // input, which leaves none.
    EXPECT_EQ(inner(session).truncated, 1);
}

TEST(MossRun, AnEndTokenFirstGivesOneEmptySegmentAndTheCacheOnlyGrows) {
    EndsAtOnce m;
    ASSERT_TRUE(m.model);
    const Session session = open_session(m.model.get());
    ASSERT_TRUE(session);
    EXPECT_EQ(inner(session).kv.capacity, 2048);
    ASSERT_EQ(run(session, inputs()[1]), MURMEX_STATUS_OK);
    // A reference, so the checks after the later runs see the session's current state.
    const ms::MossSession & s = inner(session);
    EXPECT_EQ(s.raw_text, "");
    // An empty transcript still gives one segment, which spans the whole input: 2 s, so it ends at
    // 2000 ms.
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].text, "");
    EXPECT_EQ(s.segments[0].t1_ms, 2000);
    EXPECT_EQ(s.truncated, 0);
    // 60 s: 750 audio tokens, 30 markers; prompt 799 + budget 1628 needs more than 2048 positions.
    ASSERT_EQ(run(session, seconds_of_speech(960000)), MURMEX_STATUS_OK);
    EXPECT_EQ(s.kv.capacity, 4096);
    // A short run after a long one would fit in 2048 positions again; the larger cache is kept,
    // not rebuilt.
    ASSERT_EQ(run(session, inputs()[1]), MURMEX_STATUS_OK);
    EXPECT_EQ(s.kv.capacity, 4096);
}

TEST(MossRun, ChunkedPrefillGivesTheSingleShotLogitsAndTokens) {
    const ScopedEnv unguarded("MURMEX_NO_REPETITION_GUARD", "1");
    const Model model = load(golden("moss.gguf"));
    ASSERT_TRUE(model);
    const Session session = open_session(model.get());
    ASSERT_TRUE(session);
    // 219 audio tokens and 12 marker tokens: a 250-token prompt.
    std::vector<int32_t> prompt;
    std::vector<int32_t> positions;
    ms::build_prompt(inner(model).hparams, 219, prompt, positions, nullptr);
    ASSERT_EQ(prompt.size(), 250u);
    // A fixed seed, so that both prefills and repeated runs of the test see the same embeddings.
    // Their values need no meaning, as the two results are compared with each other.
    std::mt19937 gen(7);
    std::normal_distribution<float> normal;
    std::vector<float> audio(219 * 64);
    for (float & v : audio) {
        v = normal(gen);
    }
    const std::vector<float> whole = prefill_logits(session, model, prompt, positions, audio, 4096);
    // 250 tokens in chunks of 100 are 100, 100 and 50, so the last chunk is a partial one, and
    // each later chunk has to attend to the cache left by those before it.
    const std::vector<float> chunked = prefill_logits(session, model, prompt, positions, audio, 100);
    // Rules out a failed prefill that returned nothing, before the two results are compared.
    ASSERT_FALSE(whole.empty());
    EXPECT_LT(relative_error(chunked, whole), 1e-5);

    // 1280 samples make one audio token, so this length gives 219 tokens and the same 250-token
    // prompt as above.
    const std::vector<float> speech = seconds_of_speech(219 * 1280);
    {
        // The budget is 2 × 219 + 128 tokens here.
        LogCapture budget;
        ASSERT_EQ(run(session, speech), MURMEX_STATUS_OUTPUT_TRUNCATED);
        EXPECT_TRUE(budget.contains("moss run: output truncated at 566 tokens"));
    }
    // Copied, because the next run on this session replaces raw_text.
    const std::string single = inner(session).raw_text;
    // The session is already open when the switch is set, so this also requires the chunk size to
    // be read at the run and not at the opening.
    const ScopedEnv chunk("MURMEX_PREFILL_CHUNK", "100");
    LogCapture logs;
    ASSERT_TRUE(run_completed(run(session, speech)));
    EXPECT_TRUE(logs.contains("moss prefill: 250 tokens in 3 chunks of 100"));
    EXPECT_EQ(inner(session).raw_text, single);
}

TEST(MossProfile, TheSwitchPrintsTheReportAndOffPrintsNothing) {
    EndsAtOnce m;
    ASSERT_TRUE(m.model);
    const Session session = open_session(m.model.get());
    {
        // The value "0" must count as off: the variable is set here, and the mere presence of it
        // may not start the report.
        const ScopedEnv off("MURMEX_PERF_DEBUG", "0");
        LogCapture logs;
        ASSERT_EQ(run(session, inputs()[1]), MURMEX_STATUS_OK);
        EXPECT_FALSE(logs.contains("[profile]"));
    }
    const ScopedEnv on("MURMEX_PERF_DEBUG", "1");
    LogCapture logs;
    ASSERT_EQ(run(session, inputs()[1]), MURMEX_STATUS_OK);
    EXPECT_TRUE(logs.contains(MURMEX_LOG_DEBUG, "[profile] === MOSS run: mel="));
    EXPECT_TRUE(logs.contains(MURMEX_LOG_DEBUG, "[profile] decode: prefill="));
    // The end token comes out of the prefill, so no step follows. The prompt of 45 is 25 audio
    // tokens for 2 s plus 20 others.
    EXPECT_TRUE(logs.contains("steps=0  T_prompt=45  T_enc=25"));
    // Without steps there is nothing to take statistics of, so the line is left out.
    EXPECT_FALSE(logs.contains("[profile] step compute"));
    EXPECT_TRUE(logs.contains("[profile] ENCODE per-op wall (node-by-node) total="));
    EXPECT_TRUE(logs.contains("[profile] DECODE per-op wall (node-by-node) total="));
    EXPECT_TRUE(logs.contains("MUL_MAT"));
    // No operation that never ran is listed: the encoder has no rotary positions.
    bool in_encode = false;
    for (const auto & line : logs.lines) {
        // The header lines divide the log: what follows the ENCODE header belongs to the encoder's
        // table until the DECODE header appears.
        if (line.second.find("ENCODE per-op") != std::string::npos) {
            in_encode = true;
        } else if (line.second.find("DECODE per-op") != std::string::npos) {
            in_encode = false;
        }
        // The spaces on both sides match ROPE as a whole column entry, not as part of a longer
        // operation name.
        EXPECT_FALSE(in_encode && line.second.find(" ROPE ") != std::string::npos) << line.second;
    }

    // With steps: their statistics, and the decode table over prefill and steps.
    const Model model = load(golden("moss.gguf"));
    // EndsAtOnce never reaches a step, so the step statistics need the ordinary model. The
    // profiling switch set above is still in force.
    const Session stepping = open_session(model.get());
    LogCapture more;
    ASSERT_TRUE(run_completed(run(stepping, inputs()[1])));
    EXPECT_TRUE(more.contains("[profile] step compute total="));
    EXPECT_TRUE(more.contains("[profile] step overhead: input_set total="));
}

// The yardstick for the batch tests: the same inputs, one after another on one session. Each text
// is copied out before the next run replaces it. `statuses` is optional, for callers that also
// compare how each run ended.
std::vector<std::string> single_texts(const Model & model, const std::vector<const std::vector<float> *> & audio,
                                      std::vector<murmex_status> * statuses = nullptr) {
    std::vector<std::string> out;
    const Session session = open_session(model.get());
    for (const auto * a : audio) {
        const murmex_status s = run(session, *a);
        EXPECT_TRUE(run_completed(s));
        out.push_back(inner(session).raw_text);
        if (statuses != nullptr) {
            statuses->push_back(s);
        }
    }
    return out;
}

// Builds the parallel arrays of pointers and counts. A null entry becomes a null pointer with
// count 0, which is how the tests place a bad input among good ones. The samples are borrowed, so
// the audio must outlive the call.
murmex_status batch(const Session & s, const std::vector<const std::vector<float> *> & audio,
                    const murmex_run_params & p) {
    std::vector<const float *> samples;
    std::vector<int> counts;
    for (const auto * a : audio) {
        samples.push_back(a != nullptr ? a->data() : nullptr);
        counts.push_back(a != nullptr ? static_cast<int>(a->size()) : 0);
    }
    return ms::ops.run_batch(s.get(), samples.data(), counts.data(), static_cast<int>(audio.size()), p);
}

TEST(MossBatch, RowsOfDifferentLengthsGiveTheSingleRunsTokens) {
    const ScopedEnv unguarded("MURMEX_NO_REPETITION_GUARD", "1");
    const Model model = load(golden("moss.gguf"));
    ASSERT_TRUE(model);
    // Not sorted by length, so the shorter rows need padding and the results must come back in the
    // order given, not in order of size.
    const std::vector<const std::vector<float> *> audio = {&inputs()[1], &inputs()[0], &inputs()[3], &inputs()[2]};
    std::vector<murmex_status> statuses;
    const std::vector<std::string> single = single_texts(model, audio, &statuses);
    const Session session = open_session(model.get());
    murmex_run_params p = default_params();
    p.diarize = 2;
    p.timestamps = 2;
    // The batch as a whole reports OK even when rows are truncated; how each row ended is in its
    // own status, compared with the single run below.
    ASSERT_EQ(batch(session, audio, p), MURMEX_STATUS_OK);
    // The batched cache exists only if the rows were decoded together. Without this check, a batch
    // that quietly went serial would pass all the comparisons below.
    EXPECT_NE(inner(session).batch_kv.k, nullptr);
    ASSERT_EQ(inner(session).batch_results.size(), audio.size());
    for (size_t i = 0; i < audio.size(); ++i) {
        const murmex::UtteranceResult & r = inner(session).batch_results[i];
        EXPECT_EQ(r.raw_text, single[i]) << i;
        EXPECT_EQ(r.status, statuses[i]) << i;
        EXPECT_EQ(r.has_result, 1);
        ASSERT_FALSE(r.segments.empty());
    }
    // The batched cache is kept for a batch of the same size and capacity.
    const ggml_tensor * cache = inner(session).batch_kv.k;
    // Cleared so that the check of row 2 reads what the second batch wrote and not what the first
    // one left.
    inner(session).batch_results.clear();
    ASSERT_EQ(batch(session, audio, p), MURMEX_STATUS_OK);
    // The same tensor pointer means that the cache was reused rather than built again.
    EXPECT_EQ(inner(session).batch_kv.k, cache);
    EXPECT_EQ(inner(session).batch_results[2].raw_text, single[2]);
}

TEST(MossBatch, FailedInputsKeepTheirPlaceAndTheirStatus) {
    const ScopedEnv unguarded("MURMEX_NO_REPETITION_GUARD", "1");
    const Model model = load(golden("moss.gguf"));
    ASSERT_TRUE(model);
    // A context of 339 refuses the 5 s input, whose prompt of 84 and reserve of 256 need 340, but
    // leaves room for the shorter ones.
    const Session session = open_session(model.get(), 1, 84 + 256 - 1); // the 5 s prompt is one too long
    const std::vector<const std::vector<float> *> audio = {&inputs()[1], nullptr, &inputs()[3], &inputs()[2]};
    ASSERT_EQ(batch(session, audio, default_params()), MURMEX_STATUS_OK);
    // Two usable rows remain, enough to decode them as a batch: a failed input does not send the
    // others the serial way.
    EXPECT_NE(inner(session).batch_kv.k, nullptr);
    // Refers to the session's vector itself, so it stays valid through the clear below and shows
    // the second batch's results.
    const auto & results = inner(session).batch_results;
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].has_result, 1);
    EXPECT_EQ(results[1].status, MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(results[1].has_result, 0);
    EXPECT_EQ(results[2].status, MURMEX_STATUS_INPUT_TOO_LONG);
    EXPECT_EQ(results[2].has_result, 0);
    EXPECT_EQ(results[3].has_result, 1);
    const std::vector<std::string> single = single_texts(model, {&inputs()[1], &inputs()[2]});
    // Rows 0 and 3 are compared with singles 0 and 1. The gaps left by the failed rows must not
    // shift a text to a neighbour's place.
    EXPECT_EQ(results[0].raw_text, single[0]);
    EXPECT_EQ(results[3].raw_text, single[1]);

    // Nothing to decode at all: every input still gets its result.
    inner(session).batch_results.clear();
    ASSERT_EQ(batch(session, {nullptr, &inputs()[3]}, default_params()), MURMEX_STATUS_OK);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].status, MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(results[1].status, MURMEX_STATUS_INPUT_TOO_LONG);
    // Bad arguments to the call itself fail it as a whole, unlike a bad utterance, which fails its
    // own row.
    EXPECT_EQ(ms::ops.run_batch(session.get(), nullptr, nullptr, 2, default_params()), MURMEX_STATUS_INVALID_ARGUMENT);
    // Both arrays are valid pointers here, so the count of 0 is the one thing wrong.
    const float * none[1] = {nullptr};
    const int zero[1] = {0};
    EXPECT_EQ(ms::ops.run_batch(session.get(), none, zero, 0, default_params()), MURMEX_STATUS_INVALID_ARGUMENT);
}

TEST(MossBatch, EachReasonToGoSerialGoesSerial) {
    const ScopedEnv unguarded("MURMEX_NO_REPETITION_GUARD", "1");
    const Model model = load(golden("moss.gguf"));
    ASSERT_TRUE(model);
    const std::vector<const std::vector<float> *> two = {&inputs()[0], &inputs()[1]};
    const std::vector<std::string> single = single_texts(model, two);
    // Expects the call to succeed with a result per input and no batched cache. Each case opens
    // its own session, because a cache kept from an earlier batch would make the null check fail.
    const auto serial = [&](const Session & s, const std::vector<const std::vector<float> *> & audio,
                            const murmex_run_params & p) {
        EXPECT_EQ(batch(s, audio, p), MURMEX_STATUS_OK);
        EXPECT_EQ(inner(s).batch_kv.k, nullptr);
        EXPECT_EQ(inner(s).batch_results.size(), audio.size());
    };
    {
        SCOPED_TRACE("one utterance");
        const Session s = open_session(model.get());
        serial(s, {&inputs()[1]}, default_params());
        EXPECT_EQ(inner(s).batch_results[0].raw_text, single[1]);
    }
    {
        SCOPED_TRACE("no flash");
        // Set before the session is opened and kept until after the batch.
        const ScopedEnv no_flash("MURMEX_NO_FLASH", "1");
        const Session s = open_session(model.get());
        serial(s, two, default_params());
    }
    {
        SCOPED_TRACE("a prompt over the prefill chunk");
        const ScopedEnv chunk("MURMEX_PREFILL_CHUNK", "30");
        const Session s = open_session(model.get());
        LogCapture logs;
        serial(s, two, default_params());
        // The 2 s input at index 1 has a prompt of 45 tokens, over the limit of 30. The log counts
        // utterances from 0.
        EXPECT_TRUE(logs.contains(MURMEX_LOG_DEBUG, "moss run_batch: utterance 1 needs 45 prompt tokens (> 30)"));
        // Going serial brings in the chunked prefill, 30 tokens and then 15, and the text must
        // still be that of the single run.
        EXPECT_EQ(inner(s).batch_results[1].raw_text, single[1]);
    }
    {
        SCOPED_TRACE("a vocabulary the single run would cut");
        // The 5 s prompt leaves 345 - 256 - 84 = 5 tokens for hot words in its own run.
        const Session s = open_session(model.get(), 1, 345);
        const char * terms[] = {"Sonvera", "MOSS", "quick brown fox"};
        murmex_run_params p = default_params();
        p.vocabulary = terms;
        p.n_vocabulary = 3;
        serial(s, {&inputs()[0], &inputs()[3]}, p);
        // With room for all of them it batches.
        const Session roomy = open_session(model.get());
        // The same inputs and terms, with the full context of 4096. It shows that the vocabulary
        // alone does not force the serial way, only the lack of room for it.
        EXPECT_EQ(batch(roomy, {&inputs()[0], &inputs()[3]}, p), MURMEX_STATUS_OK);
        EXPECT_NE(inner(roomy).batch_kv.k, nullptr);
    }
}

// Dumping keeps every stage's tensor, leaves the tokens as they were, and sends a batch the serial way.
TEST(MossDump, DumpingWritesTheStagesAndKeepsTheTokens) {
    const ScopedEnv unguarded("MURMEX_NO_REPETITION_GUARD", "1");
    // The process id keeps test processes running at the same time out of each other's folder.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("moss_dump_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const ScopedEnv dump("MURMEX_DUMP_DIR", dir.c_str());
    // The dump switch is read once per process. If an earlier test caused that read, setting the
    // variable now has no effect, so the test removes its folder and is skipped.
    if (!murmex::dump_init()) {
        std::filesystem::remove_all(dir);
        GTEST_SKIP() << "an earlier test of this process read the dump switch";
    }
    const Model model = load(golden("moss.gguf"));
    ASSERT_TRUE(model);
    const Session session = open_session(model.get());
    ASSERT_TRUE(run_completed(run(session, inputs()[2])));
    const std::vector<int32_t> tokens = reference().ints("tokens.2");
    const std::string expected = inner(model).vocab.decode(tokens.data(), 16);
    // Keeping the stage tensors changes the graph's outputs, and the tokens must still be the
    // reference's.
    EXPECT_EQ(inner(session).raw_text.substr(0, expected.size()), expected);
    const std::string dumped = inner(session).raw_text;
    // One file per stage, from the mel input through encoder, merge and adaptor to the decoder's
    // logits, named after the tensor with the suffix .f32.
    for (const char * name : {"enc.mel.in", "enc.pos_add.out", "enc.block.0.out", "enc.block.1.out", "enc.ln_post.out",
                              "enc.merge.out", "enc.adaptor.out", "dec.token_emb", "dec.audio_injected",
                              "dec.block.0.out", "dec.block.1.out", "dec.out_before_head", "dec.logits_raw",
                              "dec.logits_raw.gen8"}) {
        EXPECT_TRUE(std::filesystem::exists(dir / (std::string(name) + ".f32"))) << name;
    }
    // Two usable inputs with flash on and no vocabulary would otherwise be batched, so the missing
    // cache below comes from dumping.
    ASSERT_EQ(batch(session, {&inputs()[2], &inputs()[1]}, default_params()), MURMEX_STATUS_OK);
    EXPECT_EQ(inner(session).batch_kv.k, nullptr);
    ASSERT_EQ(inner(session).batch_results.size(), 2u);
    EXPECT_EQ(inner(session).batch_results[0].raw_text, dumped);
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace moss_test
