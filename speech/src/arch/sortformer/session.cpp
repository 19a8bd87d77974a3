#include "arch/sortformer/model.h"

#include "core/backend_teardown.h"
#include "core/dump.h"
#include "core/env.h"
#include "core/log.h"

#include <algorithm>
#include <cstring>

namespace murmex::sortformer {

SortformerSession::~SortformerSession() {
    free_scheduler(sched, compute_ctx);
}

int max_speakers(const murmex_model * model) {
    return static_cast<const SortformerModel *>(model)->weights.hp.max_speakers;
}

murmex_diarize_session * init_session(murmex_model *, const murmex_session_params *) {
    return new SortformerSession();
}

murmex_status check_ext(const DiarizeParams & params) {
    if (params.ext == nullptr) {
        return MURMEX_STATUS_OK;
    }
    if (const murmex_status s = murmex_ext_check(params.ext, MURMEX_EXT_KIND_SFDR, sizeof(DiarizeExt));
        s != MURMEX_STATUS_OK) {
        return s;
    }
    DiarizeExt ext;
    std::memcpy(&ext, params.ext, sizeof ext);
    return ext.preset > preset_low_latency ? MURMEX_STATUS_INVALID_ARGUMENT : MURMEX_STATUS_OK;
}

murmex_status diarize(murmex_diarize_session * base, const float * samples, int n_samples,
                      const DiarizeParams & params, DiarizeResult & result) {
    auto & s = *static_cast<SortformerSession *>(base);
    const auto & m = *static_cast<const SortformerModel *>(s.model);
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data) != 0) {
        s.aborted = 1;
        return MURMEX_STATUS_ABORTED;
    }
    if (const murmex_status st = check_ext(params); st != MURMEX_STATUS_OK) {
        return st;
    }
    int preset = 0;
    if (params.ext != nullptr) {
        DiarizeExt ext;
        std::memcpy(&ext, params.ext, sizeof ext);
        preset = static_cast<int>(ext.preset);
    }
    dump_init();
    if (m.frontend == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (samples == nullptr || n_samples < 0) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    int32_t n_mels = 0;
    int32_t T = 0;
    if (const murmex_status st = m.frontend->compute(samples, static_cast<uint64_t>(n_samples), s.mel,
                                                     &n_mels, &T, s.n_threads, 0);
        st != MURMEX_STATUS_OK) {
        return st;
    }
    const StreamConfig cfg = resolve_stream_config(m.weights.hp, preset);
    if (s.sched == nullptr) {
        std::vector<ggml_backend_t> list = m.backends.backends;
        s.sched =
            ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), 8192, false, true);
        if (s.sched == nullptr) {
            log(MURMEX_LOG_ERROR, "sortformer diarize: ggml_backend_sched_new failed");
            return MURMEX_STATUS_BACKEND_ERROR;
        }
    }
    const int64_t start = ggml_time_us();
    if (const murmex_status st = stream_diarize(s.state, m.weights, m.backend_name.c_str(), s.sched,
                                                s.n_threads, cfg, s.mel.data(), n_mels, T, &s);
        st != MURMEX_STATUS_OK) {
        return st;
    }
    s.encode_us = ggml_time_us() - start;
    const int R = m.weights.fc.subsampling_factor;
    const int S = m.weights.hp.max_speakers;
    const int out = std::min((T + R - 1) / R, s.state.n_emitted);
    if (dump_enabled()) {
        const int64_t shape[2] = {out, S};
        dump_host_f32("diar.probs", s.state.probs.data(), static_cast<size_t>(out) * S, shape, 2, "diarize");
    }
    result.probs.assign(s.state.probs.begin(), s.state.probs.begin() + static_cast<ptrdiff_t>(out) * S);
    result.n_frames = out;
    result.n_speakers = S;
    result.frame_ms = static_cast<double>(m.weights.hp.frame_hop) * 1000.0 / m.weights.hp.sample_rate;
    return MURMEX_STATUS_OK;
}

} // namespace murmex::sortformer
