/*
 * Defines the data that the messages carry: enumerations with a fixed order, option records that
 * go in, and result records that come back. A default member initializer does more than start a
 * value here, because the JSON readers begin with a default-constructed record and leave a field
 * alone when its optional key is missing. std::optional marks a value that may be unset, which is
 * written as null. RunOptions, Transcript and LoadedInfo hold the smaller records by value, so a
 * copy shares nothing with its source.
 */
#pragma once

// The records the application, the worker and the speech binding share: how to run, what came back.
// Plain values; every list and string is an owned copy.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sonvera::worker_protocol {

// The enumerators of these types count up from zero, and name_of uses that number as an index into
// its name table. A new or moved enumerator needs the same change in the table;
// TimestampKind::Word is 3 and has to find "Word" at position 3.
enum class RunTask : std::uint8_t { Transcribe, Translate, Instruct };
enum class TimestampKind : std::uint8_t { None, Auto, Segment, Word, Token };
enum class TriState : std::uint8_t { Default, Off, On };
enum class CommitPolicy : std::uint8_t { Auto, OnFinalize, StablePrefix };
enum class BackendKind : std::uint8_t { Auto, Cpu, CpuAccel, Metal, Vulkan, Cuda, Rocm };
enum class DeviceKind : std::uint8_t { Cpu, Gpu, Igpu, Accel, Unknown };

// Default construction picks Auto, because std::variant starts with its first alternative; moving
// Auto away from the front of choice would change that default.
struct DeviceSelector {
    struct Auto {
        friend bool operator==(const Auto &, const Auto &) = default;
    };
    struct Key {
        std::string key;
        friend bool operator==(const Key &, const Key &) = default;
    };
    struct Index {
        std::uint64_t index = 0;
        friend bool operator==(const Index &, const Index &) = default;
    };
    std::variant<Auto, Key, Index> choice;
    friend bool operator==(const DeviceSelector &, const DeviceSelector &) = default;
};

// An empty optional means that the field was not set, which differs from a set zero: an unset
// temperature is written as null, a temperature of 0 as a number.
struct WhisperRunOptions {
    std::optional<std::string> initial_prompt;
    std::optional<bool> condition_on_prev_tokens;
    std::optional<float> temperature;
    std::optional<float> temperature_inc;
    std::optional<float> compression_ratio_thold;
    std::optional<float> logprob_thold;
    std::optional<float> no_speech_thold;
    std::optional<std::int32_t> max_prev_context_tokens;
    std::optional<std::uint32_t> seed;
    std::optional<float> max_initial_timestamp;
    friend bool operator==(const WhisperRunOptions &, const WhisperRunOptions &) = default;
};

// Only one family has run options of its own.
struct FamilyRunOptions {
    WhisperRunOptions whisper;
    friend bool operator==(const FamilyRunOptions &, const FamilyRunOptions &) = default;
};

// These initial values are what an empty options object {} reads back as: Transcribe, timestamps
// Auto, the three TriState fields Default and the optionals unset.
struct RunOptions {
    RunTask task = RunTask::Transcribe;
    TimestampKind timestamps = TimestampKind::Auto;
    TriState pnc = TriState::Default;
    TriState itn = TriState::Default;
    TriState diarize = TriState::Default;
    std::optional<std::string> language;
    std::optional<std::string> target_language;
    bool keep_special_tags = false;
    std::int32_t spec_k_drafts = -1; // the speech library's own default
    std::optional<FamilyRunOptions> family;
    std::vector<std::string> vocabulary;
    std::optional<std::string> prompt;
    std::optional<std::string> prefix;
    friend bool operator==(const RunOptions &, const RunOptions &) = default;
};

// This and the three structs below are the alternatives of StreamFamilyOptions. Their order there
// is what stream_family_names is indexed by, so it must not change alone.
struct ParakeetStreamOptions {
    std::optional<std::int32_t> att_context_right;
    friend bool operator==(const ParakeetStreamOptions &, const ParakeetStreamOptions &) = default;
};
struct ParakeetBufferedStreamOptions {
    std::optional<std::int32_t> left_ms;
    std::optional<std::int32_t> chunk_ms;
    std::optional<std::int32_t> right_ms;
    friend bool operator==(const ParakeetBufferedStreamOptions &,
                           const ParakeetBufferedStreamOptions &) = default;
};
struct MoonshineStreamingOptions {
    std::optional<std::int32_t> min_decode_interval_ms;
    friend bool operator==(const MoonshineStreamingOptions &, const MoonshineStreamingOptions &) = default;
};
struct VoxtralRealtimeStreamOptions {
    std::optional<std::int32_t> num_delay_tokens;
    std::optional<std::int32_t> min_decode_interval_ms;
    friend bool operator==(const VoxtralRealtimeStreamOptions &,
                           const VoxtralRealtimeStreamOptions &) = default;
};
using StreamFamilyOptions = std::variant<ParakeetStreamOptions, ParakeetBufferedStreamOptions,
                                         MoonshineStreamingOptions, VoxtralRealtimeStreamOptions>;

struct StreamOptions {
    CommitPolicy commit_policy = CommitPolicy::Auto;
    std::uint32_t stable_prefix_agreement_n = 0; // 0: the library's own count
    std::optional<StreamFamilyOptions> family;
    friend bool operator==(const StreamOptions &, const StreamOptions &) = default;
};

// NaN compares unequal to everything, itself included, so test for it with std::isnan and not with
// ==.
inline constexpr float no_probability = std::numeric_limits<float>::quiet_NaN();

struct Segment {
    std::int64_t t0_ms = 0;
    std::int64_t t1_ms = 0;
    std::int32_t first_word = 0;
    std::int32_t n_words = 0;
    std::int32_t first_token = 0;
    std::int32_t n_tokens = 0;
    std::string text;
    std::int32_t speaker_id = 0;
    friend bool operator==(const Segment &, const Segment &) = default;
};

// There is no operator== here: with p at its NaN default, a defaulted comparison would call a
// record unequal to its own copy.
struct SpeakerSegment {
    std::int64_t t0_ms = 0;
    std::int64_t t1_ms = 0;
    std::int32_t speaker_id = 0;
    float p = no_probability;
};

struct Word {
    std::int64_t t0_ms = 0;
    std::int64_t t1_ms = 0;
    std::int32_t seg_index = 0;
    std::int32_t first_token = 0;
    std::int32_t n_tokens = 0;
    std::string text;
    friend bool operator==(const Word &, const Word &) = default;
};

struct Token {
    std::int32_t id = 0;
    float p = no_probability;
    std::int64_t t0_ms = 0;
    std::int64_t t1_ms = 0;
    std::int32_t seg_index = 0;
    std::int32_t word_index = 0;
    std::string text;
};

struct Timings {
    float load_ms = 0.0f;
    float mel_ms = 0.0f;
    float encode_ms = 0.0f;
    float decode_ms = 0.0f;
};

// Why a decoder stopped before its end of stream, when a guard stopped it: the text is what came before.
enum class OutputCut : std::uint8_t { None, Truncated, Repetition };

// Not comparable as a whole, since speaker_segments, tokens and timings hold types without
// operator==. A new field also needs its line in to_json and read_transcript and its name in
// transcript_fields.
struct Transcript {
    std::string text;
    std::string raw_text;
    std::optional<std::string> language;
    TimestampKind timestamp_kind = TimestampKind::Auto;
    std::vector<Segment> segments;
    std::vector<SpeakerSegment> speaker_segments;
    std::vector<Word> words;
    std::vector<Token> tokens;
    Timings timings;
    OutputCut cut = OutputCut::None;
};

struct StreamUpdate {
    bool result_changed = false;
    bool is_final = false;
    std::int32_t revision = 0;
    std::int64_t input_received_ms = 0;
    std::int64_t audio_committed_ms = 0;
    std::int64_t buffered_ms = 0;
    bool committed_changed = false;
    bool tentative_changed = false;
    friend bool operator==(const StreamUpdate &, const StreamUpdate &) = default;
};

struct StreamText {
    std::string full;
    std::string committed;
    std::string tentative;
    friend bool operator==(const StreamText &, const StreamText &) = default;
};

// device_id and index are the fields that may be unset; the reader insists on the others. That
// makes the Unknown default of device_type a starting value and not a fallback for a missing key.
struct DeviceInfo {
    std::string name;
    std::string description;
    std::string kind;
    DeviceKind device_type = DeviceKind::Unknown;
    std::optional<std::string> device_id;
    std::uint64_t memory_total = 0;
    std::optional<std::uint64_t> index;
    std::string key;
    friend bool operator==(const DeviceInfo &, const DeviceInfo &) = default;
};

// Read with each field required, unlike the option records, so a field added here as required
// makes text without it fail to decode.
struct Capabilities {
    std::int32_t native_sample_rate = 0;
    std::vector<std::string> languages;
    std::vector<std::string> translate_target_languages;
    TimestampKind max_timestamp_kind = TimestampKind::None;
    bool supports_language_detect = false;
    bool supports_translate = false;
    bool supports_streaming = false;
    bool supports_spec_decode = false;
    std::int64_t max_audio_ms = 0;
    friend bool operator==(const Capabilities &, const Capabilities &) = default;
};

struct LoadedInfo {
    std::string arch;
    std::string variant;
    std::string backend;
    std::string device;
    bool on_gpu = false;
    Capabilities capabilities;
    bool supports_initial_prompt = false;
    bool supports_long_form = false;
    bool supports_vocabulary = false;
    friend bool operator==(const LoadedInfo &, const LoadedInfo &) = default;
};

} // namespace sonvera::worker_protocol
