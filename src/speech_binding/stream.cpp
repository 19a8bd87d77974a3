/*
 * Drives live transcription on a session through the C library. stream_begin turns the options
 * into native parameters and starts the stream, stream_feed and stream_finalize pass on the audio
 * and report what changed, and stream_reset ends it, also when a Stream is destroyed. The model's
 * stream_active flag is read and written here only under the model's lock, and a Stream clears it
 * only while its own owns_stream_flag_ is set.
 */
#include "speech_binding/stream.h"

#include "speech_binding/run.h"

#include <variant>

namespace sonvera::murmex_cpp {
namespace {

using worker_protocol::StreamUpdate;

// The library reports yes or no as integers, so any nonzero value becomes true.
StreamUpdate update_from_native(const murmex_stream_update & u) {
    StreamUpdate out;
    out.result_changed = u.result_changed != 0;
    out.is_final = u.is_final != 0;
    out.revision = u.revision;
    out.input_received_ms = u.input_received_ms;
    out.audio_committed_ms = u.audio_committed_ms;
    out.buffered_ms = u.buffered_ms;
    out.committed_changed = u.committed_changed != 0;
    out.tentative_changed = u.tentative_changed != 0;
    return out;
}

// The enumerator's number is passed on unchanged, so the protocol's CommitPolicy has to be
// numbered as the library expects.
std::uint32_t commit_policy_value(worker_protocol::CommitPolicy policy) {
    return static_cast<std::uint32_t>(policy);
}

// The stream parameters and the family record they point to, alive until the stream has begun.
struct NativeStreamParams {
    // fill_family points params.ext at the sibling record below, so a copy of this struct would
    // still point into the one it was copied from.
    murmex_stream_params params{};
    murmex_moonshine_streaming_stream_ext moonshine_streaming{};
};

// Every option left out keeps the initialiser's -1, the model's own default.
std::expected<void, BindingError> fill_family(const worker_protocol::StreamFamilyOptions & family,
                                              NativeStreamParams & native) {
    if (const auto * m = std::get_if<worker_protocol::MoonshineStreamingOptions>(&family)) {
        // The initialiser has to run before the options are applied, since it overwrites the whole
        // record.
        murmex_moonshine_streaming_stream_ext_init(&native.moonshine_streaming);
        if (m->min_decode_interval_ms)
            native.moonshine_streaming.min_decode_interval_ms = *m->min_decode_interval_ms;
        native.params.ext = &native.moonshine_streaming;
        return {};
    }
    // The other streaming families are not in this library yet.
    return std::unexpected(BindingError::from_status(MURMEX_STATUS_NOT_IMPLEMENTED, "stream family options"));
}

} // namespace

Stream::~Stream() {
    if (session_ != nullptr)
        stream_reset(*this);
}

// The options are converted and checked before the lock is taken, so a bad option is reported even
// while another stream is active, and the library is not asked to begin.
std::expected<Stream, BindingError> stream_begin(const Session & session,
                                                 const worker_protocol::RunOptions & run,
                                                 const worker_protocol::StreamOptions & options) {
    auto native = to_native(run);
    if (!native)
        return std::unexpected(std::move(native.error()));
    NativeStreamParams stream_params;
    murmex_stream_params & params = stream_params.params;
    murmex_stream_params_init(&params);
    params.commit_policy = commit_policy_value(options.commit_policy);
    params.stable_prefix_agreement_n = options.stable_prefix_agreement_n;
    params.ext = nullptr;
    if (options.family) {
        if (auto filled = fill_family(*options.family, stream_params); !filled)
            return std::unexpected(std::move(filled.error()));
    }

    ModelCore & model = *session.model();
    std::lock_guard lock(model.lock);
    // The check and the setting of the flag share one hold of the lock, so two threads cannot both
    // find the model free.
    if (model.stream_active)
        return std::unexpected(BindingError::of(ErrorKind::Busy, "a stream is already active on this model"));
    const murmex_status status = murmex_stream_begin(session.handle(), &(*native)->params, &params);
    if (status != MURMEX_STATUS_OK)
        return std::unexpected(BindingError::from_status(status, "stream begin"));
    // Set only after the library has accepted the stream; a refused begin leaves the model free
    // for others.
    model.stream_active = true;
    Stream stream(session);
    stream.owns_stream_flag_ = true;
    // The stream is moved into the result, which empties the local one. Its destructor then finds
    // a null session and does nothing, where a reset would end the stream that has just begun.
    return stream;
}

std::expected<StreamUpdate, BindingError> stream_feed(Stream & stream, std::span<const float> samples) {
    // The library takes the sample count as an int, so a longer span is refused before the stream
    // is touched.
    auto count = checked_length(samples.size());
    if (!count)
        return std::unexpected(std::move(count.error()));
    murmex_stream_update update;
    murmex_stream_update_init(&update);
    murmex_status status;
    {
        ModelCore & model = *stream.session_->model();
        std::lock_guard lock(model.lock);
        status = murmex_stream_feed(stream.session_->handle(), samples.data(), *count, &update);
        // The state decides, not the status: a feed that returns an error but leaves the stream in
        // another state keeps the flag, and the caller can feed again.
        if (murmex_stream_get_state(stream.session_->handle()) == MURMEX_STREAM_FAILED) {
            if (stream.owns_stream_flag_)
                model.stream_active = false;
            // Cleared so that a later reset or the destructor cannot take the flag from a stream
            // begun on this model in the meantime.
            stream.owns_stream_flag_ = false;
        }
    }
    if (status != MURMEX_STATUS_OK)
        return std::unexpected(BindingError::from_status(status, "stream feed"));
    return update_from_native(update);
}

std::expected<StreamUpdate, BindingError> stream_finalize(Stream & stream) {
    murmex_stream_update update;
    murmex_stream_update_init(&update);
    murmex_status status;
    {
        ModelCore & model = *stream.session_->model();
        std::lock_guard lock(model.lock);
        status = murmex_stream_finalize(stream.session_->handle(), &update);
        // The flag is given back whatever finalize returned, so an error here does not keep the
        // model busy.
        if (stream.owns_stream_flag_)
            model.stream_active = false;
        stream.owns_stream_flag_ = false;
    }
    if (status != MURMEX_STATUS_OK)
        return std::unexpected(BindingError::from_status(status, "stream finalize"));
    return update_from_native(update);
}

void stream_reset(Stream & stream) {
    ModelCore & model = *stream.session_->model();
    std::lock_guard lock(model.lock);
    murmex_stream_reset(stream.session_->handle());
    if (stream.owns_stream_flag_)
        model.stream_active = false;
    stream.owns_stream_flag_ = false;
}

// Null texts, as before any stream has begun, come back as empty strings.
worker_protocol::StreamText stream_text(const Session & session) {
    murmex_stream_text text;
    murmex_stream_text_init(&text);
    murmex_stream_get_text(session.handle(), &text);
    return {from_c_text(text.text), from_c_text(text.committed), from_c_text(text.tentative)};
}

} // namespace sonvera::murmex_cpp
