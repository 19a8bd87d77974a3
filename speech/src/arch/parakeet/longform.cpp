// The long-form run: the VAD head scans the audio in blocks, the planner cuts it at pauses, each piece
// runs in one pass, and the pieces' results are merged with absolute times.
#include "arch/parakeet/offline_run.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

namespace murmex::parakeet {
namespace {

// The context opened with this size uses no_alloc, so the bytes hold only tensor and graph
// descriptions; the scheduler provides the memory for tensor data.
constexpr size_t vad_context_bytes = 1048576;

// Lets a unique_ptr own the block's ggml context, so each early return in the scanner frees it.
struct ContextFree {
    void operator()(ggml_context * ctx) const { ggml_free(ctx); }
};

// Polls the caller's callback and records a stop in s.aborted. A session without a callback is
// never stopped here. The scanner asks before each block it computes and run_longform before each
// piece, so a stop takes effect between those units of work.
bool abort_requested(ParakeetSession & s) {
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data) != 0) {
        s.aborted = 1;
        return true;
    }
    return false;
}

// Moves a time relative to a piece onto the whole recording, capped at the end of the piece so
// that it cannot run into the next one. With an offset of 1500.5 and an end of 4000, 300 becomes
// 1801 after rounding, while 2600 would be 4100.5 and is cut to 4000.
int64_t shifted(int64_t t_ms, double offset_ms, double end_ms) {
    return std::llround(std::min(end_ms, offset_ms + static_cast<double>(t_ms)));
}

// Collects the pieces' results in absolute times and list-wide indices. append runs once per piece
// in plan order, since the order of the calls is the order of the text; install then empties the
// lists into the session, so it can run only once.
struct Merged {
    std::vector<TokenResult> tokens;
    std::vector<WordResult> words;
    std::vector<SegmentResult> segments;
    std::string text;
    std::string raw_text;
    int64_t mel_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;

    // Takes over what the session holds from the piece that just ran, so it must be called before
    // the session is cleared or runs again. A piece counts samples as start and length: at a rate
    // of 16000, {32000, 48000} gives an offset of 2000 ms and an end of 5000 ms.
    void append(ParakeetSession & s, const Piece & piece, int32_t rate) {
        mel_us += s.mel_us;
        encode_us += s.encode_us;
        decode_us += s.decode_us;
        const double offset = static_cast<double>(piece.first) * 1000.0 / rate;
        const double end = static_cast<double>(piece.first + piece.second) * 1000.0 / rate;
        // The sizes are read before anything is pushed, because they are the base for the piece's
        // own indices, which start from zero. With 10 words already merged, a token whose
        // word_index is 3 ends up with 13.
        const auto n_tokens = static_cast<int32_t>(tokens.size());
        const auto n_words = static_cast<int32_t>(words.size());
        const auto n_segments = static_cast<int32_t>(segments.size());
        for (TokenResult & t : s.tokens) {
            t.t0_ms = shifted(t.t0_ms, offset, end);
            t.t1_ms = shifted(t.t1_ms, offset, end);
            // Set, not added to: every token of the piece, and every word below, belongs to the
            // first segment this piece appends.
            t.seg_index = n_segments;
            t.word_index += n_words;
            tokens.push_back(std::move(t));
        }
        for (WordResult & w : s.words) {
            w.t0_ms = shifted(w.t0_ms, offset, end);
            w.t1_ms = shifted(w.t1_ms, offset, end);
            w.seg_index = n_segments;
            w.first_token += n_tokens;
            words.push_back(std::move(w));
        }
        for (SegmentResult & g : s.segments) {
            g.t0_ms = shifted(g.t0_ms, offset, end);
            g.t1_ms = shifted(g.t1_ms, offset, end);
            g.first_word += n_words;
            g.first_token += n_tokens;
            segments.push_back(std::move(g));
        }
        join(text, s.text);
        join(raw_text, s.raw_text);
    }

    // An empty piece is skipped, so one without text leaves no double space in the joined
    // transcript.
    static void join(std::string & into, const std::string & piece) {
        if (piece.empty()) {
            return;
        }
        if (!into.empty()) {
            into += ' ';
        }
        into += piece;
    }

    // Installs the merge as the session result, in the timestamp kind the caller asked for.
    void install(ParakeetSession & s, const ParakeetModel & m, const murmex_run_params * params,
                 int64_t scan_us) {
        // Removes what the last piece left in the session before the totals go in.
        s.clear_results();
        s.mel_us = mel_us;
        // The VAD scan has no counter of its own and is reported as part of the encoder time.
        s.encode_us = scan_us + encode_us;
        s.decode_us = decode_us;
        // With no segments, as after an empty plan, only the timings are written; has_result and
        // the timestamp kind are not set here.
        if (segments.empty()) {
            return;
        }
        // Missing params count as AUTO, and AUTO resolves to the finest kind the model declares.
        int32_t kind = params != nullptr ? params->timestamps : MURMEX_TIMESTAMPS_AUTO;
        if (kind == MURMEX_TIMESTAMPS_AUTO) {
            kind = m.capabilities.max_timestamp_kind;
        }
        // The pieces were run with token timestamps, so a coarser kind is made by dropping lists.
        // The ranges that pointed into a dropped list are zeroed with it, otherwise words and
        // segments would refer to entries that are gone.
        if (kind != MURMEX_TIMESTAMPS_TOKEN) {
            tokens.clear();
            for (SegmentResult & g : segments) {
                g.first_token = g.n_tokens = 0;
            }
            for (WordResult & w : words) {
                w.first_token = w.n_tokens = 0;
            }
        }
        if (kind == MURMEX_TIMESTAMPS_SEGMENT || kind == MURMEX_TIMESTAMPS_NONE) {
            words.clear();
            for (SegmentResult & g : segments) {
                g.first_word = g.n_words = 0;
            }
        }
        // NONE keeps the segments and their text and removes only their times.
        if (kind == MURMEX_TIMESTAMPS_NONE) {
            for (SegmentResult & g : segments) {
                g.t0_ms = g.t1_ms = 0;
            }
        }
        s.tokens = std::move(tokens);
        s.words = std::move(words);
        s.segments = std::move(segments);
        s.text = std::move(text);
        s.raw_text = std::move(raw_text);
        s.returned_timestamp_kind = kind;
        s.has_result = 1;
    }
};

} // namespace

// Scans one block and returns its speech as intervals in seconds from the start of the block, not
// of the recording. The mel features go through the VAD graph, and the probabilities of the valid
// frames are turned into intervals. probs and blocks build up over the calls, while out is emptied
// at each one.
murmex_status VadScanner::operator()(int64_t first, int64_t count, std::vector<Interval> & out) {
    out.clear();
    const double block_seconds = static_cast<double>(count) / config.sample_rate;
    // A block too short to scan is declared speech from end to end, so its audio is still
    // transcribed. It takes no block number and adds no probabilities.
    if (count < config.min_scan_samples) {
        out.emplace_back(0.0, block_seconds);
        return MURMEX_STATUS_OK;
    }
    if (abort_requested(s)) {
        return MURMEX_STATUS_ABORTED;
    }
    const int block = blocks++;
    const ModelHParams & hp = m.hparams;
    int32_t n_mels = 0, n_frames = 0;
    if (const murmex_status st =
            m.frontend->compute(samples + first, static_cast<uint64_t>(count), mel, &n_mels, &n_frames, 0, 0);
        st != MURMEX_STATUS_OK) {
        return log_fail(st, "parakeet long-form: MelFrontend::compute failed (%s)", murmex_status_string(st));
    }
    ggml_init_params params{vad_context_bytes, nullptr, true};
    std::unique_ptr<ggml_context, ContextFree> ctx(ggml_init(params));
    if (ctx == nullptr) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "parakeet long-form: ggml_init for the VAD head failed");
    }
    const VadGraph g = build_vad_graph(ctx.get(), m.weights, hp, n_frames, m.backend_name.c_str());
    if (g.prob == nullptr || g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (const murmex_status st = ensure_scheduler(s, m, "parakeet long-form: ggml_backend_sched_new failed");
        st != MURMEX_STATUS_OK) {
        return st;
    }
    // The scheduler still holds the allocation of the graph before, so it is reset first. The
    // inputs can be filled only after the allocation below, because until then the graph's tensors
    // have no memory.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "parakeet long-form: ggml_backend_sched_alloc_graph failed");
    }
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
    // The row counts after each of three halvings tell the masks how much of the block is real.
    // With m0 = 100, c = 1 gives 50, 25 and 13 rows, while c = 0 gives 51, 26 and 14.
    const int32_t c = hp.att_context_style == att_style_chunked_limited ? 0 : 1;
    // With this flag the length comes from the samples, not from the frames the front end made:
    // 16000 samples at a hop of 160 count as 100.
    const int32_t m0 = hp.kestrel_length_masking ? static_cast<int32_t>(count / hp.hop_length) : n_frames;
    const int32_t l1 = (m0 - c) / 2 + 1;
    const int32_t l2 = (l1 - c) / 2 + 1;
    const int32_t l3 = (l2 - c) / 2 + 1;
    upload_row_masks(g.length_masks.valid_s1, {l1});
    upload_row_masks(g.length_masks.valid_s2, {l2});
    upload_row_masks(g.length_masks.valid_s3, {l3});
    // The extent masks stay fully open: one block is one utterance.
    for (ggml_tensor * extent : {g.length_masks.extent_s2, g.length_masks.extent_s3}) {
        if (extent != nullptr) {
            upload_row_masks(extent, {static_cast<int32_t>(extent->ne[1])});
        }
    }
    set_backend_threads(s.sched, s.n_threads);
    const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR,
                        "parakeet long-form: ggml_backend_sched_graph_compute failed (%d)",
                        static_cast<int>(cs));
    }
    const int64_t frames = ggml_nelements(g.prob);
    std::vector<float> block_probs(static_cast<size_t>(frames));
    ggml_backend_tensor_get(g.prob, block_probs.data(), 0, ggml_nbytes(g.prob));
    // The graph may put out more frames than the block validly has. Only the first l3 are kept, so
    // the rest reach neither the intervals nor probs; the clamp keeps the resize within what was
    // read.
    block_probs.resize(static_cast<size_t>(std::clamp<int64_t>(l3, 0, frames)));
    if (dump_enabled()) {
        const std::string prefix = "vad.b" + std::to_string(block) + ".";
        const int64_t shape[] = {n_mels, n_frames};
        dump_host_f32((prefix + "mel").c_str(), mel.data(), mel.size(), shape, 2, "vad.mel");
        dump_tensor((prefix + "pre_encode").c_str(), g.pre_encode_out, "vad.pre_encode");
        dump_tensor((prefix + "proj").c_str(), g.proj, "vad.proj");
        dump_tensor((prefix + "ctx").c_str(), g.ctx, "vad.ctx");
        dump_tensor((prefix + "prob").c_str(), g.prob, "vad.prob");
    }
    probs.insert(probs.end(), block_probs.begin(), block_probs.end());
    for (const Interval & iv :
         speech_intervals_from_probs(block_probs.data(), static_cast<int>(block_probs.size()), config)) {
        // An interval's end may lie past the last sample of the block, so it is cut to the block's
        // length.
        out.emplace_back(iv.first, std::min(iv.second, block_seconds));
    }
    return MURMEX_STATUS_OK;
}

murmex_status plan_longform(ParakeetSession & s, const ParakeetModel & m, const float * samples,
                            int64_t n_samples, std::vector<Piece> & plan, std::vector<float> * probs,
                            int * blocks) {
    // One scanner serves all blocks, and the lambda below captures it by reference; a copy would
    // lose the block count and the probabilities gathered so far.
    VadScanner scan{s, m, samples, make_segmenter_config(m.hparams), 0, {}, {}};
    const murmex_status status = plan_segments(
        n_samples, scan.config,
        [&](int64_t first, int64_t count, std::vector<Interval> & out) { return scan(first, count, out); },
        plan);
    // Both outputs are optional and are filled before the status is returned, so after a failure
    // they hold what was scanned up to then.
    if (probs != nullptr) {
        *probs = std::move(scan.probs);
    }
    if (blocks != nullptr) {
        *blocks = scan.blocks;
    }
    return status;
}

// Plans first, then transcribes the pieces in order with run_single on the same session, taking
// each result into the merge before the next piece runs. The session gets the merged result only
// when all pieces have succeeded.
murmex_status run_longform(ParakeetSession & s, const ParakeetModel & m, const float * samples, int n_samples,
                           const murmex_run_params * params) {
    dump_init();
    if (!m.frontend) {
        return log_fail(MURMEX_STATUS_INVALID_ARGUMENT,
                        "parakeet run: model has no MelFrontend (load skipped?)");
    }
    const int64_t start = ggml_time_us();
    std::vector<Piece> plan;
    std::vector<float> probs;
    int blocks = 0;
    if (const murmex_status st = plan_longform(s, m, samples, n_samples, plan, &probs, &blocks);
        st != MURMEX_STATUS_OK) {
        return st;
    }
    // Taken before the dumps, so writing them does not count as scan time.
    const int64_t scan_us = ggml_time_us() - start;
    if (dump_enabled()) {
        const int64_t prob_shape[] = {static_cast<int64_t>(probs.size())};
        dump_host_f32("vad.prob", probs.data(), probs.size(), prob_shape, 1, "vad.prob");
        std::vector<float> pieces;
        for (const Piece & p : plan) {
            pieces.push_back(static_cast<float>(p.first));
            pieces.push_back(static_cast<float>(p.second));
        }
        const int64_t shape[] = {static_cast<int64_t>(plan.size()), 2};
        dump_host_f32("longform.segments", pieces.data(), pieces.size(), shape, 2, "longform.segments");
    }
    log(MURMEX_LOG_DEBUG, "parakeet long-form: %d scan blocks, %zu segments", blocks, plan.size());

    // Every piece yields tokens, words and segments; the caller's kind is applied to the merge.
    murmex_run_params piece_params;
    // The caller's params are const and may be null, so a copy is changed; null gives zeroed
    // params.
    if (params != nullptr) {
        piece_params = *params;
    } else {
        piece_params = murmex_run_params{};
    }
    piece_params.timestamps = MURMEX_TIMESTAMPS_TOKEN;

    const int32_t rate = m.hparams.sample_rate;
    Merged merged;
    for (size_t i = 0; i < plan.size(); ++i) {
        if (abort_requested(s)) {
            s.clear_results();
            return MURMEX_STATUS_ABORTED;
        }
        // append moves the items out but leaves the session's lists at their old length, so they
        // are cleared before the next piece adds its own.
        s.clear_results();
        const std::string stage = "seg." + std::to_string(i) + ".";
        dump_push_stage(stage.c_str());
        const murmex_status st =
            run_single(s, m, samples + plan[i].first, static_cast<int>(plan[i].second), &piece_params);
        // Popped before the status is looked at, so that a failing piece does not leave its stage
        // name on later dumps.
        dump_pop_stage();
        if (st != MURMEX_STATUS_OK) {
            // The merge of the pieces before is dropped; the session keeps what the failing piece left.
            return st;
        }
        merged.append(s, plan[i], rate);
    }
    merged.install(s, m, params, scan_us);
    return MURMEX_STATUS_OK;
}

} // namespace murmex::parakeet
