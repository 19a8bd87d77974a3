// The murmex_vad_ functions: record checks, carry-over of partial frames and stream bookkeeping around
// the family's frame scorer.

#include "core/guard.h"
#include "core/model.h"
#include "vad/vad_session.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

using murmex::VadOps;

namespace {

// Null covers a missing model, a model without the role and a family that publishes no table, so
// callers need a single test before using the operations.
const VadOps * vad_ops_of(const murmex_model * model) {
    if (model == nullptr || (model->roles & MURMEX_ROLE_VAD) == 0 || model->ops == nullptr) {
        return nullptr;
    }
    return model->ops->vad;
}

// Clears the whole record before setting its size, so optional fields start at zero. A null
// pointer is passed straight back.
template <class Record> Record * vad_init_record(Record * p, uint64_t size) {
    if (p != nullptr) {
        std::memset(p, 0, sizeof *p);
        p->struct_size = size;
    }
    return p;
}

// Copies at most `limit` bytes of the image, never more than the caller's record holds.
template <class Record> void copy_out(Record * out, Record image, size_t limit) {
    // The image's own struct_size is zero, so the caller's value is put in first; otherwise the
    // copy would overwrite it. A caller that declares 24 bytes of a 32-byte record gets 24, and
    // one that declares more keeps its extra bytes untouched.
    image.struct_size = out->struct_size;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(out->struct_size, limit));
    std::memcpy(out, &image, n);
}

bool vad_all_finite(const float * samples, int n) {
    for (int i = 0; i < n; ++i) {
        // Works on the bit pattern: with the sign masked off, 0x7f7fffff is the largest finite
        // float, and infinity (0x7f800000) and every NaN lie above it.
        if ((std::bit_cast<uint32_t>(samples[i]) & 0x7fffffffu) > 0x7f7fffffu) {
            return false;
        }
    }
    return true;
}

// Drops the results of the previous feed only; the carried samples and the frame count belong to
// the stream and stay.
void clear_outputs(murmex_vad_session & s) {
    s.probs.clear();
    s.segments.clear();
    s.first_frame = 0;
    s.mel_us = 0;
    s.encode_us = 0;
    s.decode_us = 0;
}

void restart_stream(murmex_vad_session & s, const VadOps & ops) {
    s.carry_over.clear();
    s.frames_fed = 0;
    // Set before prepare runs, so that if prepare throws the flag is still up and the next feed
    // restarts the stream again.
    s.reset_pending = true;
    ops.prepare(&s);
    s.reset_pending = false;
}

// After a failed feed the session becomes a fresh stream; a failing prepare is repeated by the next feed.
void cleanup_after_failure(murmex_vad_session & s, const VadOps & ops) {
    clear_outputs(s);
    s.carry_over.clear();
    s.frames_fed = 0;
    s.reset_pending = true;
    murmex::guarded_teardown("murmex_vad_cleanup", [&] {
        ops.prepare(&s);
        s.reset_pending = false;
    });
}

// Scores the whole frames in the carried samples plus the new ones and keeps the rest. With frames
// of 512 samples, 100 carried and 1000 new make 1100: two frames are scored and 76 samples are
// carried on.
murmex_status feed(murmex_vad_session & s, const VadOps & ops, const float * samples, int n_samples) {
    const int frame = ops.frame_samples(s.model);
    clear_outputs(s);
    if (s.reset_pending) {
        restart_stream(s, ops);
    }
    s.first_frame = s.frames_fed;
    // An empty feed still clears the old results and performs a pending restart, but keeps the
    // carried samples. Returning here also keeps a null `samples` out of the pointer arithmetic
    // below.
    if (n_samples == 0) {
        return MURMEX_STATUS_OK;
    }
    const float * work = samples;
    size_t length = static_cast<size_t>(n_samples);
    std::vector<float> joined;
    // Without a carry-over the caller's buffer is scored directly and nothing is copied.
    if (!s.carry_over.empty()) {
        joined.reserve(s.carry_over.size() + length);
        joined.assign(s.carry_over.begin(), s.carry_over.end());
        joined.insert(joined.end(), samples, samples + n_samples);
        work = joined.data();
        length = joined.size();
    }
    const size_t n_frames = length / static_cast<size_t>(frame);
    if (n_frames > 0) {
        // The family writes through a plain pointer, so the vector must already have one slot per
        // frame.
        s.probs.resize(n_frames);
        const murmex_status status = ops.feed(&s, work, static_cast<int>(n_frames), s.probs.data());
        if (status != MURMEX_STATUS_OK) {
            return status;
        }
    }
    const size_t used = n_frames * static_cast<size_t>(frame);
    // `work` points into `joined` or the caller's buffer and not into carry_over, so assigning to
    // carry_over cannot overwrite its own source.
    s.carry_over.assign(work + used, work + length);
    // Counted only after the scorer has succeeded; first_frame above keeps the count from before
    // this feed, which is the stream position of probs[0].
    s.frames_fed += static_cast<int64_t>(n_frames);
    return MURMEX_STATUS_OK;
}

} // namespace

extern "C" {

murmex_vad_info * murmex_vad_info_init(murmex_vad_info * p) {
    return vad_init_record(p, 16);
}

murmex_vad_session_params * murmex_vad_session_params_init(murmex_vad_session_params * p) {
    return vad_init_record(p, 16);
}

murmex_vad_result * murmex_vad_result_init(murmex_vad_result * p) {
    return vad_init_record(p, 32);
}

murmex_vad_segment * murmex_vad_segment_init(murmex_vad_segment * p) {
    return vad_init_record(p, 24);
}

murmex_status murmex_vad_get_info(const murmex_model * model, murmex_vad_info * info) {
    if (model == nullptr || info == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (info->struct_size < MURMEX_VAD_INFO_MIN_SIZE) {
        return MURMEX_STATUS_BAD_STRUCT_SIZE;
    }
    const VadOps * ops = vad_ops_of(model);
    if (ops == nullptr) {
        return MURMEX_STATUS_ROLE_NOT_SERVED;
    }
    return murmex::guarded("murmex_vad_get_info", [&] {
        murmex_vad_info image{};
        // The rate is the same for all families; only the frame length is asked of the model.
        image.sample_rate = 16000;
        image.frame_samples = ops->frame_samples(model);
        copy_out(info, image, sizeof image);
        return MURMEX_STATUS_OK;
    });
}

murmex_status murmex_vad_session_init(murmex_model * model, const murmex_vad_session_params * params,
                                      murmex_vad_session ** out) {
    if (out == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    *out = nullptr;
    if (model == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const VadOps * ops = vad_ops_of(model);
    if (ops == nullptr) {
        return MURMEX_STATUS_ROLE_NOT_SERVED;
    }
    if (params != nullptr) {
        if (params->struct_size < MURMEX_VAD_SESSION_PARAMS_MIN_SIZE) {
            return MURMEX_STATUS_BAD_STRUCT_SIZE;
        }
        if (params->n_threads < 0) {
            return MURMEX_STATUS_INVALID_ARGUMENT;
        }
    }
    // Owned outside the guarded body, so a session whose setup or prepare throws is deleted when
    // this function returns, and `*out` stays null.
    std::unique_ptr<murmex_vad_session> session;
    return murmex::guarded("murmex_vad_session_init", [&] {
        murmex_vad_session * raw = nullptr;
        ops->init_session(model, params, &raw);
        session.reset(raw);
        // prepare receives nothing but the session, so the model and thread count have to be in
        // place before it is called.
        session->model = model;
        session->n_threads = params != nullptr ? params->n_threads : 0;
        ops->prepare(session.get());
        *out = session.release();
        return MURMEX_STATUS_OK;
    });
}

void murmex_vad_session_free(murmex_vad_session * session) {
    delete session;
}

// Arguments are checked before the session is touched: a rejected call, for example one with a NaN
// sample, leaves the stream and the last results as they were. A failure inside the feed discards
// both. Null samples are accepted with a count of zero.
murmex_status murmex_vad_stream_feed(murmex_vad_session * session, const float * samples, int n_samples) {
    if (session == nullptr || n_samples < 0 || (samples == nullptr && n_samples > 0) ||
        (n_samples > 0 && !vad_all_finite(samples, n_samples))) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const VadOps * ops = vad_ops_of(session->model);
    if (ops == nullptr) {
        return MURMEX_STATUS_ROLE_NOT_SERVED;
    }
    murmex_status status =
        murmex::guarded("murmex_vad_stream_feed", [&] { return feed(*session, *ops, samples, n_samples); });
    if (status != MURMEX_STATUS_OK) {
        cleanup_after_failure(*session, *ops);
    }
    return status;
}

// Drops the carried samples and restarts frame numbering at zero, while the last feed's results
// stay readable. If prepare cannot run or throws, reset_pending stays set and the next feed
// restarts the stream.
void murmex_vad_stream_reset(murmex_vad_session * session) {
    if (session == nullptr) {
        return;
    }
    const VadOps * ops = vad_ops_of(session->model);
    session->carry_over.clear();
    session->frames_fed = 0;
    session->reset_pending = true;
    if (ops == nullptr) {
        return;
    }
    murmex::guarded_teardown("murmex_vad_stream_reset", [&] {
        ops->prepare(session);
        session->reset_pending = false;
    });
}

murmex_status murmex_vad_get_result(const murmex_vad_session * session, murmex_vad_result * out) {
    if (session == nullptr || out == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (out->struct_size < MURMEX_VAD_RESULT_MIN_SIZE) {
        return MURMEX_STATUS_BAD_STRUCT_SIZE;
    }
    murmex_vad_result image{};
    image.n_probs = static_cast<int32_t>(session->probs.size());
    image.first_frame = static_cast<uint64_t>(session->first_frame);
    image.n_segments = static_cast<int32_t>(session->segments.size());
    copy_out(out, image, sizeof image);
    return MURMEX_STATUS_OK;
}

// The pointer leads into the session's own vector and holds only until the next feed or the
// session's end. Null means the last feed completed no frame.
const float * murmex_vad_probs(const murmex_vad_session * session) {
    if (session == nullptr || session->probs.empty()) {
        return nullptr;
    }
    return session->probs.data();
}

// A null session or an index out of range is not an error: the call returns OK with start and end
// both zero.
murmex_status murmex_vad_get_segment(const murmex_vad_session * session, int index,
                                     murmex_vad_segment * out) {
    if (out == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (out->struct_size < MURMEX_VAD_SEGMENT_MIN_SIZE) {
        return MURMEX_STATUS_BAD_STRUCT_SIZE;
    }
    murmex_vad_segment image{};
    if (session != nullptr && index >= 0 && static_cast<size_t>(index) < session->segments.size()) {
        image.start = session->segments[static_cast<size_t>(index)].first;
        image.end = session->segments[static_cast<size_t>(index)].second;
    }
    copy_out(out, image, sizeof image);
    return MURMEX_STATUS_OK;
}

} // extern "C"
