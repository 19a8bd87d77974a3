// Reading the result of the last run.
#include "core/model.h"
#include "core/records.h"
#include "core/session.h"

#include <cstring>
#include <vector>

namespace {

// A null session counts as one without a result, which lets the text and count getters accept
// null.
bool has_result(const murmex_session * session) {
    return session != nullptr && session->has_result == 1;
}

// The member pointer selects the string, so the three text getters share one rule: the answer is
// never null, and is empty without a result. The pointer refers to the session's own string and
// must not be kept past the next run, which clears the results.
const char * text_or_empty(const murmex_session * session, const std::string murmex_session::*field) {
    return has_result(session) ? (session->*field).c_str() : "";
}

template <class Entry>
int count_of(const murmex_session * session, const std::vector<Entry> murmex_session::*list) {
    // The size is narrowed to int because the public functions count and index in int.
    return has_result(session) ? static_cast<int>((session->*list).size()) : 0;
}

// Writes a zeroed record, then the entry when `index` names one; out of range is not an error.
template <class Record, class Entry, class Fill>
murmex_status get_entry(const murmex_session * session, int index, Record * out, size_t min_size,
                        const std::vector<Entry> murmex_session::*list, Fill fill) {
    // `out` is checked before the session. A null session is no error here: it gives a zeroed
    // record and OK, just like an index that is out of range.
    if (out == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // The caller states the size of its record in struct_size, so that field must be set before
    // the call, for instance by the matching _init function. Anything below the minimum is refused
    // before a byte is written.
    if (out->struct_size < min_size) {
        return MURMEX_STATUS_BAD_STRUCT_SIZE;
    }
    Record image;
    // The entry is assembled in a local record of full size, and `out` is touched only by
    // write_record, which is told the minimum size. Clearing with memset also zeroes the padding.
    std::memset(&image, 0, sizeof image);
    // With three entries, indexes 0 to 2 are filled in, while -1 and 3 leave the image zeroed and
    // still return OK. A caller tells the two apart by the count, not by the status. Ruling out
    // negatives first keeps the cast to size_t exact.
    if (has_result(session) && index >= 0 && static_cast<size_t>(index) < (session->*list).size()) {
        fill(image, (session->*list)[static_cast<size_t>(index)]);
    }
    murmex::write_record(image, out, min_size);
    return MURMEX_STATUS_OK;
}

float ms_of(int64_t microseconds) {
    // Divided as double and narrowed last, so large counts do not lose digits before the division:
    // 1234567 microseconds become about 1234.567 ms.
    return static_cast<float>(static_cast<double>(microseconds) / 1000.0);
}

}  // namespace

extern "C" {

const char * murmex_full_text(const murmex_session * s) { return text_or_empty(s, &murmex_session::text); }
const char * murmex_raw_text(const murmex_session * s) { return text_or_empty(s, &murmex_session::raw_text); }
const char * murmex_detected_language(const murmex_session * s) {
    return text_or_empty(s, &murmex_session::language);
}
int murmex_returned_timestamp_kind(const murmex_session * s) {
    // Without a result this is 0, whatever an earlier run left in the field.
    return has_result(s) ? s->returned_timestamp_kind : 0;
}
int murmex_n_segments(const murmex_session * s) { return count_of(s, &murmex_session::segments); }
int murmex_n_words(const murmex_session * s) { return count_of(s, &murmex_session::words); }
int murmex_n_tokens(const murmex_session * s) { return count_of(s, &murmex_session::tokens); }
int murmex_n_speaker_segments(const murmex_session * s) { return count_of(s, &murmex_session::speaker_segments); }

// The text is not copied: `out` points into the session's segment, so it is valid only until the
// segment list is changed or cleared. A caller who needs it longer must copy the string.
murmex_status murmex_get_segment(const murmex_session * s, int index, murmex_segment * out) {
    return get_entry(s, index, out, MURMEX_SEGMENT_MIN_SIZE, &murmex_session::segments,
                     [](murmex_segment & r, const murmex::SegmentResult & e) {
                         r.t0_ms = e.t0_ms;
                         r.t1_ms = e.t1_ms;
                         r.first_word = e.first_word;
                         r.n_words = e.n_words;
                         r.first_token = e.first_token;
                         r.n_tokens = e.n_tokens;
                         r.text = e.text.c_str();
                         r.speaker_id = e.speaker_id;
                     });
}

// As with segments, the text pointer borrows from the session. When the index names no word, the
// zeroed record has a null text, not an empty string.
murmex_status murmex_get_word(const murmex_session * s, int index, murmex_word * out) {
    return get_entry(s, index, out, MURMEX_WORD_MIN_SIZE, &murmex_session::words,
                     [](murmex_word & r, const murmex::WordResult & e) {
                         r.t0_ms = e.t0_ms;
                         r.t1_ms = e.t1_ms;
                         r.seg_index = e.seg_index;
                         r.first_token = e.first_token;
                         r.n_tokens = e.n_tokens;
                         r.text = e.text.c_str();
                     });
}

// The text here is borrowed from the session's token list and is bound to the lifetime of that
// entry.
murmex_status murmex_get_token(const murmex_session * s, int index, murmex_token * out) {
    return get_entry(s, index, out, MURMEX_TOKEN_MIN_SIZE, &murmex_session::tokens,
                     [](murmex_token & r, const murmex::TokenResult & e) {
                         r.id = e.id;
                         r.p = e.p;
                         r.t0_ms = e.t0_ms;
                         r.t1_ms = e.t1_ms;
                         r.seg_index = e.seg_index;
                         r.word_index = e.word_index;
                         r.text = e.text.c_str();
                     });
}

// This fill copies numbers only, so the record holds no pointer into the session and stays usable
// after the next run.
murmex_status murmex_get_speaker_segment(const murmex_session * s, int index, murmex_speaker_segment * out) {
    return get_entry(s, index, out, MURMEX_SPEAKER_SEGMENT_MIN_SIZE, &murmex_session::speaker_segments,
                     [](murmex_speaker_segment & r, const murmex::SpeakerSegmentResult & e) {
                         r.t0_ms = e.t0_ms;
                         r.t1_ms = e.t1_ms;
                         r.speaker_id = e.speaker_id;
                         r.p = e.p;
                     });
}

// Unlike the entry getters, this one refuses a null session. It does not ask for a result either,
// so the times of a run that failed partway can still be read.
murmex_status murmex_get_timings(const murmex_session * s, murmex_timings * out) {
    if (s == nullptr || out == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (out->struct_size < MURMEX_TIMINGS_MIN_SIZE) {
        return MURMEX_STATUS_BAD_STRUCT_SIZE;
    }
    murmex_timings image;
    // Goes through the _init function, so the image carries its full struct_size as well as zeros.
    murmex_timings_init(&image);
    // Load time belongs to the model, so sessions sharing a model report the same value; a session
    // without one reports 0. The other three are reset by run_prepare before each run.
    image.load_ms = s->model != nullptr ? ms_of(s->model->load_time_us) : 0.0f;
    image.mel_ms = ms_of(s->mel_us);
    image.encode_ms = ms_of(s->encode_us);
    image.decode_ms = ms_of(s->decode_us);
    murmex::write_record(image, out, MURMEX_TIMINGS_MIN_SIZE);
    return MURMEX_STATUS_OK;
}

}  // extern "C"
