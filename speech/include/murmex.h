/* libmurmex: speech recognition on ggml, behind a flat C interface.
 *
 * Every caller-owned record begins with `struct_size`, set by its `_init` function to the library's full
 * size. The layouts are fixed: bindings read and write them at the offsets asserted at the end of this
 * header. Strings handed out by the library stay valid until the next call that changes their object. */
#ifndef MURMEX_H
#define MURMEX_H

#include <stddef.h>
#include <stdint.h>

#if defined(MURMEX_BUILDING)
#define MURMEX_API __attribute__((visibility("default")))
#else
#define MURMEX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct ggml_backend_device;

/* Opaque handles. */
typedef struct murmex_model murmex_model;
typedef struct murmex_session murmex_session;

/* ---- status codes ---------------------------------------------------------------------------------- */

typedef enum murmex_status {
    MURMEX_STATUS_OK = 0,
    MURMEX_STATUS_INVALID_ARGUMENT = 1,
    MURMEX_STATUS_NOT_IMPLEMENTED = 2,
    MURMEX_STATUS_FILE_NOT_FOUND = 3,
    MURMEX_STATUS_GGUF_LOAD_ERROR = 4,
    MURMEX_STATUS_UNSUPPORTED_ARCH = 5,
    MURMEX_STATUS_UNSUPPORTED_VARIANT = 6,
    MURMEX_STATUS_OUT_OF_MEMORY = 7,
    MURMEX_STATUS_BACKEND_ERROR = 8,
    MURMEX_STATUS_SAMPLE_RATE_MISMATCH = 9,
    MURMEX_STATUS_UNSUPPORTED_LANGUAGE = 10,
    MURMEX_STATUS_UNSUPPORTED_TASK = 11,
    MURMEX_STATUS_UNSUPPORTED_TIMESTAMPS = 12,
    MURMEX_STATUS_ABORTED = 13,
    MURMEX_STATUS_BAD_STRUCT_SIZE = 14,
    MURMEX_STATUS_PNC_UNSUPPORTED = 15, /* reserved; never returned */
    MURMEX_STATUS_ITN_UNSUPPORTED = 16, /* reserved; never returned */
    MURMEX_STATUS_INPUT_TOO_LONG = 17,
    MURMEX_STATUS_OUTPUT_TRUNCATED = 18,  /* comes with a usable partial result */
    MURMEX_STATUS_OUTPUT_REPETITION = 19, /* comes with a usable partial result */
    MURMEX_STATUS_ROLE_NOT_SERVED = 20,
    MURMEX_STATUS_INPUT_TOO_SHORT = 21
} murmex_status;

/* The static text of a status; "unknown status" for any other value. */
MURMEX_API const char * murmex_status_string(murmex_status status);

/* The library's version, a static text. */
MURMEX_API const char * murmex_version(void);

/* ---- enumerations ---------------------------------------------------------------------------------- */

enum {
    MURMEX_TASK_TRANSCRIBE = 0,
    MURMEX_TASK_TRANSLATE = 1,
    MURMEX_TASK_INSTRUCT = 2 /* the prompt is an instruction */
};

/* Granularity order: NONE < SEGMENT < WORD < TOKEN; AUTO lets the family choose. */
enum {
    MURMEX_TIMESTAMPS_NONE = 0,
    MURMEX_TIMESTAMPS_AUTO = 1,
    MURMEX_TIMESTAMPS_SEGMENT = 2,
    MURMEX_TIMESTAMPS_WORD = 3,
    MURMEX_TIMESTAMPS_TOKEN = 4
};

enum { MURMEX_TRISTATE_DEFAULT = 0, MURMEX_TRISTATE_OFF = 1, MURMEX_TRISTATE_ON = 2 };

enum { MURMEX_ROLE_ASR = 1, MURMEX_ROLE_DIARIZE = 2, MURMEX_ROLE_LANGID = 4, MURMEX_ROLE_VAD = 8 };

enum {
    MURMEX_STREAM_IDLE = 0,
    MURMEX_STREAM_ACTIVE = 1,
    MURMEX_STREAM_FINALIZED = 2,
    MURMEX_STREAM_FAILED = 3
};

enum { MURMEX_COMMIT_DEFAULT = 0, MURMEX_COMMIT_ON_FINALIZE = 1, MURMEX_COMMIT_STABLE_PREFIX = 2 };

/* KV cache type of a session: 0 the family default (16-bit float), 1 f32, 2 f16. */
enum { MURMEX_KV_DEFAULT = 0, MURMEX_KV_F32 = 1, MURMEX_KV_F16 = 2 };

typedef enum murmex_backend_request {
    MURMEX_BACKEND_AUTO = 0,
    MURMEX_BACKEND_CPU = 1,
    MURMEX_BACKEND_METAL = 2,
    MURMEX_BACKEND_VULKAN = 3,
    MURMEX_BACKEND_CPU_ACCEL = 4,
    MURMEX_BACKEND_CUDA = 5,
    MURMEX_BACKEND_ROCM = 6
} murmex_backend_request;

enum {
    MURMEX_LOG_NONE = 0,
    MURMEX_LOG_INFO = 1,
    MURMEX_LOG_WARN = 2,
    MURMEX_LOG_ERROR = 3,
    MURMEX_LOG_DEBUG = 4,
    MURMEX_LOG_CONT = 5 /* continuation of the previous line */
};

/* Feature bits of a model (bit n is 1 << n of the 64-bit feature mask). */
#define MURMEX_FEATURE_INITIAL_PROMPT (1ull << 0)
#define MURMEX_FEATURE_WHISPER_RESERVED (1ull << 1) /* set by Whisper; the core reads it nowhere */
#define MURMEX_FEATURE_LONG_FORM (1ull << 2)
#define MURMEX_FEATURE_ASR_RESERVED (1ull << 3) /* set by every recognition family; read nowhere */
#define MURMEX_FEATURE_PNC (1ull << 4)
#define MURMEX_FEATURE_ITN (1ull << 5)
#define MURMEX_FEATURE_DIARIZATION (1ull << 6)
#define MURMEX_FEATURE_VOCABULARY (1ull << 7)
#define MURMEX_FEATURE_CONTEXT_PROMPT (1ull << 8)
#define MURMEX_FEATURE_INSTRUCT (1ull << 9)
#define MURMEX_FEATURE_TRANSCRIPT_PREFIX (1ull << 10)

/* ---- tagged extension records ---------------------------------------------------------------------- */

/* Slot kinds of an extension record. */
enum { MURMEX_EXT_RUN = 0, MURMEX_EXT_STREAM = 1, MURMEX_EXT_DIARIZE = 2 };

/* Four ASCII characters in memory order, as a little-endian u32 ("PKST" -> 0x54534B50). */
#define MURMEX_EXT_TAG(a, b, c, d)                                                                           \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) |               \
     ((uint32_t)(uint8_t)(d) << 24))

#define MURMEX_EXT_KIND_PKST MURMEX_EXT_TAG('P', 'K', 'S', 'T')
#define MURMEX_EXT_KIND_PKBS MURMEX_EXT_TAG('P', 'K', 'B', 'S')
#define MURMEX_EXT_KIND_VRST MURMEX_EXT_TAG('V', 'R', 'S', 'T')
#define MURMEX_EXT_KIND_MSST MURMEX_EXT_TAG('M', 'S', 'S', 'T')
#define MURMEX_EXT_KIND_WHRN MURMEX_EXT_TAG('W', 'H', 'R', 'N')
#define MURMEX_EXT_KIND_SFDR MURMEX_EXT_TAG('S', 'F', 'D', 'R')

/* The header every extension record begins with. */
typedef struct murmex_ext_header {
    uint64_t struct_size; /* at least 16 */
    uint32_t kind;
    uint32_t reserved;
} murmex_ext_header;

/* NULL passes; struct_size below 16 or below `min_size` -> 14; another kind -> 1. */
MURMEX_API murmex_status murmex_ext_check(const void * ext, uint32_t expected_kind, uint64_t min_size);

/* ---- records --------------------------------------------------------------------------------------- */

typedef struct murmex_run_params {
    uint64_t struct_size;
    int32_t task;
    int32_t timestamps;
    int32_t pnc;
    int32_t itn;
    int32_t diarize;
    uint8_t reserved0[4];
    const char * language;
    const char * target_language;
    uint8_t keep_special_tags;
    uint8_t reserved1[7];
    const void * ext;
    int32_t spec_k_drafts;
    uint8_t reserved2[4];
    const char * const * vocabulary;
    int32_t n_vocabulary;
    uint8_t reserved3[4];
    const char * prompt;
    const char * prefix;
} murmex_run_params;
#define MURMEX_RUN_PARAMS_MIN_SIZE 68

typedef struct murmex_session_params {
    uint64_t struct_size;
    int32_t n_threads;
    uint32_t kv_type;
    int32_t n_ctx; /* read only when struct_size >= 20 */
    uint8_t reserved0[4];
} murmex_session_params;
#define MURMEX_SESSION_PARAMS_MIN_SIZE 16

typedef struct murmex_stream_params {
    uint64_t struct_size;
    const void * ext;
    uint32_t commit_policy;             /* read only when struct_size >= 20 */
    uint32_t stable_prefix_agreement_n; /* read only when struct_size >= 24; 0 means 3 */
} murmex_stream_params;
#define MURMEX_STREAM_PARAMS_MIN_SIZE 16

typedef struct murmex_capabilities {
    uint64_t struct_size;
    int32_t native_sample_rate;
    int32_t n_languages;
    const char * const * languages;
    int32_t max_timestamp_kind;
    uint8_t supports_language_detect;
    uint8_t supports_translate;
    uint8_t supports_streaming;
    uint8_t supports_spec_decode;
    int64_t max_audio_ms;
    int32_t n_translate_target_languages;
    uint8_t reserved0[4];
    const char * const * translate_target_languages;
} murmex_capabilities;
#define MURMEX_CAPABILITIES_MIN_SIZE 31

typedef struct murmex_stream_update {
    uint64_t struct_size;
    uint8_t result_changed;
    uint8_t is_final;
    uint8_t reserved0[2];
    int32_t revision;
    int64_t input_received_ms;
    int64_t audio_committed_ms;
    int64_t buffered_ms;
    uint8_t committed_changed; /* written only when struct_size > 40 */
    uint8_t tentative_changed; /* written only when struct_size > 41 */
    uint8_t reserved1[6];
} murmex_stream_update;
#define MURMEX_STREAM_UPDATE_MIN_SIZE 40

typedef struct murmex_stream_text {
    uint64_t struct_size;
    const char * text;
    uint64_t text_len;
    const char * committed;
    uint64_t committed_len;
    const char * tentative;
    uint64_t tentative_len;
    uint64_t stable_len;
} murmex_stream_text;
#define MURMEX_STREAM_TEXT_MIN_SIZE 64

typedef struct murmex_segment {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t first_word;
    int32_t n_words;
    int32_t first_token;
    int32_t n_tokens;
    const char * text;
    int32_t speaker_id; /* 0 = no speaker; speakers count from 1 */
    uint8_t reserved0[4];
} murmex_segment;
#define MURMEX_SEGMENT_MIN_SIZE 48

typedef struct murmex_word {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t seg_index;
    int32_t first_token;
    int32_t n_tokens;
    uint8_t reserved0[4];
    const char * text;
} murmex_word;
#define MURMEX_WORD_MIN_SIZE 48

typedef struct murmex_token {
    uint64_t struct_size;
    int32_t id;
    float p;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t seg_index;
    int32_t word_index;
    const char * text;
} murmex_token;
#define MURMEX_TOKEN_MIN_SIZE 48

typedef struct murmex_speaker_segment {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t speaker_id;
    float p; /* a quiet NaN when the producer computes none */
} murmex_speaker_segment;
#define MURMEX_SPEAKER_SEGMENT_MIN_SIZE 32

typedef struct murmex_timings {
    uint64_t struct_size;
    float load_ms;
    float mel_ms;
    float encode_ms;
    float decode_ms;
} murmex_timings;
#define MURMEX_TIMINGS_MIN_SIZE 24

typedef struct murmex_model_load_params {
    uint64_t struct_size;
    uint32_t backend; /* murmex_backend_request; 7 and above is rejected */
    uint8_t reserved0[4];
    struct ggml_backend_device * device;
} murmex_model_load_params;
#define MURMEX_MODEL_LOAD_PARAMS_MIN_SIZE 24

typedef struct murmex_backend_init_params {
    uint64_t struct_size;
    const char * module_dir;
    uint32_t allowed_backends;
    uint8_t reserved0[4];
} murmex_backend_init_params;
#define MURMEX_BACKEND_INIT_PARAMS_MIN_SIZE 20

typedef struct murmex_device_info {
    uint64_t struct_size;
    const char * name;
    const char * description;
    const char * backend;
    const char * device_id;
    uint64_t memory_total;
    uint64_t memory_free;
    int32_t device_type; /* 0 CPU, 1 GPU, 2 integrated GPU, 3 accelerator */
    uint8_t reserved0[4];
} murmex_device_info;
#define MURMEX_DEVICE_INFO_MIN_SIZE 32

/* Initialisers: zero the record, set struct_size and the defaults; return the argument (NULL is ignored). */
MURMEX_API murmex_run_params * murmex_run_params_init(murmex_run_params * p);
MURMEX_API murmex_session_params * murmex_session_params_init(murmex_session_params * p);
MURMEX_API murmex_stream_params * murmex_stream_params_init(murmex_stream_params * p);
MURMEX_API murmex_capabilities * murmex_capabilities_init(murmex_capabilities * p);
MURMEX_API murmex_stream_update * murmex_stream_update_init(murmex_stream_update * p);
MURMEX_API murmex_stream_text * murmex_stream_text_init(murmex_stream_text * p);
MURMEX_API murmex_segment * murmex_segment_init(murmex_segment * p);
MURMEX_API murmex_word * murmex_word_init(murmex_word * p);
MURMEX_API murmex_token * murmex_token_init(murmex_token * p);
MURMEX_API murmex_speaker_segment * murmex_speaker_segment_init(murmex_speaker_segment * p);
MURMEX_API murmex_timings * murmex_timings_init(murmex_timings * p);
MURMEX_API murmex_model_load_params * murmex_model_load_params_init(murmex_model_load_params * p);
MURMEX_API murmex_backend_init_params * murmex_backend_init_params_init(murmex_backend_init_params * p);
MURMEX_API murmex_device_info * murmex_device_info_init(murmex_device_info * p);

/* ---- models ---------------------------------------------------------------------------------------- */

/* Loads a model file (GGUF, or the older Whisper and voice-activity formats). `params` NULL: defaults. */
MURMEX_API murmex_status murmex_model_load_file(const char * path, const murmex_model_load_params * params,
                                                murmex_model ** out);
MURMEX_API void murmex_model_free(murmex_model * model);
/* These three never return NULL. */
MURMEX_API const char * murmex_model_arch_string(const murmex_model * model);
MURMEX_API const char * murmex_model_variant_string(const murmex_model * model);
MURMEX_API const char * murmex_model_backend(const murmex_model * model);
MURMEX_API int murmex_model_supports(const murmex_model * model, unsigned bit);
MURMEX_API int murmex_model_accepts_ext_kind(const murmex_model * model, int slot_kind, uint32_t kind);
MURMEX_API murmex_status murmex_model_get_capabilities(const murmex_model * model,
                                                       murmex_capabilities * caps);
MURMEX_API struct ggml_backend_device * murmex_model_device(const murmex_model * model);

/* ---- sessions and the one-shot run ----------------------------------------------------------------- */

MURMEX_API murmex_status murmex_session_init(murmex_model * model, const murmex_session_params * params,
                                             murmex_session ** out);
MURMEX_API void murmex_session_free(murmex_session * session);
/* Mono f32 samples at the model's native rate. `params` NULL: defaults. */
MURMEX_API murmex_status murmex_run(murmex_session * session, const float * samples, int n_samples,
                                    const murmex_run_params * params);

MURMEX_API const char * murmex_full_text(const murmex_session * session);
MURMEX_API const char * murmex_raw_text(const murmex_session * session);
MURMEX_API const char * murmex_detected_language(const murmex_session * session);
MURMEX_API int murmex_returned_timestamp_kind(const murmex_session * session);
MURMEX_API int murmex_n_segments(const murmex_session * session);
MURMEX_API int murmex_n_words(const murmex_session * session);
MURMEX_API int murmex_n_tokens(const murmex_session * session);
MURMEX_API int murmex_n_speaker_segments(const murmex_session * session);
MURMEX_API murmex_status murmex_get_segment(const murmex_session * session, int index, murmex_segment * out);
MURMEX_API murmex_status murmex_get_word(const murmex_session * session, int index, murmex_word * out);
MURMEX_API murmex_status murmex_get_token(const murmex_session * session, int index, murmex_token * out);
MURMEX_API murmex_status murmex_get_speaker_segment(const murmex_session * session, int index,
                                                    murmex_speaker_segment * out);
MURMEX_API murmex_status murmex_get_timings(const murmex_session * session, murmex_timings * out);

/* ---- streaming --------------------------------------------------------------------------------------- */

/* Audio arrives in pieces; after each piece the text T splits into a committed part C (never taken back)
 * and a tentative part U (may still change). The caller serialises all calls on a session. `params` NULL:
 * run defaults; `stream_params` NULL: the default stream record. Update records may be NULL. */
MURMEX_API murmex_status murmex_stream_begin(murmex_session * session, const murmex_run_params * params,
                                             const murmex_stream_params * stream_params);
MURMEX_API murmex_status murmex_stream_feed(murmex_session * session, const float * samples, int n_samples,
                                            murmex_stream_update * update);
MURMEX_API murmex_status murmex_stream_finalize(murmex_session * session, murmex_stream_update * update);
/* Back to idle with no result; reports nothing. */
MURMEX_API void murmex_stream_reset(murmex_session * session);
/* MURMEX_STREAM_*; idle for NULL. */
MURMEX_API int murmex_stream_get_state(const murmex_session * session);
/* The texts stay valid until the next stream call on the session. */
MURMEX_API murmex_status murmex_stream_get_text(const murmex_session * session, murmex_stream_text * text);

/* ---- Moonshine Streaming stream record ------------------------------------------------------------- */

/* Referenced from the ext field of murmex_stream_params; kind MURMEX_EXT_KIND_MSST. */
typedef struct murmex_moonshine_streaming_stream_ext {
    uint64_t struct_size;           /* 24 */
    uint32_t kind;                  /* MURMEX_EXT_KIND_MSST */
    uint32_t reserved0;
    int32_t min_decode_interval_ms; /* final audio between decode passes; -1: 240 ms; below -1 refused */
    uint32_t reserved1;
} murmex_moonshine_streaming_stream_ext;
#define MURMEX_MOONSHINE_STREAMING_STREAM_EXT_MIN_SIZE 24

/* Zeroes the record, sets struct_size, the kind and min_decode_interval_ms -1; returns the argument. */
MURMEX_API murmex_moonshine_streaming_stream_ext *
murmex_moonshine_streaming_stream_ext_init(murmex_moonshine_streaming_stream_ext * p);

#ifdef __cplusplus
static_assert(sizeof(murmex_moonshine_streaming_stream_ext) == 24, "MSST record size");
static_assert(offsetof(murmex_moonshine_streaming_stream_ext, min_decode_interval_ms) == 16, "MSST field");
#else
_Static_assert(sizeof(murmex_moonshine_streaming_stream_ext) == 24, "MSST record size");
_Static_assert(offsetof(murmex_moonshine_streaming_stream_ext, min_decode_interval_ms) == 16, "MSST field");
#endif

/* ---- Parakeet stream records ---------------------------------------------------------------------- */

/* Cache-aware streaming; referenced from the ext field of murmex_stream_params, kind MURMEX_EXT_KIND_PKST. */
typedef struct murmex_parakeet_stream_ext {
    uint64_t struct_size; /* 24 */
    uint32_t kind;        /* MURMEX_EXT_KIND_PKST */
    uint32_t reserved0;
    int32_t att_context_right; /* -1: the model's default; else a right context of the model's menu */
    uint32_t reserved1;
} murmex_parakeet_stream_ext;
#define MURMEX_PARAKEET_STREAM_EXT_MIN_SIZE 24

/* Buffered streaming; kind MURMEX_EXT_KIND_PKBS. Durations are multiples of the encoder frame. */
typedef struct murmex_parakeet_buffered_stream_ext {
    uint64_t struct_size; /* 32 */
    uint32_t kind;        /* MURMEX_EXT_KIND_PKBS */
    uint32_t reserved0;
    int32_t left_ms;  /* -1: the model's default */
    int32_t chunk_ms; /* -1: the model's default */
    int32_t right_ms; /* -1: the model's default */
    uint32_t reserved1;
} murmex_parakeet_buffered_stream_ext;
#define MURMEX_PARAKEET_BUFFERED_STREAM_EXT_MIN_SIZE 32

/* Zero the record, set struct_size, the kind and every field -1; NULL is ignored. Return the argument. */
MURMEX_API murmex_parakeet_stream_ext * murmex_parakeet_stream_ext_init(murmex_parakeet_stream_ext * p);
MURMEX_API murmex_parakeet_buffered_stream_ext *
murmex_parakeet_buffered_stream_ext_init(murmex_parakeet_buffered_stream_ext * p);

/* ---- Voxtral realtime stream record ---------------------------------------------------------------- */

/* Referenced from the ext field of murmex_stream_params; kind MURMEX_EXT_KIND_VRST. */
typedef struct murmex_voxtral_realtime_stream_ext {
    uint64_t struct_size;           /* 24 */
    uint32_t kind;                  /* MURMEX_EXT_KIND_VRST */
    uint32_t reserved;
    int32_t num_delay_tokens;       /* -1: the model's default; else 1 .. 15 or 30 */
    int32_t min_decode_interval_ms; /* new audio between processing calls; -1: 1000 ms; 0: every feed */
} murmex_voxtral_realtime_stream_ext;
#define MURMEX_VOXTRAL_REALTIME_STREAM_EXT_MIN_SIZE 24

/* Zeroes the record, sets struct_size, the kind and both options -1; returns the argument. */
MURMEX_API murmex_voxtral_realtime_stream_ext *
murmex_voxtral_realtime_stream_ext_init(murmex_voxtral_realtime_stream_ext * p);

#ifdef __cplusplus
static_assert(sizeof(murmex_voxtral_realtime_stream_ext) == 24, "VRST record size");
static_assert(offsetof(murmex_voxtral_realtime_stream_ext, min_decode_interval_ms) == 20, "VRST field");
#else
_Static_assert(sizeof(murmex_voxtral_realtime_stream_ext) == 24, "VRST record size");
_Static_assert(offsetof(murmex_voxtral_realtime_stream_ext, min_decode_interval_ms) == 20, "VRST field");
#endif

/* ---- Whisper run record and window trace ----------------------------------------------------------- */

/* Referenced from the ext field of murmex_run_params; kind MURMEX_EXT_KIND_WHRN. Caller-owned. */
typedef struct murmex_whisper_run_ext {
    uint64_t struct_size; /* 80 */
    uint32_t kind;        /* MURMEX_EXT_KIND_WHRN */
    uint32_t reserved0;
    const char * initial_prompt;   /* previous text placed before the transcript; NULL: none */
    const int32_t * prompt_tokens; /* used instead of initial_prompt; without the start-of-previous token */
    uint64_t n_prompt_tokens;
    int32_t prompt_condition;         /* 0: the prompt conditions the first window; 1: every window */
    uint8_t condition_on_prev_tokens; /* condition each window on the text of earlier windows */
    uint8_t reserved1[3];
    int32_t max_prev_context_tokens; /* below 1: decoder context / 2 - 1 */
    float temperature;               /* first decoding temperature */
    float temperature_inc;           /* fallback step; 0 or less: a single attempt */
    float compression_ratio_thold;   /* attempts compressing better than this fail */
    float logprob_thold;             /* attempts whose average log-probability is below this fail */
    float no_speech_thold;           /* no-speech probability above which a failing window is skipped */
    uint32_t seed;                   /* 0: 1463005566 */
    float max_initial_timestamp;     /* latest first timestamp in seconds; negative or not finite: none */
} murmex_whisper_run_ext;
#define MURMEX_WHISPER_RUN_EXT_MIN_SIZE 80

/* One 30-s window of a Whisper run, as the session keeps it. */
typedef struct murmex_whisper_chunk_trace {
    uint64_t struct_size; /* 48 */
    int64_t start;        /* ms */
    int64_t end;          /* ms */
    float temperature;    /* of the kept attempt */
    float compression_ratio;
    float avg_logprob;
    float no_speech_prob;
    uint8_t skipped; /* judged to hold no speech */
    uint8_t reserved0[3];
    int32_t temperature_index; /* position of the kept attempt in the temperature list */
} murmex_whisper_chunk_trace;

/* Writes the defaults (struct_size 80, kind, max_prev_context_tokens 223, temperature_inc 0.2,
 * compression_ratio_thold 2.4, logprob_thold -1, no_speech_thold 0.6, max_initial_timestamp 1, the rest
 * 0); returns the argument. */
MURMEX_API murmex_whisper_run_ext * murmex_whisper_run_ext_init(murmex_whisper_run_ext * p);
/* Zeroes the record and sets struct_size 48; returns the argument. */
MURMEX_API murmex_whisper_chunk_trace * murmex_whisper_chunk_trace_init(murmex_whisper_chunk_trace * p);

/* ---- back ends and devices ------------------------------------------------------------------------- */

/* Allowed-backend mask bits. */
#define MURMEX_BACKEND_BIT_CPU 0x1u
#define MURMEX_BACKEND_BIT_METAL 0x2u
#define MURMEX_BACKEND_BIT_VULKAN 0x4u
#define MURMEX_BACKEND_BIT_CUDA 0x8u
#define MURMEX_BACKEND_BIT_ROCM 0x10u
#define MURMEX_BACKEND_BIT_OTHER 0x80000000u
#define MURMEX_BACKEND_BITS_ALL 0xFFFFFFFFu

MURMEX_API murmex_status murmex_init_backends_default(void);
/* Fixes the allowed-backend mask (before the first device query) and optionally scans a module folder. */
MURMEX_API murmex_status murmex_init_backends_ex(const murmex_backend_init_params * params);
MURMEX_API uint32_t murmex_allowed_backends(void);
/* Scans one folder for back-end modules; each folder is scanned once per process. */
MURMEX_API murmex_status murmex_init_backends(const char * module_dir);
MURMEX_API int murmex_device_count(void);
MURMEX_API struct ggml_backend_device * murmex_device_get(int index);
MURMEX_API murmex_status murmex_device_get_info(struct ggml_backend_device * device,
                                                murmex_device_info * info);

/* ---- voice-activity detection --------------------------------------------------------------------- */

/* A detector session on a model that serves the voice-activity role. */
typedef struct murmex_vad_session murmex_vad_session;

typedef struct murmex_vad_info {
    uint64_t struct_size;
    int32_t sample_rate;   /* always 16000 */
    int32_t frame_samples; /* samples per frame; one probability per frame */
} murmex_vad_info;
#define MURMEX_VAD_INFO_MIN_SIZE 16

typedef struct murmex_vad_session_params {
    uint64_t struct_size;
    int32_t n_threads; /* 0: the family's default; negative is rejected */
    uint8_t reserved0[4];
} murmex_vad_session_params;
#define MURMEX_VAD_SESSION_PARAMS_MIN_SIZE 12

typedef struct murmex_vad_result {
    uint64_t struct_size;
    int32_t n_probs; /* probabilities produced by the last feed */
    uint8_t reserved0[4];
    uint64_t first_frame; /* stream index of the last feed's first frame, counted from the last reset */
    int32_t n_segments;
    uint8_t reserved1[4];
} murmex_vad_result;
#define MURMEX_VAD_RESULT_MIN_SIZE 28

typedef struct murmex_vad_segment {
    uint64_t struct_size;
    int64_t start;
    int64_t end;
} murmex_vad_segment;
#define MURMEX_VAD_SEGMENT_MIN_SIZE 24

MURMEX_API murmex_vad_info * murmex_vad_info_init(murmex_vad_info * p);
MURMEX_API murmex_vad_session_params * murmex_vad_session_params_init(murmex_vad_session_params * p);
MURMEX_API murmex_vad_result * murmex_vad_result_init(murmex_vad_result * p);
MURMEX_API murmex_vad_segment * murmex_vad_segment_init(murmex_vad_segment * p);

MURMEX_API murmex_status murmex_vad_get_info(const murmex_model * model, murmex_vad_info * info);
/* `params` NULL: defaults. The model must outlive the session. */
MURMEX_API murmex_status murmex_vad_session_init(murmex_model * model,
                                                 const murmex_vad_session_params * params,
                                                 murmex_vad_session ** out);
MURMEX_API void murmex_vad_session_free(murmex_vad_session * session);
/* Feeds 16 kHz mono samples of any count; every whole frame completed gets one probability. A failed feed
 * leaves the session as a fresh stream. */
MURMEX_API murmex_status murmex_vad_stream_feed(murmex_vad_session * session, const float * samples,
                                                int n_samples);
/* Starts a new stream; the last feed's results stay readable until the next feed. */
MURMEX_API void murmex_vad_stream_reset(murmex_vad_session * session);
MURMEX_API murmex_status murmex_vad_get_result(const murmex_vad_session * session, murmex_vad_result * out);
/* The last feed's probabilities (valid until the next feed), or NULL when it produced none. */
MURMEX_API const float * murmex_vad_probs(const murmex_vad_session * session);
MURMEX_API murmex_status murmex_vad_get_segment(const murmex_vad_session * session, int index,
                                                murmex_vad_segment * out);

/* ---- language identification --------------------------------------------------------------------- */

/* A language-identification session on a model that serves the language-identification role. */
typedef struct murmex_langid_session murmex_langid_session;

typedef struct murmex_langid_session_params {
    uint64_t struct_size;
    int32_t n_threads; /* 0: the library's default; negative is rejected */
    uint8_t reserved0[4];
} murmex_langid_session_params;
#define MURMEX_LANGID_SESSION_PARAMS_MIN_SIZE 12

typedef struct murmex_langid_params {
    uint64_t struct_size;
    const char * const * allowed; /* language codes or aliases; NULL allows every label */
    int32_t n_allowed;
    uint8_t reserved0[4];
} murmex_langid_params;
#define MURMEX_LANGID_PARAMS_MIN_SIZE 20

typedef struct murmex_langid_result {
    uint64_t struct_size;
    int32_t n_candidates;
    float allowed_mass; /* share of the allowed labels under the softmax over all labels */
} murmex_langid_result;
#define MURMEX_LANGID_RESULT_MIN_SIZE 16

typedef struct murmex_langid_candidate {
    uint64_t struct_size;
    int32_t label_index;
    uint8_t reserved0[4];
    const char * code; /* both point into the model's label table, valid while the model is loaded */
    const char * name;
    float prob; /* within the allowed set */
    float logit;
} murmex_langid_candidate;
#define MURMEX_LANGID_CANDIDATE_MIN_SIZE 40

MURMEX_API murmex_langid_session_params * murmex_langid_session_params_init(murmex_langid_session_params * p);
MURMEX_API murmex_langid_params * murmex_langid_params_init(murmex_langid_params * p);
MURMEX_API murmex_langid_result * murmex_langid_result_init(murmex_langid_result * p);
MURMEX_API murmex_langid_candidate * murmex_langid_candidate_init(murmex_langid_candidate * p);

/* `params` NULL: defaults. The model must outlive the session. */
MURMEX_API murmex_status murmex_langid_session_init(murmex_model * model,
                                                    const murmex_langid_session_params * params,
                                                    murmex_langid_session ** out);
MURMEX_API void murmex_langid_session_free(murmex_langid_session * session);
/* Ranks the languages of one utterance of 16 kHz mono samples (at least 8000; only the first 30 s are
 * used). `params` NULL allows every label. */
MURMEX_API murmex_status murmex_langid_run(murmex_langid_session * session, const float * samples, int n_samples,
                                           const murmex_langid_params * params);
MURMEX_API murmex_status murmex_langid_get_result(const murmex_langid_session * session,
                                                  murmex_langid_result * result);
/* The i-th candidate, highest probability first; an index out of range gives a zeroed record and 0. */
MURMEX_API murmex_status murmex_langid_get_candidate(const murmex_langid_session * session, int i,
                                                     murmex_langid_candidate * candidate);

/* ---- logging --------------------------------------------------------------------------------------- */

/* Receives the level, the NUL-terminated text (at most 1023 bytes) and the user pointer. Called from any
 * thread that does library work. */
typedef void (*murmex_log_callback)(int level, const char * text, void * user_data);

/* Installs the process-wide log callback; NULL installs a sink that drops every message. Also routes
 * ggml's own log lines to the same callback. Before the first call, messages go to standard error. */
MURMEX_API void murmex_log_set(murmex_log_callback callback, void * user_data);

#ifdef __cplusplus
}
#endif

/* ---- fixed layouts --------------------------------------------------------------------------------- */

#ifdef __cplusplus
#define MURMEX_LAYOUT(cond) static_assert(cond, #cond)
#else
#define MURMEX_LAYOUT(cond) _Static_assert(cond, #cond)
#endif

MURMEX_LAYOUT(sizeof(murmex_ext_header) == 16);
MURMEX_LAYOUT(offsetof(murmex_ext_header, kind) == 8);

MURMEX_LAYOUT(sizeof(murmex_run_params) == 104);
MURMEX_LAYOUT(offsetof(murmex_run_params, task) == 8);
MURMEX_LAYOUT(offsetof(murmex_run_params, timestamps) == 12);
MURMEX_LAYOUT(offsetof(murmex_run_params, pnc) == 16);
MURMEX_LAYOUT(offsetof(murmex_run_params, itn) == 20);
MURMEX_LAYOUT(offsetof(murmex_run_params, diarize) == 24);
MURMEX_LAYOUT(offsetof(murmex_run_params, language) == 32);
MURMEX_LAYOUT(offsetof(murmex_run_params, target_language) == 40);
MURMEX_LAYOUT(offsetof(murmex_run_params, keep_special_tags) == 48);
MURMEX_LAYOUT(offsetof(murmex_run_params, ext) == 56);
MURMEX_LAYOUT(offsetof(murmex_run_params, spec_k_drafts) == 64);
MURMEX_LAYOUT(offsetof(murmex_run_params, vocabulary) == 72);
MURMEX_LAYOUT(offsetof(murmex_run_params, n_vocabulary) == 80);
MURMEX_LAYOUT(offsetof(murmex_run_params, prompt) == 88);
MURMEX_LAYOUT(offsetof(murmex_run_params, prefix) == 96);

MURMEX_LAYOUT(sizeof(murmex_session_params) == 24);
MURMEX_LAYOUT(offsetof(murmex_session_params, n_threads) == 8);
MURMEX_LAYOUT(offsetof(murmex_session_params, kv_type) == 12);
MURMEX_LAYOUT(offsetof(murmex_session_params, n_ctx) == 16);

MURMEX_LAYOUT(sizeof(murmex_stream_params) == 24);
MURMEX_LAYOUT(offsetof(murmex_stream_params, ext) == 8);
MURMEX_LAYOUT(offsetof(murmex_stream_params, commit_policy) == 16);
MURMEX_LAYOUT(offsetof(murmex_stream_params, stable_prefix_agreement_n) == 20);

MURMEX_LAYOUT(sizeof(murmex_capabilities) == 56);
MURMEX_LAYOUT(offsetof(murmex_capabilities, native_sample_rate) == 8);
MURMEX_LAYOUT(offsetof(murmex_capabilities, n_languages) == 12);
MURMEX_LAYOUT(offsetof(murmex_capabilities, languages) == 16);
MURMEX_LAYOUT(offsetof(murmex_capabilities, max_timestamp_kind) == 24);
MURMEX_LAYOUT(offsetof(murmex_capabilities, supports_language_detect) == 28);
MURMEX_LAYOUT(offsetof(murmex_capabilities, supports_translate) == 29);
MURMEX_LAYOUT(offsetof(murmex_capabilities, supports_streaming) == 30);
MURMEX_LAYOUT(offsetof(murmex_capabilities, supports_spec_decode) == 31);
MURMEX_LAYOUT(offsetof(murmex_capabilities, max_audio_ms) == 32);
MURMEX_LAYOUT(offsetof(murmex_capabilities, n_translate_target_languages) == 40);
MURMEX_LAYOUT(offsetof(murmex_capabilities, translate_target_languages) == 48);

MURMEX_LAYOUT(sizeof(murmex_stream_update) == 48);
MURMEX_LAYOUT(offsetof(murmex_stream_update, result_changed) == 8);
MURMEX_LAYOUT(offsetof(murmex_stream_update, is_final) == 9);
MURMEX_LAYOUT(offsetof(murmex_stream_update, revision) == 12);
MURMEX_LAYOUT(offsetof(murmex_stream_update, input_received_ms) == 16);
MURMEX_LAYOUT(offsetof(murmex_stream_update, audio_committed_ms) == 24);
MURMEX_LAYOUT(offsetof(murmex_stream_update, buffered_ms) == 32);
MURMEX_LAYOUT(offsetof(murmex_stream_update, committed_changed) == 40);
MURMEX_LAYOUT(offsetof(murmex_stream_update, tentative_changed) == 41);

MURMEX_LAYOUT(sizeof(murmex_stream_text) == 64);
MURMEX_LAYOUT(offsetof(murmex_stream_text, text) == 8);
MURMEX_LAYOUT(offsetof(murmex_stream_text, text_len) == 16);
MURMEX_LAYOUT(offsetof(murmex_stream_text, committed) == 24);
MURMEX_LAYOUT(offsetof(murmex_stream_text, committed_len) == 32);
MURMEX_LAYOUT(offsetof(murmex_stream_text, tentative) == 40);
MURMEX_LAYOUT(offsetof(murmex_stream_text, tentative_len) == 48);
MURMEX_LAYOUT(offsetof(murmex_stream_text, stable_len) == 56);

MURMEX_LAYOUT(sizeof(murmex_segment) == 56);
MURMEX_LAYOUT(offsetof(murmex_segment, t0_ms) == 8);
MURMEX_LAYOUT(offsetof(murmex_segment, t1_ms) == 16);
MURMEX_LAYOUT(offsetof(murmex_segment, first_word) == 24);
MURMEX_LAYOUT(offsetof(murmex_segment, n_words) == 28);
MURMEX_LAYOUT(offsetof(murmex_segment, first_token) == 32);
MURMEX_LAYOUT(offsetof(murmex_segment, n_tokens) == 36);
MURMEX_LAYOUT(offsetof(murmex_segment, text) == 40);
MURMEX_LAYOUT(offsetof(murmex_segment, speaker_id) == 48);

MURMEX_LAYOUT(sizeof(murmex_word) == 48);
MURMEX_LAYOUT(offsetof(murmex_word, t0_ms) == 8);
MURMEX_LAYOUT(offsetof(murmex_word, t1_ms) == 16);
MURMEX_LAYOUT(offsetof(murmex_word, seg_index) == 24);
MURMEX_LAYOUT(offsetof(murmex_word, first_token) == 28);
MURMEX_LAYOUT(offsetof(murmex_word, n_tokens) == 32);
MURMEX_LAYOUT(offsetof(murmex_word, text) == 40);

MURMEX_LAYOUT(sizeof(murmex_token) == 48);
MURMEX_LAYOUT(offsetof(murmex_token, id) == 8);
MURMEX_LAYOUT(offsetof(murmex_token, p) == 12);
MURMEX_LAYOUT(offsetof(murmex_token, t0_ms) == 16);
MURMEX_LAYOUT(offsetof(murmex_token, t1_ms) == 24);
MURMEX_LAYOUT(offsetof(murmex_token, seg_index) == 32);
MURMEX_LAYOUT(offsetof(murmex_token, word_index) == 36);
MURMEX_LAYOUT(offsetof(murmex_token, text) == 40);

MURMEX_LAYOUT(sizeof(murmex_speaker_segment) == 32);
MURMEX_LAYOUT(offsetof(murmex_speaker_segment, t0_ms) == 8);
MURMEX_LAYOUT(offsetof(murmex_speaker_segment, t1_ms) == 16);
MURMEX_LAYOUT(offsetof(murmex_speaker_segment, speaker_id) == 24);
MURMEX_LAYOUT(offsetof(murmex_speaker_segment, p) == 28);

MURMEX_LAYOUT(sizeof(murmex_timings) == 24);
MURMEX_LAYOUT(offsetof(murmex_timings, load_ms) == 8);
MURMEX_LAYOUT(offsetof(murmex_timings, mel_ms) == 12);
MURMEX_LAYOUT(offsetof(murmex_timings, encode_ms) == 16);
MURMEX_LAYOUT(offsetof(murmex_timings, decode_ms) == 20);

MURMEX_LAYOUT(sizeof(murmex_model_load_params) == 24);
MURMEX_LAYOUT(offsetof(murmex_model_load_params, backend) == 8);
MURMEX_LAYOUT(offsetof(murmex_model_load_params, device) == 16);

MURMEX_LAYOUT(sizeof(murmex_backend_init_params) == 24);
MURMEX_LAYOUT(offsetof(murmex_backend_init_params, module_dir) == 8);
MURMEX_LAYOUT(offsetof(murmex_backend_init_params, allowed_backends) == 16);

MURMEX_LAYOUT(sizeof(murmex_device_info) == 64);
MURMEX_LAYOUT(offsetof(murmex_device_info, name) == 8);
MURMEX_LAYOUT(offsetof(murmex_device_info, description) == 16);
MURMEX_LAYOUT(offsetof(murmex_device_info, backend) == 24);
MURMEX_LAYOUT(offsetof(murmex_device_info, device_id) == 32);
MURMEX_LAYOUT(offsetof(murmex_device_info, memory_total) == 40);
MURMEX_LAYOUT(offsetof(murmex_device_info, memory_free) == 48);
MURMEX_LAYOUT(offsetof(murmex_device_info, device_type) == 56);

MURMEX_LAYOUT(sizeof(murmex_parakeet_stream_ext) == 24);
MURMEX_LAYOUT(offsetof(murmex_parakeet_stream_ext, kind) == 8);
MURMEX_LAYOUT(offsetof(murmex_parakeet_stream_ext, att_context_right) == 16);

MURMEX_LAYOUT(sizeof(murmex_parakeet_buffered_stream_ext) == 32);
MURMEX_LAYOUT(offsetof(murmex_parakeet_buffered_stream_ext, kind) == 8);
MURMEX_LAYOUT(offsetof(murmex_parakeet_buffered_stream_ext, left_ms) == 16);
MURMEX_LAYOUT(offsetof(murmex_parakeet_buffered_stream_ext, chunk_ms) == 20);
MURMEX_LAYOUT(offsetof(murmex_parakeet_buffered_stream_ext, right_ms) == 24);

MURMEX_LAYOUT(sizeof(murmex_whisper_run_ext) == 80);
MURMEX_LAYOUT(offsetof(murmex_whisper_run_ext, kind) == 8);
MURMEX_LAYOUT(offsetof(murmex_whisper_run_ext, initial_prompt) == 16);
MURMEX_LAYOUT(offsetof(murmex_whisper_run_ext, prompt_tokens) == 24);
MURMEX_LAYOUT(offsetof(murmex_whisper_run_ext, n_prompt_tokens) == 32);
MURMEX_LAYOUT(offsetof(murmex_whisper_run_ext, prompt_condition) == 40);
MURMEX_LAYOUT(offsetof(murmex_whisper_run_ext, condition_on_prev_tokens) == 44);
MURMEX_LAYOUT(offsetof(murmex_whisper_run_ext, max_prev_context_tokens) == 48);
MURMEX_LAYOUT(offsetof(murmex_whisper_run_ext, temperature) == 52);
MURMEX_LAYOUT(offsetof(murmex_whisper_run_ext, temperature_inc) == 56);
MURMEX_LAYOUT(offsetof(murmex_whisper_run_ext, compression_ratio_thold) == 60);
MURMEX_LAYOUT(offsetof(murmex_whisper_run_ext, logprob_thold) == 64);
MURMEX_LAYOUT(offsetof(murmex_whisper_run_ext, no_speech_thold) == 68);
MURMEX_LAYOUT(offsetof(murmex_whisper_run_ext, seed) == 72);
MURMEX_LAYOUT(offsetof(murmex_whisper_run_ext, max_initial_timestamp) == 76);

MURMEX_LAYOUT(sizeof(murmex_whisper_chunk_trace) == 48);
MURMEX_LAYOUT(offsetof(murmex_whisper_chunk_trace, start) == 8);
MURMEX_LAYOUT(offsetof(murmex_whisper_chunk_trace, end) == 16);
MURMEX_LAYOUT(offsetof(murmex_whisper_chunk_trace, temperature) == 24);
MURMEX_LAYOUT(offsetof(murmex_whisper_chunk_trace, compression_ratio) == 28);
MURMEX_LAYOUT(offsetof(murmex_whisper_chunk_trace, avg_logprob) == 32);
MURMEX_LAYOUT(offsetof(murmex_whisper_chunk_trace, no_speech_prob) == 36);
MURMEX_LAYOUT(offsetof(murmex_whisper_chunk_trace, skipped) == 40);
MURMEX_LAYOUT(offsetof(murmex_whisper_chunk_trace, temperature_index) == 44);

MURMEX_LAYOUT(sizeof(murmex_vad_info) == 16);
MURMEX_LAYOUT(offsetof(murmex_vad_info, sample_rate) == 8);
MURMEX_LAYOUT(offsetof(murmex_vad_info, frame_samples) == 12);

MURMEX_LAYOUT(sizeof(murmex_vad_session_params) == 16);
MURMEX_LAYOUT(offsetof(murmex_vad_session_params, n_threads) == 8);

MURMEX_LAYOUT(sizeof(murmex_vad_result) == 32);
MURMEX_LAYOUT(offsetof(murmex_vad_result, n_probs) == 8);
MURMEX_LAYOUT(offsetof(murmex_vad_result, first_frame) == 16);
MURMEX_LAYOUT(offsetof(murmex_vad_result, n_segments) == 24);

MURMEX_LAYOUT(sizeof(murmex_vad_segment) == 24);
MURMEX_LAYOUT(offsetof(murmex_vad_segment, start) == 8);
MURMEX_LAYOUT(offsetof(murmex_vad_segment, end) == 16);

MURMEX_LAYOUT(sizeof(murmex_langid_session_params) == 16);
MURMEX_LAYOUT(offsetof(murmex_langid_session_params, n_threads) == 8);

MURMEX_LAYOUT(sizeof(murmex_langid_params) == 24);
MURMEX_LAYOUT(offsetof(murmex_langid_params, allowed) == 8);
MURMEX_LAYOUT(offsetof(murmex_langid_params, n_allowed) == 16);

MURMEX_LAYOUT(sizeof(murmex_langid_result) == 16);
MURMEX_LAYOUT(offsetof(murmex_langid_result, n_candidates) == 8);
MURMEX_LAYOUT(offsetof(murmex_langid_result, allowed_mass) == 12);

MURMEX_LAYOUT(sizeof(murmex_langid_candidate) == 40);
MURMEX_LAYOUT(offsetof(murmex_langid_candidate, label_index) == 8);
MURMEX_LAYOUT(offsetof(murmex_langid_candidate, code) == 16);
MURMEX_LAYOUT(offsetof(murmex_langid_candidate, name) == 24);
MURMEX_LAYOUT(offsetof(murmex_langid_candidate, prob) == 32);
MURMEX_LAYOUT(offsetof(murmex_langid_candidate, logit) == 36);

#undef MURMEX_LAYOUT

#endif
