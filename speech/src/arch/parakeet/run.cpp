// The single-pass offline run (features, one encoder graph over the utterance, greedy decoding, results),
// the host inputs of the encoder graph, and the family's run entry.
#include "arch/parakeet/encoder_dumps.h"
#include "arch/parakeet/model.h"
#include "arch/parakeet/multitalker.h"
#include "arch/parakeet/offline_run.h"
#include "arch/parakeet/results.h"
#include "core/backend_teardown.h"
#include "core/batch_features.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/node_profile.h"
#include "core/threads.h"

#include <algorithm>
#include <limits>
#include <string>

namespace murmex::parakeet {
namespace {

// Copies whichever is smaller, the vector or the tensor, so surplus values are dropped and a short
// vector leaves the end of the tensor unwritten.
void run_upload(ggml_tensor * t, const std::vector<float> & values) {
    ggml_backend_tensor_set(t, values.data(), 0, std::min(values.size() * sizeof(float), ggml_nbytes(t)));
}

// Gives the center index that upload_positions hands to fill_pos_table; it has to match the
// attention layout the graph was built with. A windowed graph counts whole chunks: with left 70
// and right 6 the chunk is 7 frames, so the center is (70 / 7 + 1) * 7 - 1 = 76.
int64_t pos_center(const EncoderGraph & g, const ModelHParams & hp, int64_t n_positions) {
    if (g.windowed) {
        const int64_t c = hp.att_context_right + 1;
        return (hp.att_context_left / c + 1) * c - 1;
    }
    // With a bounded, unchunked context the center follows from the left context alone, whatever
    // the table length. A negative bound on either side, the chunked style or a chunk mask input
    // falls through to the middle of the table.
    if (hp.att_context_style != att_style_chunked_limited && hp.att_context_left >= 0 &&
        hp.att_context_right >= 0 && g.chunk_mask_in == nullptr) {
        return hp.att_context_left;
    }
    // Symmetric table: 199 positions put the center at 99.
    return (n_positions - 1) / 2;
}

} // namespace

// Edits the features in place. The mel buffer is laid out band by band, n_frames values each, and
// every mel frame looks up the speaker probability of its subsampled frame: with a factor of 8,
// frames 0 to 7 use probs[0] and frame 8 uses probs[1].
void mask_mel_for_speaker(std::vector<float> & mel, int n_mels, int n_frames, int subsampling,
                          const SpeakerInput & speaker) {
    // The fallback also keeps the division below from dividing by zero.
    const int sub = subsampling <= 0 ? 8 : subsampling;
    const size_t n_probs = speaker.probs.size();
    for (int band = 0; band < n_mels; ++band) {
        float * row = mel.data() + static_cast<size_t>(band) * static_cast<size_t>(n_frames);
        for (int j = 0; j < n_frames; ++j) {
            const size_t k = static_cast<size_t>(j / sub);
            // Frames past the end of the probabilities count as inactive, and so does a
            // probability exactly equal to the threshold.
            const bool active = k < n_probs && speaker.probs[k] > speaker.threshold;
            // This test has to come before the activity test. Cells that were already exactly zero
            // become the floor in active and inactive frames alike, while the zeros written below
            // mark only cells silenced for this speaker.
            if (row[j] == 0.0f) {
                row[j] = speaker.floor;
            } else if (!active) {
                row[j] = 0.0f;
            }
        }
    }
}

// Lines the probabilities up with the end of the n_sub encoder frames. Three values over five
// frames give pad, pad, p0, p1, p2; five values over three frames keep only p2, p3, p4.
std::vector<float> speaker_mask_values(const std::vector<float> & probs, float pad, int64_t n_sub,
                                       const std::vector<int32_t> & frames, int64_t inputs) {
    std::vector<float> aligned(static_cast<size_t>(std::max<int64_t>(n_sub, 0)), pad);
    const int64_t n = static_cast<int64_t>(probs.size());
    const int64_t used = std::min(n, n_sub);
    for (int64_t i = 0; i < used; ++i) {
        aligned[static_cast<size_t>(n_sub - used + i)] = probs[static_cast<size_t>(n - used + i)];
    }
    // Without a frame selection the result has n_sub entries, and the inputs argument plays no
    // part.
    if (frames.empty()) {
        return aligned;
    }
    // Entry i takes the aligned value of frame frames[i]. Continuing the five-frame case, frames
    // {4, 2} with three inputs give p2, p0, pad. Entries beyond the list, and indices outside the
    // n_sub frames, keep the pad value.
    std::vector<float> gathered(static_cast<size_t>(std::max<int64_t>(inputs, 0)), pad);
    const int64_t c = std::min<int64_t>(static_cast<int64_t>(frames.size()), inputs);
    for (int64_t i = 0; i < c; ++i) {
        const int32_t v = frames[static_cast<size_t>(i)];
        if (v >= 0 && v < n_sub) {
            gathered[static_cast<size_t>(i)] = aligned[static_cast<size_t>(v)];
        }
    }
    return gathered;
}

// Fills a mask whose rows are ne[1] wide with leading ones and trailing zeros, one open count per
// row. A null mask is skipped, so callers can pass inputs the graph may not have.
void upload_row_masks(ggml_tensor * mask, const std::vector<int32_t> & open) {
    if (mask == nullptr) {
        return;
    }
    const int64_t width = mask->ne[1];
    std::vector<float> m(static_cast<size_t>(ggml_nelements(mask)), 0.0f);
    const int64_t rows = width > 0 ? static_cast<int64_t>(m.size()) / width : 0;
    for (int64_t row = 0; row < rows; ++row) {
        // When there are more rows than counts, the last count is repeated for the remaining rows.
        // With no counts at all, every row stays closed.
        const int32_t n = open.empty() ? 0 : open[std::min(static_cast<size_t>(row), open.size() - 1)];
        // The clamp keeps the fill inside its own row: a count above the width opens the whole
        // row, and a negative one opens nothing.
        std::fill_n(m.begin() + row * width, std::clamp<int64_t>(n, 0, width), 1.0f);
    }
    run_upload(mask, m);
}

// Uploads every length-dependent mask for a batch and returns the usable encoder frames per
// utterance, which the callers pass on as the decode length. The lengths and mel_frames vectors
// are indexed together, so they need one entry for each utterance in the same order.
std::vector<int32_t> upload_length_masks(const EncoderGraph & g,
                                         const std::vector<std::array<int32_t, 4>> & lengths,
                                         const std::vector<int32_t> & mel_frames, int64_t n_frames) {
    const size_t b = lengths.size();
    std::vector<int32_t> valid(b);
    std::vector<int32_t> stage1(b), stage2(b), stage3(b), extent2(b), extent3(b);
    for (size_t i = 0; i < b; ++i) {
        // Clipped to the frames the graph outputs, so that decoding cannot read past an
        // utterance's rows.
        valid[i] = static_cast<int32_t>(std::min<int64_t>(n_frames, lengths[i][3]));
        stage1[i] = lengths[i][1];
        stage2[i] = lengths[i][2];
        stage3[i] = lengths[i][3];
        // Rounded-up division of the mel frame count by 4 and 8, for counts of at least one: 101
        // frames give 26 and 13. These extents are kept apart from the stage lengths, which come
        // from subsampled_lengths.
        extent2[i] = (mel_frames[i] - 1) / 4 + 1;
        extent3[i] = (mel_frames[i] - 1) / 8 + 1;
    }
    const std::vector<int> counts(valid.begin(), valid.end());
    const int t = static_cast<int>(n_frames);
    const int batch = static_cast<int>(b);
    upload_key_padding_mask(g.attn_pad_mask_in, counts, t, batch);
    upload_valid_mask(g.conv_pad_mask_in, counts, t, batch);
    const auto & pm = g.pre_encode_masks;
    upload_row_masks(pm.valid_s1, stage1);
    upload_row_masks(pm.valid_s2, stage2);
    upload_row_masks(pm.valid_s3, stage3);
    upload_row_masks(pm.extent_s2, extent2);
    upload_row_masks(pm.extent_s3, extent3);
    return valid;
}

// The table is sized from the graph input itself, so the row count and center agree with the graph
// just built. It is generated in the session's own buffer and then copied to the tensor.
void upload_positions(ParakeetSession & s, const EncoderGraph & g, const ModelHParams & hp) {
    if (g.pos_emb_in == nullptr) {
        return;
    }
    const int64_t n_pos = g.pos_emb_in->ne[1];
    fill_pos_table(s.pos_table, hp.d_model, n_pos, pos_center(g, hp, n_pos));
    run_upload(g.pos_emb_in, s.pos_table);
}

// Lets a frame attend to its own chunk and a number of whole chunks to its left. Must run after
// the graph is allocated, because it writes straight into the mask tensor.
void upload_chunk_mask(const EncoderGraph & g, const ModelHParams & hp) {
    const ggml_tensor * m = g.chunk_mask_in;
    if (m == nullptr) {
        return;
    }
    const int64_t s = hp.att_context_right + 1;
    // Only whole left chunks count: with right 6 the chunk is 7 frames, and a left context of 70
    // or 72 both give 10 chunks.
    const int64_t n = s > 0 && hp.att_context_left >= 0 ? hp.att_context_left / s : 0;
    std::vector<float> mask;
    if (g.windowed) {
        fill_chunk_window_mask(mask, g.encoder_out != nullptr ? g.encoder_out->ne[1] : m->ne[1], s, n);
    } else {
        // Full square mask, zero where attention is allowed and minus infinity where it is
        // blocked. With 7-frame chunks and one left chunk, frame 10 lies in chunk 1 and sees
        // frames 0 to 13; look-ahead stops at the chunk's end, and a partial last chunk is cut at
        // t.
        const int64_t t = m->ne[0];
        mask.assign(static_cast<size_t>(t * t), -std::numeric_limits<float>::infinity());
        for (int64_t i = 0; i < t; ++i) {
            const int64_t chunk = i / s;
            const int64_t lo = std::max<int64_t>(chunk - n, 0) * s;
            const int64_t hi = (chunk + 1) * s;
            for (int64_t j = lo; j < std::min(hi, t); ++j) {
                mask[static_cast<size_t>(i * t + j)] = 0.0f;
            }
        }
    }
    run_upload(g.chunk_mask_in, mask);
}

murmex_status ensure_scheduler(ParakeetSession & s, const ParakeetModel & m, const char * failure) {
    return murmex::ensure_scheduler(s, m.backends, encoder_graph_nodes, failure);
}

// The saved output pointer refers to a tensor in the compute context, so it is cleared before that
// context is renewed; otherwise it would dangle.
bool reset_compute_context(ParakeetSession & s, size_t bytes) {
    s.last_encoder_out = nullptr;
    return renew_compute_context(s, bytes);
}

// Any value other than 1 or 2 selects the automatic choice.
int32_t attention_precision(int32_t kv_type) {
    return kv_type == 2   ? conformer::flash_kv_f16
           : kv_type == 1 ? conformer::flash_kv_f32
                          : conformer::flash_kv_auto;
}

// Shared last step of the single and batch runs: decodes n_frames rows of d floats, then turns the
// tokens into session results. A decoder error returns before the results are built. A negative
// batch_index means a single run.
murmex_status decode_encoder_output(ParakeetSession & s, const ParakeetModel & m,
                                    const murmex_run_params * params, const float * enc, int n_frames, int d,
                                    int batch_index, const char * dump_name) {
    s.decoded.clear();
    if (dump_enabled()) {
        // An absent or empty dump name falls back to the plain one, and batch runs add the
        // utterance index so that dumps do not collide: index 2 gives "dec.enc_out.b2".
        const bool named = dump_name != nullptr && dump_name[0] != '\0';
        std::string name = named ? dump_name : "dec.enc_out";
        if (batch_index >= 0) {
            name += ".b" + std::to_string(batch_index);
        }
        const int64_t shape[] = {n_frames, d};
        dump_host_f32(name.c_str(), enc, static_cast<size_t>(n_frames) * static_cast<size_t>(d), shape, 2,
                      named ? "decoder.enc_out_prompted" : "decoder.enc_out");
    }
    const int64_t start = ggml_time_us();
    murmex_status status = MURMEX_STATUS_OK;
    switch (m.decoder.head_kind) {
    case head_tdt:
        status = decode_tdt(m.decoder, enc, n_frames, d, s.n_threads, s.decoded);
        break;
    case head_rnnt:
        status = decode_rnnt(m.decoder, enc, n_frames, d, s.n_threads, s.decoded);
        break;
    // Every head kind other than the two transducer cases is decoded as CTC.
    default:
        status = decode_ctc(m.decoder, enc, n_frames, d, s.n_threads, s.decoded);
        break;
    }
    if (status != MURMEX_STATUS_OK) {
        return status;
    }
    s.decode_us = ggml_time_us() - start;
    build_offline_results(s, m, params);
    return MURMEX_STATUS_OK;
}

// Runs one utterance through one encoder graph. The order matters: features fix the graph's size,
// the graph must be allocated before its inputs are written, and all inputs must be in place
// before it is computed. A null speaker means an ordinary run.
murmex_status run_single(ParakeetSession & s, const ParakeetModel & m, const float * samples, int n_samples,
                         const murmex_run_params * params, const SpeakerInput * speaker) {
    // Polled before any work, so a cancelled run does not pay for features or a graph.
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data) != 0) {
        s.aborted = 1;
        return MURMEX_STATUS_ABORTED;
    }
    dump_init();
    if (!m.frontend) {
        return log_fail(MURMEX_STATUS_INVALID_ARGUMENT,
                        "parakeet run: model has no MelFrontend (load skipped?)");
    }
    const ModelHParams & hp = m.hparams;
    int64_t start = ggml_time_us();
    int32_t n_mels = 0, n_frames = 0;
    if (const murmex_status st =
            m.frontend->compute(samples, static_cast<uint64_t>(n_samples), s.mel, &n_mels, &n_frames, 0, 0);
        st != MURMEX_STATUS_OK) {
        return log_fail(st, "parakeet run: MelFrontend::compute failed (%s)", murmex_status_string(st));
    }
    s.mel_us = ggml_time_us() - start;
    // Masked mode only alters the features; the graph is then built as for an ordinary run.
    if (speaker != nullptr && speaker->mode == speaker_masked) {
        mask_mel_for_speaker(s.mel, n_mels, n_frames, hp.subsampling_factor, *speaker);
    }

    const bool supervised = speaker != nullptr && speaker->mode == speaker_supervised;
    std::vector<int32_t> kept;
    if (supervised) {
        // Frame indices beyond the subsampled length are dropped before the graph is built,
        // because the number kept is one of its build options. With a length of 50, indices 0 to
        // 49 survive, in their given order and with repeats.
        const int32_t l3 = subsampled_lengths(hp, n_samples, n_frames)[3];
        for (const int32_t v : speaker->frames) {
            if (v >= 0 && v < l3) {
                kept.push_back(v);
            }
        }
    }
    const HParams ehp = encoder_params(hp);
    EncoderGraph g;
    int64_t projection_us = 0;
    const bool built =
        build_with_positions(s, m, g, projection_us, [&](EncoderGraph & out, const ProjectedPositions * p) {
            build_encoder_graph(out, s.compute_ctx, m.weights.encoder, ehp, n_frames,
                                attention_precision(s.kv_type), m.backend_name.c_str(), nullptr, 1,
                                encoder_options(hp.kestrel_length_masking, supervised ? 1 : 0,
                                                static_cast<uint32_t>(kept.size())),
                                {}, p);
        });
    if (!built) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "parakeet run: ggml_init for compute_ctx failed");
    }
    if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // Both masks are required. Going on without them would return an ordinary transcript for a
    // request that named a speaker.
    if (supervised && (g.spk_mask_in == nullptr || g.bg_mask_in == nullptr)) {
        return log_fail(MURMEX_STATUS_INVALID_ARGUMENT,
                        "parakeet run: speaker supervision requested but model has no spk kernel");
    }
    if (const murmex_status st = ensure_scheduler(s, m, "parakeet run: ggml_backend_sched_new failed");
        st != MURMEX_STATUS_OK) {
        return st;
    }
    // The reset releases the previous graph's allocation. Until the new graph is allocated below,
    // its input tensors have no storage to write to.
    ggml_backend_sched_reset(s.sched);
    mark_encoder_dumps(g);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "parakeet run: ggml_backend_sched_alloc_graph failed");
    }
    // The byte count comes from the tensor, so the mel buffer must hold at least that much; unlike
    // run_upload, nothing is clipped here.
    ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, ggml_nbytes(g.mel_in));
    // Stays at -1 when length masking is off, which later means that all output frames are
    // decoded.
    int32_t valid = -1;
    if (hp.kestrel_length_masking) {
        valid =
            upload_length_masks(g, {subsampled_lengths(hp, n_samples, n_frames)}, {n_frames}, g.output->ne[1])
                .front();
    }
    if (supervised) {
        const int64_t n_sub = g.pre_encode_out->ne[1];
        const int64_t inputs = g.spk_mask_in->ne[1];
        // The pads differ on purpose: frames without a probability count as the target speaker (1)
        // and not as background (0).
        run_upload(g.spk_mask_in, speaker_mask_values(speaker->probs, 1.0f, n_sub, kept, inputs));
        run_upload(g.bg_mask_in, speaker_mask_values(speaker->background, 0.0f, n_sub, kept, inputs));
        if (g.keep_in != nullptr) {
            ggml_backend_tensor_set(g.keep_in, kept.data(), 0, ggml_nbytes(g.keep_in));
        }
    }
    if (g.prompt_in != nullptr) {
        const char * language = params != nullptr ? params->language : nullptr;
        const int32_t id = prompt_id_for_language(hp, language);
        // A negative id means the language has no prompt, and the run stops before the encoder is
        // computed.
        if (id < 0) {
            return log_fail(MURMEX_STATUS_UNSUPPORTED_LANGUAGE,
                            "parakeet run: language %s%s%s not in prompt dictionary", language ? "\"" : "",
                            language ? language : "<null>", language ? "\"" : "");
        }
        std::vector<float> onehot;
        if (!build_prompt_onehot(onehot, hp.num_prompts, static_cast<int32_t>(g.prompt_in->ne[1]), 1, {id})) {
            return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR, "parakeet run: prompt_id %d out of range [0, %d)",
                            id, hp.num_prompts);
        }
        run_upload(g.prompt_in, onehot);
    }
    upload_positions(s, g, hp);
    upload_chunk_mask(g, hp);
    set_backend_threads(s.sched, s.n_threads);
    start = ggml_time_us();
    const ggml_status cs = compute_graph(s.sched, g.graph, "parakeet encoder");
    if (cs != GGML_STATUS_SUCCESS) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR,
                        "parakeet run: ggml_backend_sched_graph_compute failed (%d)", static_cast<int>(cs));
    }
    // Projection time is measured separately and added here, so the encode time covers it. The
    // decode time is zeroed so that a later failure does not leave the previous run's figure.
    s.encode_us = ggml_time_us() - start + projection_us;
    s.decode_us = 0;

    // Set only after a successful compute; it stays usable until reset_compute_context clears it.
    s.last_encoder_out = g.output;
    const int d = static_cast<int>(g.output->ne[0]);
    const int t = static_cast<int>(g.output->ne[1]);
    if (d <= 0 || t <= 0) {
        return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR,
                        "parakeet run: encoder output has degenerate shape [%d, %d]", d, t);
    }
    s.enc_out.resize(static_cast<size_t>(d) * static_cast<size_t>(t));
    ggml_backend_tensor_get(g.output, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    write_encoder_dumps(g, valid, s.enc_out.data(), d);
    // With masking on, only the valid frames are decoded, so the padded end of the output yields
    // no tokens.
    return decode_encoder_output(s, m, params, s.enc_out.data(), valid >= 0 ? valid : t, d, -1,
                                 hp.has_prompt ? "dec.enc_out_prompted" : nullptr);
}

// Chooses the path in a fixed order: multi-speaker run, long-form run, then single pass.
murmex_status run(murmex_session * session, const float * samples, int n_samples,
                  const murmex_run_params & params) {
    if (session == nullptr || samples == nullptr || n_samples <= 0) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto * s = static_cast<ParakeetSession *>(session);
    if (s->pmodel == nullptr || s->pmodel->backends.backends.empty()) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Done after the argument checks, so a rejected call leaves the earlier results alone.
    s->clear_results();
    const ParakeetModel & m = *s->pmodel;
    // If diarization is requested but the model has no diarizer, the call goes on as an ordinary
    // transcription.
    if (params.diarize == MURMEX_TRISTATE_ON && m.diarizer) {
        return run_multitalker(*s, m, samples, n_samples, params);
    }
    // Without a VAD head there is no splitting, and audio of any length goes through a single
    // graph.
    if (m.hparams.has_vad_head && !fits_one_segment(n_samples, make_segmenter_config(m.hparams))) {
        return run_longform(*s, m, samples, n_samples, &params);
    }
    return run_single(*s, m, samples, n_samples, &params);
}

} // namespace murmex::parakeet
