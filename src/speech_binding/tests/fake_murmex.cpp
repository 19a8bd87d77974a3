/*
 * Implements the speech library's C functions in memory, so that the binding can be tested without
 * a model or audio. Tests write the wished outcomes into one global Script, the functions read it
 * and answer accordingly, and they note the arguments and counts they see in one global Calls.
 * Sessions hold just enough state to follow a stream from begin to finalize or reset. reset() puts
 * both globals back to their defaults, and script_from_environment fills the script from a
 * variable instead.
 */
#include "fake_murmex.h"

#include <murmex.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

// Completes the type that the library's header uses only through pointers. The index leads back
// from a handle to its entry in the script's devices.
struct ggml_backend_device {
    int index;
};

struct murmex_model {
    // Lets murmex_model_free notice a model that is freed too early.
    int alive_sessions = 0;
};

// Feed, finalize and reset move stream_state, and the text query reads it. The revision belongs to
// the session and goes on counting across resets.
struct murmex_session {
    murmex_model * model = nullptr;
    int stream_state = MURMEX_STREAM_IDLE;
    int revision = 0;
};

namespace fake_murmex {
namespace {
Script current_script;
Calls current_calls;
// The objects are static, so a handle keeps its address for the whole process and tests can
// compare pointers. Each index equals the object's place in the array.
ggml_backend_device device_objects[16] = {{0}, {1}, {2},  {3},  {4},  {5},  {6},  {7},
                                          {8}, {9}, {10}, {11}, {12}, {13}, {14}, {15}};

} // namespace

// Zeroes the record and then writes its size, in that order, as the zeroing would wipe the size
// again. Defaults other than zero must therefore be set after this call. Null is handed straight
// back.
template <typename T> T * init_record(T * p) {
    if (p != nullptr) {
        std::memset(p, 0, sizeof *p);
        p->struct_size = sizeof *p;
    }
    return p;
}

Script & script() {
    return current_script;
}
Calls & calls() {
    return current_calls;
}
// Call it with no model or session alive: the counters start afresh, and freeing an older object
// would then count them down from there.
void reset() {
    current_script = Script{};
    current_calls = Calls{};
}
// The index must lie between 0 and 15; it is not checked here.
ggml_backend_device * device_handle(int index) {
    return &device_objects[index];
}

// Reads entries of the form key=value separated by semicolons. With "feed_status=8;changed_text=1"
// the first round sets feed_status to 8 and the second sets changed_text to true. Unknown keys are
// passed over, and without the variable the script stays as it is.
void script_from_environment() {
    const char * text = std::getenv("FAKE_MURMEX");
    if (text == nullptr)
        return;
    std::string_view rest(text);
    while (!rest.empty()) {
        // Without a further semicolon find returns npos, which the minimum turns into the end of
        // the text.
        const std::size_t end = std::min(rest.find(';'), rest.size());
        const std::string_view item = rest.substr(0, end);
        // Also skips the semicolon. For a last item of 13 characters end is 13, and 14 would reach
        // past the text, so it is capped at 13, which leaves the rest empty and ends the loop.
        rest.remove_prefix(std::min(end + 1, rest.size()));
        // An item without an equals sign becomes a key as a whole, with no value.
        const std::size_t eq = item.find('=');
        const std::string key(item.substr(0, eq));
        const std::string value(eq == std::string_view::npos ? "" : item.substr(eq + 1));
        // Text that is not a number gives 0, which does no harm to the keys that use the string
        // itself.
        const int number = std::atoi(value.c_str());
        if (key == "init_status")
            current_script.init_status = number;
        else if (key == "capabilities_status")
            current_script.capabilities_status = number;
        else if (key == "session_status")
            current_script.session_status = number;
        else if (key == "model_device")
            current_script.model_device = number;
        else if (key == "model_backend")
            current_script.model_backend = value == "null" ? nullptr : strdup(value.c_str());
        else if (key == "state_after_feed")
            current_script.state_after_feed = number;
        else if (key == "feed_status")
            current_script.feed_status = number;
        else if (key == "changed_text")
            current_script.changed_text = number != 0;
        else if (key == "finalize_status")
            current_script.finalize_status = number;
        else if (key == "device_types") {
            // One device per listed type; GPUs get an id.
            current_script.devices.clear();
            // Each character is one digit: "01" gives a CPU device without an id, followed by a
            // Vulkan device with the id gpu-0001.
            for (char c : value) {
                Device d;
                d.type = c - '0';
                // The script keeps a bare pointer, so the text is copied out of the temporary
                // string, which is gone after this statement.
                d.name = strdup(("Device " + std::string(1, c)).c_str());
                d.backend = d.type == 0 ? "CPU" : "Vulkan";
                d.device_id = d.type == 1 ? "gpu-0001" : nullptr;
                current_script.devices.push_back(d);
            }
        }
    }
}

} // namespace fake_murmex

using fake_murmex::calls;
using fake_murmex::init_record;
using fake_murmex::script;

extern "C" {

const char * murmex_status_string(murmex_status status) {
    // Switching on the plain int allows numbers that the enumeration does not name, such as those
    // the tests use for an unknown status.
    switch (static_cast<int>(status)) {
    case 0:
        return "ok";
    case 1:
        return "invalid argument";
    case 2:
        return "not implemented";
    case 3:
        return "file not found";
    case 7:
        return "out of memory";
    case 8:
        return "backend error";
    case 13:
        return "aborted by callback";
    case 18:
        return "output truncated";
    case 19:
        return "output repetition";
    case 20:
        return "model does not serve the requested role";
    case 21:
        return "input audio too short";
    case 30:
        return nullptr; // a library without a text for it
    default:
        return "unknown status";
    }
}

const char * murmex_version(void) {
    // The pointer is valid only until the script's version is changed or reset.
    return script().version.c_str();
}

murmex_run_params * murmex_run_params_init(murmex_run_params * p) {
    init_record(p);
    if (p != nullptr) {
        // Set after the zeroing, so a caller that skips the initialiser would not get these two
        // values.
        p->timestamps = 1;
        p->spec_k_drafts = -1;
    }
    return p;
}
// The library's defaults, so that a test sees which members the binding overwrote.
murmex_whisper_run_ext * murmex_whisper_run_ext_init(murmex_whisper_run_ext * p) {
    init_record(p);
    if (p != nullptr) {
        p->kind = MURMEX_EXT_KIND_WHRN;
        p->max_prev_context_tokens = 223;
        p->temperature_inc = 0.2f;
        p->compression_ratio_thold = 2.4f;
        p->logprob_thold = -1.0f;
        p->no_speech_thold = 0.6f;
        p->max_initial_timestamp = 1.0f;
    }
    return p;
}
murmex_session_params * murmex_session_params_init(murmex_session_params * p) {
    return init_record(p);
}
murmex_stream_params * murmex_stream_params_init(murmex_stream_params * p) {
    return init_record(p);
}
murmex_capabilities * murmex_capabilities_init(murmex_capabilities * p) {
    return init_record(p);
}
murmex_stream_update * murmex_stream_update_init(murmex_stream_update * p) {
    return init_record(p);
}
murmex_moonshine_streaming_stream_ext *
murmex_moonshine_streaming_stream_ext_init(murmex_moonshine_streaming_stream_ext * p) {
    init_record(p);
    if (p != nullptr) {
        // The kind tells the library which family's record stands behind the untyped ext pointer,
        // and -1 marks an interval that was not chosen.
        p->kind = MURMEX_EXT_KIND_MSST;
        p->min_decode_interval_ms = -1;
    }
    return p;
}
murmex_stream_text * murmex_stream_text_init(murmex_stream_text * p) {
    return init_record(p);
}
murmex_segment * murmex_segment_init(murmex_segment * p) {
    return init_record(p);
}
murmex_word * murmex_word_init(murmex_word * p) {
    return init_record(p);
}
murmex_token * murmex_token_init(murmex_token * p) {
    return init_record(p);
}
murmex_speaker_segment * murmex_speaker_segment_init(murmex_speaker_segment * p) {
    return init_record(p);
}
murmex_timings * murmex_timings_init(murmex_timings * p) {
    return init_record(p);
}
murmex_model_load_params * murmex_model_load_params_init(murmex_model_load_params * p) {
    return init_record(p);
}
murmex_backend_init_params * murmex_backend_init_params_init(murmex_backend_init_params * p) {
    init_record(p);
    if (p != nullptr)
        p->allowed_backends = MURMEX_BACKEND_BITS_ALL;
    return p;
}
murmex_device_info * murmex_device_info_init(murmex_device_info * p) {
    return init_record(p);
}

// The arguments are recorded before the scripted failure is returned, so a test can inspect a
// failed load as well. On failure the out pointer is left untouched.
murmex_status murmex_model_load_file(const char *, const murmex_model_load_params * params,
                                     murmex_model ** out) {
    ++calls().loads;
    calls().load_backend = params->backend;
    calls().load_device = params->device;
    if (script().load_status != 0)
        return static_cast<murmex_status>(script().load_status);
    *out = new murmex_model();
    ++calls().models_alive;
    return MURMEX_STATUS_OK;
}

void murmex_model_free(murmex_model * model) {
    if (model == nullptr)
        return;
    // Sessions still counted on this model mean that the order was wrong. The flag is only ever
    // cleared here, so one early free stays visible until the next reset.
    if (model->alive_sessions != 0)
        calls().session_freed_before_model = false;
    --calls().models_alive;
    delete model;
}

const char * murmex_model_arch_string(const murmex_model *) {
    return "fake";
}
const char * murmex_model_variant_string(const murmex_model *) {
    return "v\xff";
}
const char * murmex_model_backend(const murmex_model *) {
    return script().model_backend;
}
int murmex_model_supports(const murmex_model *, unsigned bit) {
    return bit == 0 || bit == 7;
}

murmex_status murmex_model_get_capabilities(const murmex_model *, murmex_capabilities * caps) {
    if (script().capabilities_status != 0)
        return static_cast<murmex_status>(script().capabilities_status);
    // The list and its length are scripted separately, so a test can make them disagree. The
    // pointer refers into the script and lasts only as long as that list is unchanged.
    caps->native_sample_rate = 16000;
    caps->languages = script().null_languages ? nullptr : script().languages.data();
    caps->n_languages = script().n_languages;
    caps->max_timestamp_kind = script().max_timestamp_kind;
    caps->supports_streaming = 1;
    caps->max_audio_ms = 30000;
    return MURMEX_STATUS_OK;
}

ggml_backend_device * murmex_model_device(const murmex_model *) {
    // A negative number stands for a model without a resolved device.
    if (script().model_device < 0)
        return nullptr;
    return fake_murmex::device_handle(script().model_device);
}

murmex_status murmex_session_init(murmex_model * model, const murmex_session_params *,
                                  murmex_session ** out) {
    if (script().session_status != 0)
        return static_cast<murmex_status>(script().session_status);
    *out = new murmex_session{model};
    // Counted on the model for the check at its freeing and in Calls for the tests;
    // murmex_session_free takes both back.
    ++model->alive_sessions;
    ++calls().sessions_alive;
    return MURMEX_STATUS_OK;
}

void murmex_session_free(murmex_session * session) {
    if (session == nullptr)
        return;
    // Has to come before the delete, since the model is reached through the session.
    --session->model->alive_sessions;
    --calls().sessions_alive;
    delete session;
}

// Records what the binding passed and returns the scripted status. No result is computed: the
// text, segments and tokens come from the query functions, whatever the status was.
murmex_status murmex_run(murmex_session *, const float *, int, const murmex_run_params * params) {
    ++calls().runs;
    calls().run_n_vocabulary = params->n_vocabulary;
    calls().run_vocabulary_null = params->vocabulary == nullptr;
    // Texts are copied, as the caller's pointers need not live beyond this call. A null pointer is
    // noted as "(null)" to keep it apart from an empty text.
    calls().run_prompt = params->prompt != nullptr ? params->prompt : "(null)";
    calls().run_language = params->language != nullptr ? params->language : "(null)";
    calls().run_has_whisper_ext = params->ext != nullptr;
    if (params->ext != nullptr) {
        // Takes any extension to be a Whisper record and reads its full size, so a run must not be
        // given a record of another kind here.
        std::memcpy(&calls().run_whisper_ext, params->ext, sizeof(murmex_whisper_run_ext));
        const char * prompt = calls().run_whisper_ext.initial_prompt;
        calls().run_initial_prompt = prompt != nullptr ? prompt : "(null)";
    }
    return static_cast<murmex_status>(script().run_status);
}

const char * murmex_full_text(const murmex_session *) {
    return script().text;
}
const char * murmex_raw_text(const murmex_session *) {
    return nullptr;
}
const char * murmex_detected_language(const murmex_session *) {
    return script().language;
}
int murmex_returned_timestamp_kind(const murmex_session *) {
    return script().timestamp_kind;
}
int murmex_n_segments(const murmex_session *) {
    return 1;
}
int murmex_n_words(const murmex_session *) {
    return 0;
}
int murmex_n_tokens(const murmex_session *) {
    return 2;
}
int murmex_n_speaker_segments(const murmex_session *) {
    // A negative count, which a caller must treat as no segments.
    return -1;
}
murmex_status murmex_get_segment(const murmex_session *, int index, murmex_segment * out) {
    if (index != 0)
        return MURMEX_STATUS_INVALID_ARGUMENT;
    out->t1_ms = 900;
    out->n_tokens = 2;
    out->text = "hello world";
    return MURMEX_STATUS_OK;
}
murmex_status murmex_get_word(const murmex_session *, int, murmex_word *) {
    // Fits the word count of 0: there is no valid index to ask for.
    return MURMEX_STATUS_INVALID_ARGUMENT;
}
murmex_status murmex_get_token(const murmex_session *, int index, murmex_token * out) {
    // The two tokens cover the awkward values: the first has a null text, the second a NaN
    // probability and a text cut off inside a character.
    out->id = 40 + index;
    out->p = index == 0 ? 0.5f : std::numeric_limits<float>::quiet_NaN();
    out->text = index == 0 ? nullptr : "wor\xc3";
    return MURMEX_STATUS_OK;
}
murmex_status murmex_get_speaker_segment(const murmex_session *, int, murmex_speaker_segment *) {
    return MURMEX_STATUS_INVALID_ARGUMENT;
}
murmex_status murmex_get_timings(const murmex_session *, murmex_timings * out) {
    out->load_ms = 1.5f;
    // An infinite time lets a test check that such values come through unchanged.
    out->decode_ms = std::numeric_limits<float>::infinity();
    return MURMEX_STATUS_OK;
}

murmex_status murmex_init_backends_default(void) {
    ++calls().init_default;
    return static_cast<murmex_status>(script().init_status);
}
murmex_status murmex_init_backends_ex(const murmex_backend_init_params * params) {
    // Counted and recorded even if the scripted status is a failure.
    ++calls().init_ex;
    calls().init_mask = params->allowed_backends;
    return static_cast<murmex_status>(script().init_status);
}
uint32_t murmex_allowed_backends(void) {
    // Gives the mask of the latest extended call, or all backends if there has been none since the
    // last reset.
    return calls().init_ex > 0 ? calls().init_mask : MURMEX_BACKEND_BITS_ALL;
}
murmex_status murmex_init_backends(const char *) {
    return MURMEX_STATUS_OK;
}
int murmex_device_count(void) {
    return static_cast<int>(script().devices.size());
}
ggml_backend_device * murmex_device_get(int index) {
    // The upper bound is the number of scripted devices, not the sixteen handles that exist.
    if (index < 0 || index >= murmex_device_count())
        return nullptr;
    return fake_murmex::device_handle(index);
}
murmex_status murmex_device_get_info(ggml_backend_device * device, murmex_device_info * info) {
    // at() throws if the script has no device at this index, so a script that names a model device
    // must list one there too.
    const fake_murmex::Device & d = script().devices.at(static_cast<std::size_t>(device->index));
    if (d.info_status != 0)
        return static_cast<murmex_status>(d.info_status);
    // Fails just for the device the model runs on, whereas info_status above belongs to a single
    // listed device.
    if (script().device_info_status != 0 && device->index == script().model_device)
        return static_cast<murmex_status>(script().device_info_status);
    info->name = d.name;
    info->description = d.description;
    info->backend = d.backend;
    info->device_id = d.device_id;
    info->memory_total = d.memory_total;
    info->memory_free = d.memory_total / 2;
    info->device_type = d.type;
    return MURMEX_STATUS_OK;
}

// The callback is not kept, so no log line ever comes from this library; tests call the forwarding
// function directly.
void murmex_log_set(murmex_log_callback, void *) {}

murmex_status murmex_stream_begin(murmex_session * session, const murmex_run_params *,
                                  const murmex_stream_params * params) {
    ++calls().stream_begins;
    // Cleared first, so that a begin without an extension does not show the values of an earlier
    // one.
    calls().stream_ext_size = 0;
    calls().stream_ext_kind = 0;
    calls().stream_ext_option = 0;
    if (params != nullptr && params->ext != nullptr) {
        // The record's type is not known here, so only the common header is copied, which gives
        // its size and kind.
        murmex_ext_header header;
        std::memcpy(&header, params->ext, sizeof header);
        calls().stream_ext_size = header.struct_size;
        calls().stream_ext_kind = header.kind;
        // Reads the four bytes right after the header, whichever family the record belongs to, so
        // every such record must have at least that much behind it.
        std::memcpy(&calls().stream_ext_option, static_cast<const char *>(params->ext) + sizeof header,
                    sizeof(std::int32_t));
    }
    // A refused begin has been counted and recorded by now, but the session keeps the state it
    // had.
    if (script().stream_begin_status != 0)
        return static_cast<murmex_status>(script().stream_begin_status);
    session->stream_state = MURMEX_STREAM_ACTIVE;
    return MURMEX_STATUS_OK;
}

murmex_status murmex_stream_feed(murmex_session * session, const float *, int n_samples,
                                 murmex_stream_update * update) {
    ++calls().feeds;
    // Set before the status is looked at, so a script can combine a failing feed with any state,
    // for example an error that leaves the stream active.
    session->stream_state = script().state_after_feed;
    if (script().feed_status != 0)
        return static_cast<murmex_status>(script().feed_status);
    // Counts up before it is stored, so the first successful feed of a session reports 1. Failed
    // feeds do not count.
    update->revision = ++session->revision;
    // Sixteen samples make a millisecond at 16000 per second, so 1600 samples give 100. The
    // division drops a remainder, and the value covers this feed alone, not the sum of all.
    update->input_received_ms = n_samples / 16;
    update->result_changed = 1;
    update->tentative_changed = script().changed_text ? 1 : 0;
    return MURMEX_STATUS_OK;
}

murmex_status murmex_stream_finalize(murmex_session * session, murmex_stream_update * update) {
    ++calls().finalizes;
    // A scripted failure leaves both the state and the update as they were.
    if (script().finalize_status != 0)
        return static_cast<murmex_status>(script().finalize_status);
    session->stream_state = MURMEX_STREAM_FINALIZED;
    update->is_final = 1;
    update->committed_changed = 1;
    return MURMEX_STATUS_OK;
}

void murmex_stream_reset(murmex_session * session) {
    ++calls().resets;
    // Returns the session to idle whatever came before, so a new stream can begin; the revision is
    // not set back.
    session->stream_state = MURMEX_STREAM_IDLE;
}

int murmex_stream_get_state(const murmex_session * session) {
    return session->stream_state;
}

murmex_status murmex_stream_get_text(const murmex_session * session, murmex_stream_text * text) {
    // The caller's initialised record is left alone while idle.
    if (session->stream_state == MURMEX_STREAM_IDLE)
        return MURMEX_STATUS_OK; // all texts stay null
    // The full text is the committed part followed by the tentative one: "hello " and "wor".
    text->text = "hello wor";
    text->committed = "hello ";
    text->tentative = "wor";
    return MURMEX_STATUS_OK;
}

} // extern "C"
