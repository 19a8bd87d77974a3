// The batch run: features of every utterance in parallel, one padded and masked encoder graph over the
// batch, then each utterance decoded from its slice. Batches it cannot take whole run one by one.
#include "arch/parakeet/encoder_dumps.h"
#include "arch/parakeet/offline_run.h"
#include "arch/parakeet/results.h"
#include "core/batch_drivers.h"
#include "core/batch_features.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"

#include <algorithm>
#include <string>

namespace murmex::parakeet {
namespace {

bool valid_utterance(const float * samples, int count) {
    return samples != nullptr && count > 0;
}

// One utterance at a time; with a VAD head, those longer than a segment go through the long-form run.
murmex_status run_sequential(ParakeetSession & s, const ParakeetModel & m, const float * const * samples,
                             const int * counts, int n, const murmex_run_params & params, bool long_form) {
    const SegmenterConfig config = make_segmenter_config(m.hparams);
    const murmex_status status =
        run_batch_serially(s, samples, counts, n, [&](const float * audio, int count) {
            // The flag is checked per utterance, so in a mixed batch the short ones still take the
            // single pass.
            if (long_form && !fits_one_segment(count, config)) {
                return run_longform(s, m, audio, count, &params);
            }
            return run_single(s, m, audio, count, &params);
        });
    return status;
}

} // namespace

// Encodes a batch in one graph sized for the longest utterance and decodes each one from its slice
// of the output. The mels, frames and sample_counts vectors are parallel, one entry per utterance,
// and max_frames must be the largest entry of frames. A failure in the shared encoder part fails
// the whole batch.
murmex_status run_batch_encode(ParakeetSession & s, const ParakeetModel & m,
                               const std::vector<std::vector<float>> & mels,
                               const std::vector<int32_t> & frames,
                               const std::vector<int64_t> & sample_counts, int max_bands, int max_frames,
                               int64_t mel_us, const murmex_run_params * params) {
    const ModelHParams & hp = m.hparams;
    const int batch = static_cast<int>(mels.size());
    // Different lengths force masking even if the model does not ask for it, since the shorter
    // utterances are padded. Frames {100, 80} with a maximum of 100 are masked; {100, 100} are
    // masked only on the model's own setting.
    const bool masking = hp.kestrel_length_masking || std::any_of(frames.begin(), frames.end(),
                                                                  [&](int32_t f) { return f != max_frames; });
    const std::vector<int> lengths(frames.begin(), frames.end());
    // Packs into the same session buffer that the single run uses for its features, replacing what
    // was there.
    pack_batch_features(s.mel, mels, lengths, max_bands, max_frames);
    EncoderGraph g;
    int64_t projection_us = 0;
    const bool built =
        build_with_positions(s, m, g, projection_us, [&](EncoderGraph & out, const ProjectedPositions * p) {
            build_encoder_graph(out, s.compute_ctx, m.weights.encoder, encoder_params(hp), max_frames,
                                attention_precision(s.kv_type), m.backend_name.c_str(), nullptr, batch,
                                encoder_options(masking, 0, 0), {}, p);
        });
    if (!built) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "parakeet run_batch: ggml_init for compute_ctx failed");
    }
    if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (const murmex_status st = ensure_scheduler(s, m, "parakeet run_batch: ggml_backend_sched_new failed");
        st != MURMEX_STATUS_OK) {
        return st;
    }
    ggml_backend_sched_reset(s.sched);
    mark_encoder_dumps(g);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "parakeet run_batch: ggml_backend_sched_alloc_graph failed");
    }
    // The size is taken from the tensor, so the packed buffer has to cover the full padded batch.
    ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, ggml_nbytes(g.mel_in));
    const int d = static_cast<int>(g.output->ne[0]);
    const int t = static_cast<int>(g.output->ne[1]);
    // The shape is known once the graph is built, so it is checked before anything is computed; t
    // and d also set the slice size and the default lengths below.
    if (d < 1 || t < 1) {
        return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR,
                        "parakeet run_batch: encoder output has degenerate shape [%d, %d]", d, t);
    }
    // Without masking all utterances have the same frame count, so each one may use all t output
    // frames.
    std::vector<int32_t> valid(static_cast<size_t>(batch), t);
    if (masking) {
        std::vector<std::array<int32_t, 4>> sub(static_cast<size_t>(batch));
        // Lengths come from each utterance's own sample and frame counts, not from the padded
        // maximum; otherwise padding would count as speech.
        for (size_t i = 0; i < sub.size(); ++i) {
            sub[i] = subsampled_lengths(hp, sample_counts[i], frames[i]);
        }
        valid = upload_length_masks(g, sub, frames, t);
    }
    upload_positions(s, g, hp);
    if (g.prompt_in != nullptr) {
        const char * language = params != nullptr ? params->language : nullptr;
        // The run parameters carry one language, so a single id is passed for the whole batch.
        // Mixed-language batches need separate calls.
        const int32_t id = prompt_id_for_language(hp, language);
        if (id < 0) {
            return log_fail(MURMEX_STATUS_UNSUPPORTED_LANGUAGE,
                            "parakeet run_batch: language %s%s%s not in prompt dictionary",
                            language ? "\"" : "", language ? language : "<null>", language ? "\"" : "");
        }
        std::vector<float> onehot;
        if (!build_prompt_onehot(onehot, hp.num_prompts, static_cast<int32_t>(g.prompt_in->ne[1]), batch,
                                 {id})) {
            return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR,
                            "parakeet run_batch: prompt_id %d out of range [0, %d)", id, hp.num_prompts);
        }
        // Clipped to the smaller size, so the copy stays within both the vector and the tensor.
        ggml_backend_tensor_set(g.prompt_in, onehot.data(), 0,
                                std::min(onehot.size() * sizeof(float), ggml_nbytes(g.prompt_in)));
    }
    upload_chunk_mask(g, hp);
    set_backend_threads(s.sched, s.n_threads);
    const int64_t start = ggml_time_us();
    const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "parakeet run_batch: graph_compute failed (%d)",
                        static_cast<int>(cs));
    }
    // Time for the whole batch, including the position projection. It is handed to
    // run_batch_indexed together with the feature time instead of being stored here.
    const int64_t encode_us = ggml_time_us() - start + projection_us;
    s.last_encoder_out = g.output;
    // Floats per utterance, padding included. With t = 50 and d = 512 the stride is 25600, so
    // utterance 2 starts at float 51200.
    const size_t stride = static_cast<size_t>(t) * static_cast<size_t>(d);
    s.enc_out.resize(stride * static_cast<size_t>(batch));
    ggml_backend_tensor_get(g.output, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));

    // The two tensors differ when the graph changes the encoder output after the encoder itself.
    // The decoder then reads the changed one, and the dump name says so.
    const bool prompted = hp.has_prompt && g.encoder_out != nullptr && g.encoder_out != g.output;
    const char * dump_name = prompted ? "dec.enc_out_prompted" : nullptr;
    // Reads back the output from before the prompt, a second full copy made only when dumping is
    // on. decode_encoder_output dumps just the tensor it decodes, so this one has to be written
    // here.
    if (prompted && dump_enabled()) {
        std::vector<float> plain(stride * static_cast<size_t>(batch));
        ggml_backend_tensor_get(g.encoder_out, plain.data(), 0, plain.size() * sizeof(float));
        for (int i = 0; i < batch; ++i) {
            const std::string name = "dec.enc_out.b" + std::to_string(i);
            // The shape covers the valid frames only, which leaves the padded rows out of the
            // dump.
            const int64_t shape[] = {valid[static_cast<size_t>(i)], d};
            dump_host_f32(name.c_str(), plain.data() + stride * static_cast<size_t>(i),
                          static_cast<size_t>(valid[static_cast<size_t>(i)]) * static_cast<size_t>(d), shape,
                          2, "decoder.enc_out");
        }
    }
    // The callback gets the index along with the slice, since valid[i] limits how many rows are
    // decoded and i also becomes the dump suffix.
    return run_batch_indexed(s, batch, s.enc_out.data(), static_cast<int64_t>(stride), encode_us, mel_us,
                             [&](int i, const float * enc) {
                                 return decode_encoder_output(s, m, params, enc,
                                                              valid[static_cast<size_t>(i)], d, i, dump_name);
                             });
}

// Tries the whole batch in one graph and falls back to one utterance at a time when that cannot
// work. The front end is checked up front because the feature jobs below use it without a test of
// their own.
murmex_status run_batch(murmex_session * session, const float * const * samples, const int * n_samples, int n,
                        const murmex_run_params & params) {
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n <= 0) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto & s = *static_cast<ParakeetSession *>(session);
    if (s.pmodel == nullptr || s.pmodel->backends.backends.empty() || !s.pmodel->frontend) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const ParakeetModel & m = *s.pmodel;
    dump_init();
    if (m.hparams.has_vad_head) {
        const SegmenterConfig config = make_segmenter_config(m.hparams);
        for (int i = 0; i < n; ++i) {
            // One utterance longer than a segment sends the whole batch to the sequential run,
            // before any features are computed. Unusable entries are passed over here and caught
            // by the feature jobs.
            if (valid_utterance(samples[i], n_samples[i]) && !fits_one_segment(n_samples[i], config)) {
                return run_sequential(s, m, samples, n_samples, n, params, true);
            }
        }
    }
    // All slots exist before the jobs start, and job i writes only element i of each vector, so
    // the threads need no lock.
    std::vector<std::vector<float>> mels(static_cast<size_t>(n));
    std::vector<int32_t> frames(static_cast<size_t>(n), 0);
    std::vector<int32_t> bands(static_cast<size_t>(n), 0);
    const int64_t start = ggml_time_us();
    // The parallelism is across utterances; each feature job runs the front end on its own.
    const bool all_ok = parallel_for(n, s.n_threads, [&](int i) {
        const auto u = static_cast<size_t>(i);
        // A single unusable utterance makes the whole parallel step fail, which leads to the
        // sequential run below.
        if (!valid_utterance(samples[i], n_samples[i])) {
            return false;
        }
        int32_t n_mels = 0, n_frames = 0;
        // Success with no frames is treated as a failure too, because an utterance without frames
        // cannot take part in the batch graph.
        if (m.frontend->compute(samples[i], static_cast<uint64_t>(n_samples[i]), mels[u], &n_mels, &n_frames,
                                0, 0) != MURMEX_STATUS_OK ||
            n_frames <= 0) {
            return false;
        }
        frames[u] = n_frames;
        bands[u] = n_mels;
        return true;
    });
    if (!all_ok) {
        // Long-form handling is off: either the model has no VAD head, or the loop above found no
        // usable utterance longer than a segment. Features already computed are not reused.
        return run_sequential(s, m, samples, n_samples, n, params, false);
    }
    // Elapsed time of the parallel step as a whole, not the sum over utterances.
    const int64_t mel_us = ggml_time_us() - start;
    // Dereferencing the maximum is valid because n was checked to be positive, so neither vector
    // is empty.
    const int max_bands = *std::max_element(bands.begin(), bands.end());
    const int max_frames = *std::max_element(frames.begin(), frames.end());
    std::vector<int64_t> counts(n_samples, n_samples + n);
    return run_batch_encode(s, m, mels, frames, counts, max_bands, max_frames, mel_us, &params);
}

} // namespace murmex::parakeet
