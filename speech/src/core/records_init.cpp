// The _init functions: zero the record, write the full size and the non-zero defaults.
#include "murmex.h"

#include <cstring>

namespace {

// Works for each plain record here that has a struct_size member. Null passes straight through, so
// the functions built on it accept null and return null without writing anything.
template <class Record>
Record * zeroed(Record * record) {
    if (record != nullptr) {
        std::memset(record, 0, sizeof(Record));
        // Written after the memset, which would otherwise wipe it. The size is the one this
        // library was compiled with, so the caller's memory must hold at least that many bytes.
        record->struct_size = sizeof(Record);
    }
    return record;
}

}  // namespace

extern "C" {

murmex_run_params * murmex_run_params_init(murmex_run_params * p) {
    if (zeroed(p) != nullptr) {
        // These two come after zeroed(), because its memset clears the whole record.
        p->timestamps = MURMEX_TIMESTAMPS_AUTO;
        p->spec_k_drafts = -1;
    }
    return p;
}

murmex_session_params * murmex_session_params_init(murmex_session_params * p) { return zeroed(p); }
murmex_stream_params * murmex_stream_params_init(murmex_stream_params * p) { return zeroed(p); }
murmex_capabilities * murmex_capabilities_init(murmex_capabilities * p) { return zeroed(p); }
murmex_stream_update * murmex_stream_update_init(murmex_stream_update * p) { return zeroed(p); }
murmex_stream_text * murmex_stream_text_init(murmex_stream_text * p) { return zeroed(p); }
murmex_segment * murmex_segment_init(murmex_segment * p) { return zeroed(p); }
murmex_word * murmex_word_init(murmex_word * p) { return zeroed(p); }
murmex_token * murmex_token_init(murmex_token * p) { return zeroed(p); }
murmex_speaker_segment * murmex_speaker_segment_init(murmex_speaker_segment * p) { return zeroed(p); }
murmex_timings * murmex_timings_init(murmex_timings * p) { return zeroed(p); }
murmex_model_load_params * murmex_model_load_params_init(murmex_model_load_params * p) { return zeroed(p); }

murmex_backend_init_params * murmex_backend_init_params_init(murmex_backend_init_params * p) {
    if (zeroed(p) != nullptr) {
        // All 32 bits are set, so a caller narrows the mask by clearing bits.
        p->allowed_backends = 0xFFFFFFFFu;
    }
    return p;
}

murmex_device_info * murmex_device_info_init(murmex_device_info * p) { return zeroed(p); }

// A null `ext` passes, since an extension is optional. Otherwise the checks run from the size of
// the header, to the kind, to the size that kind needs.
murmex_status murmex_ext_check(const void * ext, uint32_t expected_kind, uint64_t min_size) {
    if (ext == nullptr) {
        return MURMEX_STATUS_OK;
    }
    murmex_ext_header header;
    // Only the size is read at first, because a shorter record must not be read as a full header.
    // Copying the bytes also puts no alignment demand on `ext`.
    std::memcpy(&header.struct_size, ext, sizeof header.struct_size);
    if (header.struct_size < sizeof(murmex_ext_header)) {
        return MURMEX_STATUS_BAD_STRUCT_SIZE;
    }
    std::memcpy(&header, ext, sizeof header);
    // Compared before min_size, so a record of the wrong kind gives INVALID_ARGUMENT even when it
    // is also too short.
    if (header.kind != expected_kind) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (header.struct_size < min_size) {
        return MURMEX_STATUS_BAD_STRUCT_SIZE;
    }
    return MURMEX_STATUS_OK;
}

}  // extern "C"
