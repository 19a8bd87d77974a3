// The family's stream operations under the core's stream driver, and the "VRST" options record.
#include "arch/voxtral_realtime/log_fail.h"
#include "arch/voxtral_realtime/model.h"

#include "core/dump.h"
#include "decode/batched_greedy.h"

namespace murmex::voxtral_realtime {
namespace {

// Checks, starts, feeds, finishes and resets a realtime stream, and fills an options record with
// its defaults. A begin validates the options, clears the per-stream state and prepares the
// encoder and decoder KV caches. Feeds append PCM to pending_pcm and run stream_process once
// enough new samples have gathered; finalize runs it with the final flag set. The state between
// calls lives in the Session, so begin has to come before feed and finalize.
constexpr int32_t default_interval_ms = 1000;

// -1 stands for the model's own default. Zero is refused, and so is 16 or more unless it equals
// offline_delay.
bool delay_allowed(int32_t delay) {
    return delay == -1 || delay == offline_delay || (delay >= 1 && delay <= 15);
}

// Shared by the parameter check and stream_begin, so both refuse the same options. A null record
// skips the field checks, but the model's window is still checked.
murmex_status stream_validate(const murmex_model * model, const void * ext) {
    const auto * m = static_cast<const Model *>(model);
    if (m == nullptr || m->backends.backends.empty()) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (const murmex_status s = murmex_ext_check(ext, MURMEX_EXT_KIND_VRST, sizeof(murmex_voxtral_realtime_stream_ext));
        s != MURMEX_STATUS_OK) {
        return s;
    }
    if (ext != nullptr) {
        const auto & record = *static_cast<const murmex_voxtral_realtime_stream_ext *>(ext);
        if (!delay_allowed(record.num_delay_tokens) || record.min_decode_interval_ms < -1) {
            return MURMEX_STATUS_INVALID_ARGUMENT;
        }
    }
    // After a shift the rolling encoder cache keeps one window beside a whole chunk; a wider window would
    // overflow it in the middle of a long stream.
    if (m->hparams.enc_sliding_window > max_stream_encoder_window) {
        return log_fail(MURMEX_STATUS_INVALID_ARGUMENT,
                        "voxtral_realtime: encoder sliding_window %d exceeds the %d positions a stream can hold",
                        m->hparams.enc_sliding_window, max_stream_encoder_window);
    }
    return MURMEX_STATUS_OK;
}

// Resets counters, buffers and flags only. The delay, the decode interval, the convolution caches
// and the KV caches are left to the callers, which treat them differently.
void clear_stream(Session & s) {
    s.pending_pcm.clear();
    s.pcm_dropped = 0;
    s.samples_at_last_process = 0;
    s.enc_write_slot = s.enc_base = s.enc_total = 0;
    s.mel_consumed = 0;
    s.stream_embeds.clear();
    s.stream_embeds_first = 0;
    s.n_audio_tokens = 0;
    s.cur_pos = 0;
    s.last_token = 0;
    s.prefilled = false;
    s.done = false;
    s.generated.clear();
    s.final_token_limit = -1;
    s.truncation_warned = false;
    s.logits_dump.clear();
    s.logits_dump_gen8.clear();
}

// Total samples since the stream began: those already dropped from the front of the buffer plus
// those still held. The buffer size alone would shrink whenever PCM is dropped.
int64_t received(const Session & s) {
    return static_cast<int64_t>(s.pcm_dropped + s.pending_pcm.size());
}

} // namespace

int accepts_ext_kind(const murmex_model *, int slot_kind, uint32_t kind) {
    return slot_kind == MURMEX_EXT_STREAM && kind == MURMEX_EXT_KIND_VRST ? 1 : 0;
}

murmex_status stream_check_params(murmex_session * session, const murmex_run_params &,
                                  const murmex_stream_params & stream_params) {
    if (session == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    return stream_validate(session->model, stream_params.ext);
}

murmex_status stream_begin(murmex_session * base, const murmex_run_params &, const murmex_stream_params & stream_params) {
    if (base == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto & s = *static_cast<Session *>(base);
    // Validation comes before any change to the session, so a refused begin leaves its state as it
    // was.
    if (const murmex_status st = stream_validate(s.model, stream_params.ext); st != MURMEX_STATUS_OK) {
        return st;
    }
    const auto & m = *static_cast<const Model *>(s.model);
    const HParams & hp = m.hparams;
    int32_t delay = hp.default_num_delay_tokens;
    int32_t interval = default_interval_ms;
    if (stream_params.ext != nullptr) {
        const auto & record = *static_cast<const murmex_voxtral_realtime_stream_ext *>(stream_params.ext);
        // A negative field keeps the default. An interval of 0 is a real value: the threshold in
        // stream_feed becomes 0 and every feed that gets that far runs stream_process.
        delay = record.num_delay_tokens >= 0 ? record.num_delay_tokens : delay;
        interval = record.min_decode_interval_ms >= 0 ? record.min_decode_interval_ms : interval;
    }
    clear_stream(s);
    s.num_delay_tokens = delay;
    s.min_decode_interval_ms = interval;
    // Left context for the first chunk: two mel frames for the first convolution and one frame of
    // encoder width for the second. Zeros stand for the silence before the stream.
    s.conv0_cache.assign(static_cast<size_t>(2 * hp.num_mel_bins), 0.0f);
    s.conv1_cache.assign(static_cast<size_t>(hp.enc_d_model), 0.0f);
    s.timing = StreamTiming{};

    // The encoder cache is allocated anew for every stream, since stream_reset releases it and a
    // begin may also follow a stream that was not reset.
    causal_lm::kv_free(s.enc_kv);
    if (!causal_lm::kv_init(s.enc_kv, m.backends.primary, encoder_cache_positions, hp.enc_n_heads, hp.enc_head_dim,
                            hp.enc_n_layers, GGML_TYPE_F32)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "voxtral_realtime stream_begin: encoder KV cache allocation failed \xE2\x80\x94 out of memory.");
    }
    ggml_backend_buffer_clear(s.enc_kv.buffer, 0);
    // The decoder cache is kept from earlier use if it holds at least one sliding window, and
    // replaced only if it is absent or smaller.
    if (s.kv.k == nullptr || s.kv.capacity < hp.sliding_window) {
        causal_lm::kv_free(s.kv);
        if (!causal_lm::kv_init(s.kv, m.backends.primary, hp.sliding_window, hp.n_kv_heads, hp.head_dim,
                                hp.dec_n_layers, kv_element_type(s))) {
            return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                            "voxtral_realtime stream_begin: decoder KV cache allocation failed \xE2\x80\x94 out of memory.");
        }
    }
    // A reused cache may still hold keys and values of earlier audio, so its contents and its
    // position counters are both set back to zero.
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    s.kv.used = s.kv.second_counter = 0;
    // The scale depends on the delay, so it is applied again for each stream once the delay has
    // been settled.
    if (const murmex_status st = apply_ada_time_scale(s, m, delay); st != MURMEX_STATUS_OK) {
        return st;
    }
    dump_init();
    return MURMEX_STATUS_OK;
}

murmex_status stream_feed(murmex_session * base, const float * samples, int n_samples, murmex_stream_update * update) {
    if (base == nullptr || base->model == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto & s = *static_cast<Session *>(base);
    const auto & m = *static_cast<const Model *>(s.model);
    if (m.backends.backends.empty()) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Checked before the samples are appended, so an aborted feed has not taken its audio.
    if (decode_detail::abort_requested(s)) {
        return MURMEX_STATUS_ABORTED;
    }
    // An empty or null feed adds nothing but still goes through the threshold test and fills in
    // the update.
    if (samples != nullptr && n_samples >= 1) {
        s.pending_pcm.insert(s.pending_pcm.end(), samples, samples + n_samples);
    }
    const int64_t rate = std::max(m.hparams.sample_rate, 1);
    s.samples_received = received(s);
    const int64_t input_us = received(s) * 1000000 / rate;
    bool changed = false;
    // The interval in samples: at 16000 Hz and 1000 ms it is 16000 * 1000 / 1000 = 16000.
    const int64_t threshold = rate * s.min_decode_interval_ms / 1000;
    if (static_cast<int64_t>(s.pending_pcm.size()) - s.samples_at_last_process >= threshold) {
        if (const murmex_status st = stream_process(s, m, false, changed); st != MURMEX_STATUS_OK) {
            return st;
        }
        // Taken after stream_process, so if that call drops PCM from the front, the next
        // difference still counts new samples alone. With 4000 samples left here, a threshold of
        // 16000 is met at 20000.
        s.samples_at_last_process = static_cast<int64_t>(s.pending_pcm.size());
    }
    if (update != nullptr) {
        update->result_changed = changed ? 1 : 0;
        update->revision = s.revision;
        update->input_received_ms = input_us / 1000;
        update->audio_committed_ms = s.samples_committed * 1000 / rate;
        update->buffered_ms = 0;
    }
    return MURMEX_STATUS_OK;
}

murmex_status stream_finalize(murmex_session * base, murmex_stream_update * update) {
    if (base == nullptr || base->model == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto & s = *static_cast<Session *>(base);
    const auto & m = *static_cast<const Model *>(s.model);
    if (m.backends.backends.empty()) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (decode_detail::abort_requested(s)) {
        return MURMEX_STATUS_ABORTED;
    }
    bool changed = false;
    // The interval is not consulted here: whatever is still pending goes through, however short.
    if (const murmex_status st = stream_process(s, m, true, changed); st != MURMEX_STATUS_OK) {
        return st;
    }
    const int64_t rate = std::max(m.hparams.sample_rate, 1);
    if (update != nullptr) {
        // Reported as changed whatever stream_process found, so the caller reads the final result.
        update->result_changed = 1;
        update->revision = s.revision;
        // After the final pass all received audio counts as committed: 48000 samples at 16000 Hz
        // give 3000 ms for both fields.
        update->input_received_ms = update->audio_committed_ms = received(s) * 1000 / rate;
        update->buffered_ms = 0;
    }
    return MURMEX_STATUS_OK;
}

// Releases the encoder cache and the convolution caches but leaves the decoder cache allocated,
// which lets the next stream_begin reuse it.
void stream_reset(murmex_session * base) {
    if (base == nullptr) {
        return;
    }
    auto & s = *static_cast<Session *>(base);
    clear_stream(s);
    s.num_delay_tokens = -1;
    causal_lm::kv_free(s.enc_kv);
    s.conv0_cache.clear();
    s.conv1_cache.clear();
}

} // namespace murmex::voxtral_realtime

extern "C" murmex_voxtral_realtime_stream_ext *
murmex_voxtral_realtime_stream_ext_init(murmex_voxtral_realtime_stream_ext * p) {
    if (p != nullptr) {
        *p = murmex_voxtral_realtime_stream_ext{};
        // The record is cleared first, then given the size and kind that identify it; the two -1
        // values pass stream_validate and select the defaults in stream_begin.
        p->struct_size = sizeof *p;
        p->kind = MURMEX_EXT_KIND_VRST;
        p->num_delay_tokens = -1;
        p->min_decode_interval_ms = -1;
    }
    return p;
}
