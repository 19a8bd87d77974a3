// The single and the batch run on the converted small model: prompt, budget and stops, the result text,
// the cache's lifecycle, the graphs' refusals, and the batch against single runs on the GPU roads.

#include "log_capture.h"
#include "scoped_env.h"
#include "session_support.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace cohere_test {
namespace {

using murmex_test::LogCapture;
using murmex_test::ScopedEnv;

// The three sizing helpers take plain numbers, so their limits can be probed without a model: the
// budget has a floor and a 32-bit ceiling, the capacity is bounded by the model, and the window
// never exceeds its cap.
TEST(CohereRun, SizesOfTheBudgetTheContextAndTheWindow) {
    struct Budget {
        double frame_ms;
        int64_t t_enc;
        int64_t budget;
    };
    // The expected values follow twelve tokens per second of audio, with a floor of 512. 750
    // frames of 80 ms are 60 s and give 720; 533 frames are 42.64 s and give 511.68. A negative
    // duration also ends at the floor.
    const Budget budgets[] = {
        {80.0, 125, 512},         // 10 s: 120 tokens, raised
        {80.0, 750, 720},         // 60 s
        {80.0, 533, 512},         // 511.68 truncates to 511, raised to 512
        {0.0, 900, 900},          // no frame duration: encoder frames
        {1e12, 1000, 2147483647}, // limited to 32 bits
        {-1.0, 100, 512},
    };
    for (const Budget & b : budgets) {
        EXPECT_EQ(ch::generation_budget(b.frame_ms, b.t_enc), b.budget) << b.t_enc;
    }
    // A request of 0 means the model's own maximum, a smaller request is honoured and a larger one
    // is cut to the maximum. With neither known the capacity falls back to 1024.
    EXPECT_EQ(ch::context_capacity(0, 256), 256);
    EXPECT_EQ(ch::context_capacity(40, 256), 40);
    EXPECT_EQ(ch::context_capacity(300, 256), 256);
    EXPECT_EQ(ch::context_capacity(0, 0), 1024);
    // The window is the need rounded up to a power of two, then cut to the cap: 522 gives 1024,
    // 1025 gives 2048, and a cap of 200 wins even over a need of 522.
    EXPECT_EQ(ch::window_for(522, 4096), 1024);
    EXPECT_EQ(ch::window_for(1025, 4096), 2048);
    EXPECT_EQ(ch::window_for(522, 200), 200);
    // A window near the top of 64 bits stops at the cap instead of overflowing.
    EXPECT_EQ(ch::window_for(INT64_MAX - 1, INT64_MAX), INT64_MAX);
}

TEST(CohereRun, PromptPiecesAndTheResultText) {
    // A null language and an empty one both select English. The language tag fills two
    // neighbouring slots, 4 and 5, so both have to change together.
    const auto en = ch::prompt_pieces(nullptr);
    EXPECT_EQ(en[0], "\xE2\x96\x81");
    EXPECT_EQ(en[4], "<|en|>");
    EXPECT_EQ(en[5], "<|en|>");
    EXPECT_EQ(en[6], "<|pnc|>");
    EXPECT_EQ(ch::prompt_pieces("de")[4], "<|de|>");
    EXPECT_EQ(ch::prompt_pieces("de")[5], "<|de|>");
    EXPECT_EQ(ch::prompt_pieces("")[4], "<|en|>");
    // Exactly one leading space is removed, not all leading whitespace: two spaces leave one, and
    // a text of a single space becomes empty.
    const struct {
        const char * raw;
        const char * text;
    } texts[] = {{" hello", "hello"}, {"  hello", " hello"}, {"hello", "hello"}, {"", ""}, {" ", ""}};
    for (const auto & t : texts) {
        EXPECT_EQ(ch::result_text(t.raw), t.text) << '"' << t.raw << '"';
    }
}

TEST(CohereRun, LanguageTagsTheContextAndAPieceTheVocabularyLacks) {
    const Model model = load(golden("cohere.gguf"));
    ASSERT_TRUE(model);
    const ch::CohereModel & m = inner(model);
    std::vector<int32_t> ids;
    std::string missing;
    ASSERT_TRUE(ch::prompt_ids(m.vocab, "de", ids, missing));
    EXPECT_EQ(ids[4], m.vocab.piece_to_id("<|de|>"));
    EXPECT_EQ(ids[5], ids[4]);
    {
        // The language is checked against the vocabulary when the run starts, not when the session
        // opens, so opening succeeds and the run reports the tag it could not find.
        const Session s = open_session(model.get(), 0, 0);
        LogCapture log;
        EXPECT_EQ(run(s, speech(), "fr"), MURMEX_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(log.contains(MURMEX_LOG_ERROR, "cohere run: unknown prompt token '<|fr|>'"));
        EXPECT_FALSE(inner(s).has_result);
    }
    // The prompt and one step need eleven positions; fewer is refused before any work.
    for (const int n_ctx : {1, 10}) {
        const Session s = open_session(model.get(), 0, n_ctx);
        LogCapture log;
        EXPECT_EQ(run(s, speech()), MURMEX_STATUS_INVALID_ARGUMENT) << n_ctx;
        EXPECT_TRUE(log.contains(MURMEX_LOG_ERROR, "n_ctx " + std::to_string(n_ctx)));
        // The self-attention cache is still null, which shows that the refusal came before any
        // cache was allocated.
        EXPECT_EQ(inner(s).kv.self_k, nullptr);
    }
}

// With a context of 12 the loop runs once: two tokens and the truncation warning, on both step roads.
TEST(CohereRun, ContextOf12StopsAfterTwoTokens) {
    const ScopedEnv unguarded("MURMEX_NO_REPETITION_GUARD", "1");
    const Model model = load(golden("cohere.gguf"));
    ASSERT_TRUE(model);
    const std::vector<int32_t> tokens = reference().ints("tokens");
    // A third reference token means that the model does not end within the first two, so the stop
    // below comes from the context and not from the end token.
    ASSERT_GE(tokens.size(), 3u);
    // The cast gives both list elements the type const char *; a bare nullptr beside a string
    // literal would leave the list's element type undeducible.
    for (const char * gpu_roads : {static_cast<const char *>(nullptr), "1"}) {
        SCOPED_TRACE(gpu_roads != nullptr ? "fixed step" : "rebuilt steps");
        const ScopedEnv gpu("MURMEX_TEST_GPU_ROADS_ON_CPU", gpu_roads);
        const Session s = open_session(model.get(), 1, 12);
        LogCapture log;
        EXPECT_EQ(run(s, speech()), MURMEX_STATUS_OUTPUT_TRUNCATED);
        EXPECT_TRUE(log.contains(MURMEX_LOG_WARN, "cohere run: output truncated at 2 tokens"));
        // The prompt takes positions 0 to 9 and its pass already predicts the first token. The one
        // step feeds that token at position 10 and predicts the second, which is never fed, so the
        // cache ends at 11 and not 12.
        EXPECT_EQ(inner(s).kv.n_past, 11);
        const std::vector<int32_t> two(tokens.begin(), tokens.begin() + 2);
        EXPECT_EQ(murmex_raw_text(s.get()), inner(model).vocab.decode(two.data(), 2));
        EXPECT_TRUE(inner(s).truncated);
        EXPECT_EQ(murmex_n_segments(s.get()), 1);
    }
}

TEST(CohereRun, EndFirstGivesNoResultOnBothRoads) {
    const Model model = load(golden("cohere.gguf"));
    ASSERT_TRUE(model);
    // The token the prompt pass predicts first becomes the end token, so decoding is over before
    // any text exists. That counts as success with no result: no segments, and an empty string
    // rather than null as the text.
    hparams(model).eos_id = reference().ints("tokens")[0];
    for (const char * gpu_roads : {static_cast<const char *>(nullptr), "1"}) {
        const ScopedEnv gpu("MURMEX_TEST_GPU_ROADS_ON_CPU", gpu_roads);
        const Session s = open_session(model.get(), 0, 0);
        EXPECT_EQ(run(s, speech()), MURMEX_STATUS_OK);
        EXPECT_FALSE(inner(s).has_result);
        EXPECT_EQ(murmex_n_segments(s.get()), 0);
        EXPECT_STREQ(murmex_full_text(s.get()), "");
    }
}

// Without its position table the decoder of the tied head keeps predicting its input token.
void zero_positions(const Model & model) {
    // The zeros are written into the loaded model itself, so every session opened on it afterwards
    // decodes without positions, and nothing here restores the table. The byte count is the
    // tensor's own, so the float buffer covers it only while the table is stored as F32 or
    // smaller.
    ggml_tensor * table = inner(model).tensors.pos_enc;
    const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(table)), 0.0f);
    ggml_backend_tensor_set(table, zeros.data(), 0, ggml_nbytes(table));
}

// The guard stops a repeating output with 19 and its repeats dropped, and no budget-stop trim follows.
TEST(CohereRun, RepetitionStopsWith19) {
    const Model model = load(golden("cohere.gguf"));
    ASSERT_TRUE(model);
    zero_positions(model);
    // No context limit is requested, which leaves the guard room to act before the budget runs
    // out; the position check below confirms the early stop.
    const Session s = open_session(model.get(), 0, 0);
    LogCapture log;
    EXPECT_EQ(run(s, speech()), MURMEX_STATUS_OUTPUT_REPETITION);
    EXPECT_TRUE(log.contains(MURMEX_LOG_WARN, "cohere run: output began repeating"));
    EXPECT_TRUE(inner(s).repetition);
    // A repetition stop sets the general truncation flag as well as its own, and the text kept up
    // to that point still counts as a result.
    EXPECT_TRUE(inner(s).truncated);
    EXPECT_FALSE(log.contains("tokens of a repeating")) << "no budget-stop trim after a repetition stop";
    EXPECT_LT(inner(s).kv.n_past, 256);
    EXPECT_TRUE(inner(s).has_result);
}

// The counter behind the user pointer is used up across calls: starting at 3, it falls to 2, 1 and
// 0 and lets the work go on, and the fourth call reaches -1 and asks for the stop. It is not
// reset, so later calls also ask to stop.
int abort_after(void * user) {
    return --*static_cast<int *>(user) < 0 ? 1 : 0;
}

TEST(CohereRun, CacheReuseAbortAndLimits) {
    const ScopedEnv unguarded("MURMEX_NO_REPETITION_GUARD", "1");
    const Model model = load(golden("cohere.gguf"));
    ASSERT_TRUE(model);
    const Session session = open_session(model.get(), 0, 40);
    ch::CohereSession & s = inner(session);
    const std::vector<float> & a = speech();
    const std::vector<float> half(a.begin(), a.begin() + static_cast<ptrdiff_t>(a.size() / 2));

    run(session, a);
    const ggml_tensor * cache = s.kv.self_k;
    EXPECT_EQ(s.kv.n_ctx, 40);
    // With 40 positions and a prompt of 10 the budget is 30 tokens. The last one is not fed back,
    // so at most 10 + 29 = 39 positions are filled.
    EXPECT_LE(s.kv.n_past, 39) << "a budget of n_ctx - 10 tokens, the first from the prompt pass";
    run(session, a);
    EXPECT_EQ(s.kv.self_k, cache) << "same encoder length: the cache is reused";
    const int t_enc = s.kv.n_cross;
    run(session, half);
    // The cross length is compared and not the tensor address, because a new allocation may land
    // where the old one was.
    EXPECT_LT(s.kv.n_cross, t_enc) << "another encoder length: a new cache";

    // The callback is asked once before the run and once per step: the third step stops it.
    int calls = 3;
    s.abort_callback = abort_after;
    s.abort_user_data = &calls;
    EXPECT_EQ(run(session, a), MURMEX_STATUS_ABORTED);
    EXPECT_TRUE(s.aborted);
    // An aborted run keeps the text decoded so far: the prompt pass and two steps were done before
    // the callback said stop.
    EXPECT_STRNE(murmex_raw_text(session.get()), "");
    // The spent counter would abort the following runs at their first question and hide the
    // statuses they are meant to return.
    s.abort_callback = nullptr;

    // A length limit of one encoder frame makes the speech too long; none switches the check off.
    hparams(model).encoder.pos_emb_max_len = 1;
    LogCapture log;
    EXPECT_EQ(run(session, a), MURMEX_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(log.contains(MURMEX_LOG_ERROR, "cohere run: input too long"));
    hparams(model).encoder.pos_emb_max_len = 0;
    // Whether this run ends normally or at the budget does not matter here; it must merely get
    // past the length check.
    EXPECT_NE(run(session, a), MURMEX_STATUS_INPUT_TOO_LONG);

    // Geometry the encoder does not implement loads but fails the run.
    hparams(model).frontend.num_mels = 80;
    EXPECT_EQ(run(session, a), MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains(MURMEX_LOG_ERROR, "only 8/128 implemented"));
    hparams(model).frontend.num_mels = 128;
}

TEST(CohereGraphs, ShapesAndRefusals) {
    const Model model = load(golden("cohere.gguf"));
    ASSERT_TRUE(model);
    const ch::CohereModel & m = inner(model);
    const int h = m.hparams.decoder.hidden_size;
    const int layers = m.hparams.decoder.n_layers;
    // The last field is no_alloc: the context holds tensor and graph descriptions but no data. The
    // graphs below are therefore built and inspected, not computed.
    ggml_init_params params{32 << 20, nullptr, true};
    ggml_context * ctx = ggml_init(params);
    const ch::EncoderGraph enc = ch::build_encoder_graph(ctx, m.tensors, m.hparams, 1000, 0, false, "CPU");
    ASSERT_NE(enc.output, nullptr);
    EXPECT_EQ(enc.output->ne[0], h);
    // The encoder shortens time eightfold, so 1000 feature frames become 125. Relative positions
    // run from -124 to 124, which gives the 249 rows of the position input.
    EXPECT_EQ(enc.output->ne[1], 125);
    EXPECT_EQ(enc.pos_in->ne[0], m.hparams.encoder.d_model);
    EXPECT_EQ(enc.pos_in->ne[1], 249);
    EXPECT_EQ(enc.final, enc.block_last_out);
    // Zero feature frames yield a null graph instead of a crash, so callers have to test the graph
    // before using it.
    EXPECT_EQ(ch::build_encoder_graph(ctx, m.tensors, m.hparams, 0, 0, false, "CPU").graph, nullptr);

    ch::KvCache single;
    ASSERT_TRUE(ch::kv_cache_init(single, m.backends.primary, 64, 8, h, layers, GGML_TYPE_F32));
    const ch::DecoderGraph one =
        ch::build_decoder_graph_kv(ctx, m.tensors, m.hparams, single, 1, 5, 8, true, true);
    // A single new token may attend to everything already cached, so it needs no causal mask. Two
    // tokens in one pass do, or the first would see the second.
    EXPECT_EQ(one.causal_mask, nullptr);
    EXPECT_NE(one.argmax, nullptr);
    EXPECT_STREQ(ggml_get_name(one.layers[1].out), "dec.block.1.out");
    EXPECT_NE(ch::build_decoder_graph_kv(ctx, m.tensors, m.hparams, single, 2, 5, 8, true, true).causal_mask,
              nullptr);
    // A window of 65 exceeds the 64 positions of the cache and is refused, while one equal to the
    // capacity is accepted.
    EXPECT_EQ(ch::build_step_graph(ctx, m.tensors, m.hparams, single, 65, 8, true).graph, nullptr);
    EXPECT_NE(ch::build_step_graph(ctx, m.tensors, m.hparams, single, 64, 8, true).graph, nullptr);
    // Caches take floating-point types such as F32 and F16; a block-quantised type is turned down.
    EXPECT_FALSE(ch::kv_cache_init(single, m.backends.primary, 64, 8, h, layers, GGML_TYPE_Q8_0));

    ch::KvCache batched;
    ASSERT_TRUE(ch::kv_cache_init_batched(batched, m.backends.primary, 64, 8, h, layers, 2, GGML_TYPE_F16));
    // The batch multiplies the cache: each of the two utterances has its own 64 positions of h
    // values in every layer.
    EXPECT_EQ(ggml_nelements(batched.self_k), int64_t{64} * h * layers * 2);
    LogCapture log;
    EXPECT_EQ(ch::build_step_graph_batched(ctx, m.tensors, m.hparams, batched, 16, 8, 2, false).graph,
              nullptr);
    EXPECT_TRUE(log.contains(MURMEX_LOG_ERROR, "cohere step(batched): requires flash path"));
    EXPECT_NE(ch::build_step_graph_batched(ctx, m.tensors, m.hparams, batched, 16, 8, 2, true).graph,
              nullptr);
    ggml_free(ctx);
}

// Owns the audio and offers it as the parallel pointer and count arrays that the batch run takes.
// finish() appends, so it is called once, after the last add(); the pointers lead into audio,
// which must stay unchanged from then on.
struct Batch {
    std::vector<std::vector<float>> audio;
    std::vector<const float *> samples;
    std::vector<int> counts;

    void add(std::vector<float> a) { audio.push_back(std::move(a)); }
    void finish() {
        for (const auto & a : audio) {
            // An empty utterance is passed as a null pointer with a count of 0, yet keeps its slot
            // so that results line up with inputs.
            samples.push_back(a.empty() ? nullptr : a.data());
            counts.push_back(static_cast<int>(a.size()));
        }
    }
};

// Earlier results are cleared before the call, so what a test reads afterwards belongs to this
// batch, and a batch refused as a whole leaves the list empty. The returned status speaks for the
// batch; each utterance's own status is in its record.
murmex_status run_batch(const Session & s, Batch & b) {
    murmex_run_params params;
    murmex_run_params_init(&params);
    s->batch_results.clear();
    return ch::run_batch(s.get(), b.samples.data(), b.counts.data(), static_cast<int>(b.samples.size()),
                         params);
}

// On the GPU roads (on the CPU here) a batch decodes together and gives each utterance what a single run
// gives it (cut at the budget in a short context, stopped by the guard without positions); an empty and a
// too long utterance only get their statuses.
TEST(CohereBatch, BatchEqualsSingleRuns) {
    const ScopedEnv gpu("MURMEX_TEST_GPU_ROADS_ON_CPU", "1");
    const Model model = load(golden("cohere.gguf"));
    ASSERT_TRUE(model);
    // The limit of 60 encoder frames lies between the speech, which has to pass, and the 75 frames
    // of the six-second utterance, which has to be refused.
    hparams(model).encoder.pos_emb_max_len = 60;
    const std::vector<float> & a = speech();
    Batch batch;
    batch.add(a);
    batch.add({});
    batch.add(std::vector<float>(a.begin(), a.begin() + static_cast<ptrdiff_t>(a.size() * 2 / 3)));
    batch.add(std::vector<float>(static_cast<size_t>(16000) * 6, 0.01f)); // 75 encoder frames
    batch.add(std::vector<float>(a.begin(), a.begin() + static_cast<ptrdiff_t>(a.size() / 3)));
    batch.finish();
    struct Case {
        int n_ctx;
        bool positions;
        murmex_status expected;
    };
    // The order matters: zero_positions changes the shared model for good, so the case that needs
    // positions comes first. A context of 48 leaves 38 tokens after the prompt.
    for (const Case & c :
         {Case{48, true, MURMEX_STATUS_OUTPUT_TRUNCATED}, Case{0, false, MURMEX_STATUS_OUTPUT_REPETITION}}) {
        SCOPED_TRACE(c.n_ctx);
        if (!c.positions) {
            zero_positions(model);
        }
        const Session session = open_session(model.get(), 1, c.n_ctx);
        ASSERT_EQ(run_batch(session, batch), MURMEX_STATUS_OK);
        const std::vector<murmex::UtteranceResult> results = session->batch_results;
        ASSERT_EQ(results.size(), 5u);
        // The cache has a slot for each of the five utterances, including the two that are
        // refused, so a slot's index is the utterance's index.
        EXPECT_EQ(inner(session).kv.batch, 5);
        EXPECT_EQ(results[1].status, MURMEX_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(results[3].status, MURMEX_STATUS_INPUT_TOO_LONG);
        EXPECT_FALSE(results[1].has_result);
        EXPECT_FALSE(results[3].has_result);
        EXPECT_TRUE(inner(session).truncated);
        for (const size_t j : {size_t{0}, size_t{2}, size_t{4}}) {
            SCOPED_TRACE(j);
            // Each comparison run gets a fresh session on the same model, so no cache or state of
            // the batch can influence it.
            const Session single = open_session(model.get(), 1, c.n_ctx);
            const murmex_status status =
                run(single, std::vector<float>(batch.samples[j], batch.samples[j] + batch.counts[j]));
            EXPECT_EQ(status, c.expected);
            EXPECT_EQ(results[j].status, status);
            EXPECT_EQ(results[j].raw_text, murmex_raw_text(single.get()));
            EXPECT_EQ(results[j].text, murmex_full_text(single.get()));
            EXPECT_TRUE(results[j].has_result);
        }
    }
}

TEST(CohereBatch, CacheOfEqualBatchesIsReusedAndOneUtteranceRunsSerially) {
    const ScopedEnv gpu("MURMEX_TEST_GPU_ROADS_ON_CPU", "1");
    const ScopedEnv unguarded("MURMEX_NO_REPETITION_GUARD", "1");
    const Model model = load(golden("cohere.gguf"));
    ASSERT_TRUE(model);
    const std::vector<float> & a = speech();
    const Session session = open_session(model.get(), 0, 30);
    ch::CohereSession & s = inner(session);
    Batch two;
    two.add(a);
    two.add(std::vector<float>(a.begin(), a.begin() + static_cast<ptrdiff_t>(a.size() / 2)));
    two.finish();
    ASSERT_EQ(run_batch(session, two), MURMEX_STATUS_OK);
    const ggml_tensor * cache = s.kv.self_k;
    EXPECT_EQ(s.kv.batch, 2);
    ASSERT_EQ(run_batch(session, two), MURMEX_STATUS_OK);
    EXPECT_EQ(s.kv.self_k, cache) << "same n, longest length and capacity: reused";
    // This has to be a copy: run_batch clears the session's list, and the texts are compared after
    // further batches.
    const std::vector<murmex::UtteranceResult> first = session->batch_results;

    Batch one;
    one.add(a);
    one.finish();
    ASSERT_EQ(run_batch(session, one), MURMEX_STATUS_OK);
    EXPECT_EQ(s.kv.batch, 1) << "one utterance takes the single run";
    ASSERT_EQ(session->batch_results.size(), 1u);
    EXPECT_EQ(session->batch_results[0].raw_text, first[0].raw_text);

    // A single run never reuses a batched cache, whatever its encoder length.
    ASSERT_EQ(run_batch(session, two), MURMEX_STATUS_OK);
    EXPECT_EQ(s.kv.batch, 2);
    // The longest utterance of the batch is this same speech, so the encoder lengths agree and the
    // batch size is what tells the two caches apart.
    run(session, a);
    EXPECT_EQ(s.kv.batch, 1);
    EXPECT_EQ(murmex_raw_text(session.get()), first[0].raw_text);

    // A context without room for a step after the prompt is refused before any work.
    {
        const Session small = open_session(model.get(), 0, 10);
        LogCapture log;
        EXPECT_EQ(run_batch(small, two), MURMEX_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(log.contains(MURMEX_LOG_ERROR, "cohere run_batch: n_ctx 10"));
        // A refusal of the whole batch writes no records, unlike a bad utterance, which gets one
        // with its own status.
        EXPECT_TRUE(small->batch_results.empty());
    }

    // Every utterance empty: one status record each, no decoding.
    Batch empty;
    empty.add({});
    empty.add({});
    empty.add({});
    empty.finish();
    // The batch as a whole succeeds although every utterance in it is invalid, so callers have to
    // look at the records and not just at the returned status.
    ASSERT_EQ(run_batch(session, empty), MURMEX_STATUS_OK);
    ASSERT_EQ(session->batch_results.size(), 3u);
    for (const auto & r : session->batch_results) {
        EXPECT_EQ(r.status, MURMEX_STATUS_INVALID_ARGUMENT);
    }
}

} // namespace
} // namespace cohere_test
