/*
 * Converts the shared records to json::Value trees and back. The writers for plain records add a
 * fixed set of keys, with null for an unset optional, and call smaller writers for nested parts. A
 * record reader opens the object, starts from a default-constructed record and fills it field by
 * field, stopping at the first error. Option, transcript and stream records accept missing fields
 * and keep the defaults, while device and capability records require most of theirs. Enumerations
 * go through name tables whose positions equal the enumerator values, so table, enumeration,
 * writer and reader have to stay in step.
 */
#include "worker_protocol/records_json.h"

#include "worker_protocol/record_reading.h"

#include <algorithm>
#include <array>

namespace sonvera::worker_protocol {
namespace {

using json::Object;
using json::Value;
using namespace reading;

// This and the other enumeration tables list the names in the order of the enumerators and serve
// both directions: name_of indexes with the enumerator value, and read_enum turns the position of
// a found name back into the enumerator. TimestampKind::Segment is 2, is written as "Segment", and
// "Segment" found at position 2 is cast back to it.
constexpr std::array<std::string_view, 3> run_task_names = {"Transcribe", "Translate", "Instruct"};
constexpr std::array<std::string_view, 5> timestamp_kind_names = {"None", "Auto", "Segment", "Word", "Token"};
constexpr std::array<std::string_view, 3> output_cut_names = {"None", "Truncated", "Repetition"};
constexpr std::array<std::string_view, 3> tri_state_names = {"Default", "Off", "On"};
constexpr std::array<std::string_view, 3> commit_policy_names = {"Auto", "OnFinalize", "StablePrefix"};
constexpr std::array<std::string_view, 7> backend_kind_names = {"Auto",   "Cpu",  "CpuAccel", "Metal",
                                                                "Vulkan", "Cuda", "Rocm"};
constexpr std::array<std::string_view, 5> device_kind_names = {"Cpu", "Gpu", "Igpu", "Accel", "Unknown"};
// Used for reading and for the list of valid names in errors. read_device_selector treats the
// first entry as Auto by position, so Auto has to stay in front.
constexpr std::array<std::string_view, 3> device_selector_names = {"Auto", "Key", "Index"};
// The writer has this name as a literal in to_json for RunOptions; both spellings must agree or
// written options would not read back.
constexpr std::array<std::string_view, 1> family_run_names = {"Whisper"};
// Follows the alternatives of StreamFamilyOptions, not an enumeration: stream_family_json indexes
// it with family.index(), and read_stream_family switches on the position. ParakeetBuffered is 1
// on both sides.
constexpr std::array<std::string_view, 4> stream_family_names = {"ParakeetStream", "ParakeetBuffered",
                                                                 "MoonshineStreaming", "VoxtralRealtime"};

// The views from name_of are copied into a string here, so callers need not convert them.
Value text(std::string_view s) {
    return Value::string(std::string(s));
}

// The JSON type follows from T at compile time. bool needs its own branch, or it would fall into
// the integer branch at the end, which is reached by the 32-bit and 64-bit integer fields.
template <typename T> Value optional_value(const std::optional<T> & v) {
    // Unset is written out as null instead of dropping the key, so the readers wrap these fields
    // in nullable.
    if (!v)
        return Value::null();
    if constexpr (std::is_same_v<T, std::string>)
        return Value::string(*v);
    else if constexpr (std::is_same_v<T, bool>)
        return Value::boolean(*v);
    else if constexpr (std::is_same_v<T, float>)
        return Value::float32(*v);
    else
        return Value::integer(*v);
}

// Keeps the order of the list. An empty one becomes [] and not null, which matters because the
// matching reader as_strings is not wrapped in nullable.
Value strings(const std::vector<std::string> & list) {
    json::Array out;
    out.reserve(list.size());
    for (const std::string & s : list)
        out.push_back(Value::string(s));
    return Value::array(std::move(out));
}

// The second argument is a plain function pointer whose parameter must be exactly const T &. The
// compiler deduces T from both arguments, so a lambda or a writer for another type does not match.
template <typename T> Value list(const std::vector<T> & items, Value (*one)(const T &)) {
    json::Array out;
    out.reserve(items.size());
    for (const T & item : items)
        out.push_back(one(item));
    return Value::array(std::move(out));
}

// Gives the single-key form that json::read_variant_tag takes apart again: the name Index and the
// integer 2 become {"Index":2}.
Value record_tagged(std::string_view name, Value payload) {
    Object o;
    o.add(std::string(name), std::move(payload));
    return Value::object(std::move(o));
}

// Writes all ten keys even when nothing is set. The add order fixes the key order, and the names
// have to match whisper_fields and read_whisper.
Value whisper_json(const WhisperRunOptions & w) {
    Object o;
    o.add("initial_prompt", optional_value(w.initial_prompt));
    o.add("condition_on_prev_tokens", optional_value(w.condition_on_prev_tokens));
    o.add("temperature", optional_value(w.temperature));
    o.add("temperature_inc", optional_value(w.temperature_inc));
    o.add("compression_ratio_thold", optional_value(w.compression_ratio_thold));
    o.add("logprob_thold", optional_value(w.logprob_thold));
    o.add("no_speech_thold", optional_value(w.no_speech_thold));
    o.add("max_prev_context_tokens", optional_value(w.max_prev_context_tokens));
    o.add("seed", optional_value(w.seed));
    o.add("max_initial_timestamp", optional_value(w.max_initial_timestamp));
    return Value::object(std::move(o));
}

// get_if returns null for every alternative but the active one, so one branch runs. Unset fields
// inside it are still written: a buffered family with just chunk_ms set to 500 becomes
// {"ParakeetBuffered":{"left_ms":null,"chunk_ms":500,"right_ms":null}}.
Value stream_family_json(const StreamFamilyOptions & family) {
    Object o;
    if (const auto * s = std::get_if<ParakeetStreamOptions>(&family)) {
        o.add("att_context_right", optional_value(s->att_context_right));
    } else if (const auto * b = std::get_if<ParakeetBufferedStreamOptions>(&family)) {
        o.add("left_ms", optional_value(b->left_ms));
        o.add("chunk_ms", optional_value(b->chunk_ms));
        o.add("right_ms", optional_value(b->right_ms));
    } else if (const auto * m = std::get_if<MoonshineStreamingOptions>(&family)) {
        o.add("min_decode_interval_ms", optional_value(m->min_decode_interval_ms));
    } else if (const auto * r = std::get_if<VoxtralRealtimeStreamOptions>(&family)) {
        o.add("num_delay_tokens", optional_value(r->num_delay_tokens));
        o.add("min_decode_interval_ms", optional_value(r->min_decode_interval_ms));
    }
    // Name and body are chosen apart, the name by index and the body by type, so an alternative
    // added without a branch above would be sent with an empty body.
    return record_tagged(stream_family_names[family.index()], Value::object(std::move(o)));
}

Value segment_json(const Segment & s) {
    Object o;
    o.add("t0_ms", Value::integer(s.t0_ms));
    o.add("t1_ms", Value::integer(s.t1_ms));
    o.add("first_word", Value::integer(s.first_word));
    o.add("n_words", Value::integer(s.n_words));
    o.add("first_token", Value::integer(s.first_token));
    o.add("n_tokens", Value::integer(s.n_tokens));
    o.add("text", Value::string(s.text));
    o.add("speaker_id", Value::integer(s.speaker_id));
    return Value::object(std::move(o));
}

Value speaker_segment_json(const SpeakerSegment & s) {
    Object o;
    o.add("t0_ms", Value::integer(s.t0_ms));
    o.add("t1_ms", Value::integer(s.t1_ms));
    o.add("speaker_id", Value::integer(s.speaker_id));
    // A p that is NaN, the default, ends up as null in the text, since JSON has no NaN.
    // read_speaker_segment uses as_f32_or_nan to turn it back.
    o.add("p", Value::float32(s.p));
    return Value::object(std::move(o));
}

Value word_json(const Word & w) {
    Object o;
    o.add("t0_ms", Value::integer(w.t0_ms));
    o.add("t1_ms", Value::integer(w.t1_ms));
    o.add("seg_index", Value::integer(w.seg_index));
    o.add("first_token", Value::integer(w.first_token));
    o.add("n_tokens", Value::integer(w.n_tokens));
    o.add("text", Value::string(w.text));
    return Value::object(std::move(o));
}

Value token_json(const Token & t) {
    Object o;
    o.add("id", Value::integer(t.id));
    o.add("p", Value::float32(t.p));
    o.add("t0_ms", Value::integer(t.t0_ms));
    o.add("t1_ms", Value::integer(t.t1_ms));
    o.add("seg_index", Value::integer(t.seg_index));
    o.add("word_index", Value::integer(t.word_index));
    o.add("text", Value::string(t.text));
    return Value::object(std::move(o));
}

Value timings_json(const Timings & t) {
    Object o;
    o.add("load_ms", Value::float32(t.load_ms));
    o.add("mel_ms", Value::float32(t.mel_ms));
    o.add("encode_ms", Value::float32(t.encode_ms));
    o.add("decode_ms", Value::float32(t.decode_ms));
    return Value::object(std::move(o));
}

// ---- readers ----

template <typename Enum, std::size_t N> auto enum_reader(const std::array<std::string_view, N> & names) {
    // The lambda holds a reference, so names must outlive it. That is given for the tables above,
    // which have static storage; an array local to a function would dangle if the reader were kept
    // longer.
    return [&names](const Value & v) { return read_enum<Enum>(v, names); };
}

// Names for the repeated-field check in open_record. The array size is written out, and fewer than
// ten names would leave empty views at the end, so change the count with the list.
constexpr std::array<std::string_view, 10> whisper_fields = {
    "initial_prompt",       "condition_on_prev_tokens", "temperature",
    "temperature_inc",      "compression_ratio_thold",  "logprob_thold",
    "no_speech_thold",      "max_prev_context_tokens",  "seed",
    "max_initial_timestamp"};

// Starts with all options unset. Missing and null both leave an option unset, so {} gives the same
// record as ten nulls.
Decoded<WhisperRunOptions> read_whisper(const Value & v) {
    auto f = open_record(v, whisper_fields, "struct WhisperRunOptions");
    SONVERA_TRY(f);
    WhisperRunOptions w;
    SONVERA_TRY(optional_field(*f, "initial_prompt", w.initial_prompt, nullable(as_string)));
    SONVERA_TRY(
        optional_field(*f, "condition_on_prev_tokens", w.condition_on_prev_tokens, nullable(as_bool)));
    // Inside nullable, null means unset here and not NaN as in the result records. A NaN
    // temperature, written as null, thus comes back unset.
    SONVERA_TRY(optional_field(*f, "temperature", w.temperature, nullable(as_f32)));
    SONVERA_TRY(optional_field(*f, "temperature_inc", w.temperature_inc, nullable(as_f32)));
    SONVERA_TRY(optional_field(*f, "compression_ratio_thold", w.compression_ratio_thold, nullable(as_f32)));
    SONVERA_TRY(optional_field(*f, "logprob_thold", w.logprob_thold, nullable(as_f32)));
    SONVERA_TRY(optional_field(*f, "no_speech_thold", w.no_speech_thold, nullable(as_f32)));
    SONVERA_TRY(optional_field(*f, "max_prev_context_tokens", w.max_prev_context_tokens, nullable(as_i32)));
    SONVERA_TRY(optional_field(*f, "seed", w.seed, nullable(as_u32)));
    SONVERA_TRY(optional_field(*f, "max_initial_timestamp", w.max_initial_timestamp, nullable(as_f32)));
    return w;
}

// Expects {"Whisper":{...}}. A JSON null for no family does not get this far, because
// read_run_options wraps the call in nullable.
Decoded<FamilyRunOptions> read_family_run(const Value & v) {
    auto tag = json::read_variant_tag(v, "enum FamilyRunOptions");
    SONVERA_TRY(tag);
    if (tag->name != family_run_names[0])
        return std::unexpected(json::unknown_variant(tag->name, family_run_names, tag->position));
    if (tag->payload == nullptr)
        return std::unexpected(json::invalid_type("unit variant", "newtype variant", tag->position));
    auto whisper = read_whisper(*tag->payload);
    SONVERA_TRY(whisper);
    return FamilyRunOptions{std::move(*whisper)};
}

// Declared without a general body, so each stream family needs its own specialization below, and
// these have to be declared before read_stream_family uses them.
template <typename Record> Decoded<Record> read_stream_family_record(const Value & v);

constexpr std::array<std::string_view, 1> parakeet_stream_fields = {"att_context_right"};
constexpr std::array<std::string_view, 3> parakeet_buffered_fields = {"left_ms", "chunk_ms", "right_ms"};
constexpr std::array<std::string_view, 1> moonshine_fields = {"min_decode_interval_ms"};
constexpr std::array<std::string_view, 2> voxtral_fields = {"num_delay_tokens", "min_decode_interval_ms"};

// The template argument is not written out: the compiler takes it from the return type, so
// changing the return type changes which family this body serves.
template <> Decoded<ParakeetStreamOptions> read_stream_family_record(const Value & v) {
    auto f = open_record(v, parakeet_stream_fields, "struct ParakeetStreamOptions");
    SONVERA_TRY(f);
    ParakeetStreamOptions o;
    SONVERA_TRY(optional_field(*f, "att_context_right", o.att_context_right, nullable(as_i32)));
    return o;
}

// Each of the three durations stands alone: {"chunk_ms":500} is accepted and leaves left_ms and
// right_ms unset.
template <> Decoded<ParakeetBufferedStreamOptions> read_stream_family_record(const Value & v) {
    auto f = open_record(v, parakeet_buffered_fields, "struct ParakeetBufferedStreamOptions");
    SONVERA_TRY(f);
    ParakeetBufferedStreamOptions o;
    SONVERA_TRY(optional_field(*f, "left_ms", o.left_ms, nullable(as_i32)));
    SONVERA_TRY(optional_field(*f, "chunk_ms", o.chunk_ms, nullable(as_i32)));
    SONVERA_TRY(optional_field(*f, "right_ms", o.right_ms, nullable(as_i32)));
    return o;
}

template <> Decoded<MoonshineStreamingOptions> read_stream_family_record(const Value & v) {
    auto f = open_record(v, moonshine_fields, "struct MoonshineStreamingOptions");
    SONVERA_TRY(f);
    MoonshineStreamingOptions o;
    SONVERA_TRY(optional_field(*f, "min_decode_interval_ms", o.min_decode_interval_ms, nullable(as_i32)));
    return o;
}

// min_decode_interval_ms is also a field of MoonshineStreamingOptions. The two do not mix, as the
// tag has already chosen the record before this runs.
template <> Decoded<VoxtralRealtimeStreamOptions> read_stream_family_record(const Value & v) {
    auto f = open_record(v, voxtral_fields, "struct VoxtralRealtimeStreamOptions");
    SONVERA_TRY(f);
    VoxtralRealtimeStreamOptions o;
    SONVERA_TRY(optional_field(*f, "num_delay_tokens", o.num_delay_tokens, nullable(as_i32)));
    SONVERA_TRY(optional_field(*f, "min_decode_interval_ms", o.min_decode_interval_ms, nullable(as_i32)));
    return o;
}

// Reads the tag, finds its position, then hands the payload to the record reader for that
// position. A bare string such as "ParakeetStream" is refused even though the fields are optional;
// the form with no options is {"ParakeetStream":{}}.
Decoded<StreamFamilyOptions> read_stream_family(const Value & v) {
    auto tag = json::read_variant_tag(v, "enum StreamFamilyOptions");
    SONVERA_TRY(tag);
    const auto found = std::find(stream_family_names.begin(), stream_family_names.end(), tag->name);
    if (found == stream_family_names.end())
        return std::unexpected(json::unknown_variant(tag->name, stream_family_names, tag->position));
    if (tag->payload == nullptr)
        return std::unexpected(json::invalid_type("unit variant", "newtype variant", tag->position));
    // The four readers return four different expected types; this generic lambda moves either the
    // error or the record into the common variant type.
    const auto wrap = [](auto decoded) -> Decoded<StreamFamilyOptions> {
        if (!decoded)
            return std::unexpected(std::move(decoded.error()));
        return StreamFamilyOptions(std::move(*decoded));
    };
    // Case numbers are positions in stream_family_names. The search has succeeded, so default can
    // only mean 3, VoxtralRealtime.
    switch (found - stream_family_names.begin()) {
    case 0:
        return wrap(read_stream_family_record<ParakeetStreamOptions>(*tag->payload));
    case 1:
        return wrap(read_stream_family_record<ParakeetBufferedStreamOptions>(*tag->payload));
    case 2:
        return wrap(read_stream_family_record<MoonshineStreamingOptions>(*tag->payload));
    default:
        return wrap(read_stream_family_record<VoxtralRealtimeStreamOptions>(*tag->payload));
    }
}

// The lists from here to timings_fields belong to the parts of a transcript. Their order has no
// effect on which value lands in which member, because the readers look each field up by name.
constexpr std::array<std::string_view, 8> segment_fields = {
    "t0_ms", "t1_ms", "first_word", "n_words", "first_token", "n_tokens", "text", "speaker_id"};
constexpr std::array<std::string_view, 4> speaker_segment_fields = {"t0_ms", "t1_ms", "speaker_id", "p"};
constexpr std::array<std::string_view, 6> word_fields = {"t0_ms",       "t1_ms",    "seg_index",
                                                         "first_token", "n_tokens", "text"};
constexpr std::array<std::string_view, 7> token_fields = {"id",        "p",          "t0_ms", "t1_ms",
                                                          "seg_index", "word_index", "text"};
constexpr std::array<std::string_view, 4> timings_fields = {"load_ms", "mel_ms", "encode_ms", "decode_ms"};

// No field is required. {"t1_ms":900,"text":"hi"} gives t0_ms 0, t1_ms 900, the text, and 0 for
// the rest. A speaker_id of 0 can therefore be a given zero or a missing key.
Decoded<Segment> read_segment(const Value & v) {
    auto f = open_record(v, segment_fields, "struct Segment");
    SONVERA_TRY(f);
    Segment s;
    SONVERA_TRY(optional_field(*f, "t0_ms", s.t0_ms, as_i64));
    SONVERA_TRY(optional_field(*f, "t1_ms", s.t1_ms, as_i64));
    SONVERA_TRY(optional_field(*f, "first_word", s.first_word, as_i32));
    SONVERA_TRY(optional_field(*f, "n_words", s.n_words, as_i32));
    SONVERA_TRY(optional_field(*f, "first_token", s.first_token, as_i32));
    SONVERA_TRY(optional_field(*f, "n_tokens", s.n_tokens, as_i32));
    SONVERA_TRY(optional_field(*f, "text", s.text, as_string));
    SONVERA_TRY(optional_field(*f, "speaker_id", s.speaker_id, as_i32));
    return s;
}

Decoded<SpeakerSegment> read_speaker_segment(const Value & v) {
    auto f = open_record(v, speaker_segment_fields, "struct SpeakerSegment");
    SONVERA_TRY(f);
    SpeakerSegment s;
    SONVERA_TRY(optional_field(*f, "t0_ms", s.t0_ms, as_i64));
    SONVERA_TRY(optional_field(*f, "t1_ms", s.t1_ms, as_i64));
    SONVERA_TRY(optional_field(*f, "speaker_id", s.speaker_id, as_i32));
    // Not wrapped in nullable, because p is a plain float: missing keeps no_probability and null
    // gives NaN, so both look the same to the caller.
    SONVERA_TRY(optional_field(*f, "p", s.p, as_f32_or_nan));
    return s;
}

Decoded<Word> read_word(const Value & v) {
    auto f = open_record(v, word_fields, "struct Word");
    SONVERA_TRY(f);
    Word w;
    SONVERA_TRY(optional_field(*f, "t0_ms", w.t0_ms, as_i64));
    SONVERA_TRY(optional_field(*f, "t1_ms", w.t1_ms, as_i64));
    SONVERA_TRY(optional_field(*f, "seg_index", w.seg_index, as_i32));
    SONVERA_TRY(optional_field(*f, "first_token", w.first_token, as_i32));
    SONVERA_TRY(optional_field(*f, "n_tokens", w.n_tokens, as_i32));
    SONVERA_TRY(optional_field(*f, "text", w.text, as_string));
    return w;
}

Decoded<Token> read_token(const Value & v) {
    auto f = open_record(v, token_fields, "struct Token");
    SONVERA_TRY(f);
    Token t;
    SONVERA_TRY(optional_field(*f, "id", t.id, as_i32));
    // as_f32_or_nan and not as_f32, because null is the written form of a token without a
    // probability.
    SONVERA_TRY(optional_field(*f, "p", t.p, as_f32_or_nan));
    SONVERA_TRY(optional_field(*f, "t0_ms", t.t0_ms, as_i64));
    SONVERA_TRY(optional_field(*f, "t1_ms", t.t1_ms, as_i64));
    SONVERA_TRY(optional_field(*f, "seg_index", t.seg_index, as_i32));
    SONVERA_TRY(optional_field(*f, "word_index", t.word_index, as_i32));
    SONVERA_TRY(optional_field(*f, "text", t.text, as_string));
    return t;
}

// The writer puts a timing that was not finite as null; reading it back as NaN keeps a whole transcript
// from being lost over one odd timing.
Decoded<Timings> read_timings(const Value & v) {
    auto f = open_record(v, timings_fields, "struct Timings");
    SONVERA_TRY(f);
    Timings t;
    // A missing key and a null differ here: {"load_ms":null} gives NaN for load_ms, while the
    // three missing timings stay at 0.
    SONVERA_TRY(optional_field(*f, "load_ms", t.load_ms, as_f32_or_nan));
    SONVERA_TRY(optional_field(*f, "mel_ms", t.mel_ms, as_f32_or_nan));
    SONVERA_TRY(optional_field(*f, "encode_ms", t.encode_ms, as_f32_or_nan));
    SONVERA_TRY(optional_field(*f, "decode_ms", t.decode_ms, as_f32_or_nan));
    return t;
}

} // namespace

// A plain index into the table without a range check, so v has to be a declared enumerator. The
// view points at a string literal and stays valid for the whole run. The overloads below work the
// same way on their own tables.
std::string_view name_of(RunTask v) {
    return run_task_names[static_cast<std::size_t>(v)];
}
std::string_view name_of(TimestampKind v) {
    return timestamp_kind_names[static_cast<std::size_t>(v)];
}
std::string_view name_of(OutputCut v) {
    return output_cut_names[static_cast<std::size_t>(v)];
}
std::string_view name_of(TriState v) {
    return tri_state_names[static_cast<std::size_t>(v)];
}
std::string_view name_of(CommitPolicy v) {
    return commit_policy_names[static_cast<std::size_t>(v)];
}
std::string_view name_of(BackendKind v) {
    return backend_kind_names[static_cast<std::size_t>(v)];
}
std::string_view name_of(DeviceKind v) {
    return device_kind_names[static_cast<std::size_t>(v)];
}

// Three shapes for one type: "Auto" as a bare string, Key as an object holding a string, and Index
// as an object holding an integer, such as {"Index":2}. Auto is what remains after the two tests,
// so it has no test of its own.
json::Value to_json(const DeviceSelector & v) {
    if (const auto * key = std::get_if<DeviceSelector::Key>(&v.choice))
        return record_tagged("Key", Value::string(key->key));
    if (const auto * index = std::get_if<DeviceSelector::Index>(&v.choice))
        return record_tagged("Index", Value::integer(index->index));
    return text("Auto");
}

// Adds thirteen keys in a fixed order, the ones listed in run_options_fields. Enumerations go out
// as names, so the JSON does not show their numeric values.
json::Value to_json(const RunOptions & v) {
    Object o;
    o.add("task", text(name_of(v.task)));
    o.add("timestamps", text(name_of(v.timestamps)));
    o.add("pnc", text(name_of(v.pnc)));
    o.add("itn", text(name_of(v.itn)));
    o.add("diarize", text(name_of(v.diarize)));
    o.add("language", optional_value(v.language));
    o.add("target_language", optional_value(v.target_language));
    o.add("keep_special_tags", Value::boolean(v.keep_special_tags));
    o.add("spec_k_drafts", Value::integer(v.spec_k_drafts));
    // The tag is fixed, because FamilyRunOptions has one member and no variant to ask. No family
    // is null, while a family with nothing set is a Whisper object full of nulls and reads back as
    // a set family.
    o.add("family", v.family ? record_tagged("Whisper", whisper_json(v.family->whisper)) : Value::null());
    o.add("vocabulary", strings(v.vocabulary));
    o.add("prompt", optional_value(v.prompt));
    o.add("prefix", optional_value(v.prefix));
    return Value::object(std::move(o));
}

json::Value to_json(const StreamOptions & v) {
    Object o;
    o.add("commit_policy", text(name_of(v.commit_policy)));
    o.add("stable_prefix_agreement_n", Value::integer(v.stable_prefix_agreement_n));
    o.add("family", v.family ? stream_family_json(*v.family) : Value::null());
    return Value::object(std::move(o));
}

// Lists are written in order, so element i is element i again after read_transcript.
json::Value to_json(const Transcript & v) {
    Object o;
    o.add("text", Value::string(v.text));
    o.add("raw_text", Value::string(v.raw_text));
    o.add("language", optional_value(v.language));
    o.add("timestamp_kind", text(name_of(v.timestamp_kind)));
    o.add("segments", list(v.segments, &segment_json));
    o.add("speaker_segments", list(v.speaker_segments, &speaker_segment_json));
    o.add("words", list(v.words, &word_json));
    o.add("tokens", list(v.tokens, &token_json));
    o.add("timings", timings_json(v.timings));
    // cut travels with the text, so the receiver can tell a transcript that a guard stopped from
    // one that ran to its end.
    o.add("cut", text(name_of(v.cut)));
    return Value::object(std::move(o));
}

json::Value to_json(const StreamUpdate & v) {
    Object o;
    o.add("result_changed", Value::boolean(v.result_changed));
    o.add("is_final", Value::boolean(v.is_final));
    o.add("revision", Value::integer(v.revision));
    o.add("input_received_ms", Value::integer(v.input_received_ms));
    o.add("audio_committed_ms", Value::integer(v.audio_committed_ms));
    o.add("buffered_ms", Value::integer(v.buffered_ms));
    o.add("committed_changed", Value::boolean(v.committed_changed));
    o.add("tentative_changed", Value::boolean(v.tentative_changed));
    return Value::object(std::move(o));
}

json::Value to_json(const StreamText & v) {
    Object o;
    o.add("full", Value::string(v.full));
    o.add("committed", Value::string(v.committed));
    o.add("tentative", Value::string(v.tentative));
    return Value::object(std::move(o));
}

json::Value to_json(const DeviceInfo & v) {
    Object o;
    o.add("name", Value::string(v.name));
    o.add("description", Value::string(v.description));
    o.add("kind", Value::string(v.kind));
    o.add("device_type", text(name_of(v.device_type)));
    o.add("device_id", optional_value(v.device_id));
    o.add("memory_total", Value::integer(v.memory_total));
    // An optional uint64, which the integer branch of optional_value handles; null says that no
    // index is set.
    o.add("index", optional_value(v.index));
    o.add("key", Value::string(v.key));
    return Value::object(std::move(o));
}

// Used for the nested object in LoadedInfo. read_capabilities requires each key added here, so a
// dropped add makes decoding fail.
json::Value to_json(const Capabilities & v) {
    Object o;
    o.add("native_sample_rate", Value::integer(v.native_sample_rate));
    o.add("languages", strings(v.languages));
    o.add("translate_target_languages", strings(v.translate_target_languages));
    o.add("max_timestamp_kind", text(name_of(v.max_timestamp_kind)));
    o.add("supports_language_detect", Value::boolean(v.supports_language_detect));
    o.add("supports_translate", Value::boolean(v.supports_translate));
    o.add("supports_streaming", Value::boolean(v.supports_streaming));
    o.add("supports_spec_decode", Value::boolean(v.supports_spec_decode));
    o.add("max_audio_ms", Value::integer(v.max_audio_ms));
    return Value::object(std::move(o));
}

json::Value to_json(const LoadedInfo & v) {
    Object o;
    o.add("arch", Value::string(v.arch));
    o.add("variant", Value::string(v.variant));
    o.add("backend", Value::string(v.backend));
    o.add("device", Value::string(v.device));
    o.add("on_gpu", Value::boolean(v.on_gpu));
    o.add("capabilities", to_json(v.capabilities));
    o.add("supports_initial_prompt", Value::boolean(v.supports_initial_prompt));
    o.add("supports_long_form", Value::boolean(v.supports_long_form));
    o.add("supports_vocabulary", Value::boolean(v.supports_vocabulary));
    return Value::object(std::move(o));
}

Decoded<BackendKind> read_backend_kind(const json::Value & v) {
    return read_enum<BackendKind>(v, backend_kind_names);
}

// Reverse of to_json for DeviceSelector. The checks run from name to payload: unknown names fail
// first, then Auto is settled, then a payload is demanded for Key and Index.
Decoded<DeviceSelector> read_device_selector(const json::Value & v) {
    auto tag = json::read_variant_tag(v, "enum DeviceSelector");
    SONVERA_TRY(tag);
    const auto found = std::find(device_selector_names.begin(), device_selector_names.end(), tag->name);
    if (found == device_selector_names.end())
        return std::unexpected(json::unknown_variant(tag->name, device_selector_names, tag->position));
    // Auto takes no payload: the string form and {"Auto":null} pass, {"Auto":1} is an error.
    if (found == device_selector_names.begin()) {
        if (tag->payload != nullptr && !tag->payload->is_null())
            return std::unexpected(json::invalid_type(*tag->payload, "unit"));
        // The empty braces give Auto, the first alternative of choice.
        return DeviceSelector{};
    }
    if (tag->payload == nullptr)
        return std::unexpected(json::invalid_type("unit variant", "newtype variant", tag->position));
    // Only Key and Index are left at this point, so what fails this test is Index.
    if (*found == "Key") {
        auto key = json::read_string(*tag->payload);
        SONVERA_TRY(key);
        return DeviceSelector{DeviceSelector::Key{std::move(*key)}};
    }
    auto index = json::read_u64(*tag->payload);
    SONVERA_TRY(index);
    return DeviceSelector{DeviceSelector::Index{*index}};
}

constexpr std::array<std::string_view, 13> run_options_fields = {"task",
                                                                 "timestamps",
                                                                 "pnc",
                                                                 "itn",
                                                                 "diarize",
                                                                 "language",
                                                                 "target_language",
                                                                 "keep_special_tags",
                                                                 "spec_k_drafts",
                                                                 "family",
                                                                 "vocabulary",
                                                                 "prompt",
                                                                 "prefix"};

// Every field is optional, so {} gives default RunOptions. For
// {"task":"Translate","target_language":"de"} task becomes enumerator 1 through its table,
// target_language is set, and timestamps stays Auto.
Decoded<RunOptions> read_run_options(const json::Value & v) {
    auto f = open_record(v, run_options_fields, "struct RunOptions");
    SONVERA_TRY(f);
    RunOptions o;
    SONVERA_TRY(optional_field(*f, "task", o.task, enum_reader<RunTask>(run_task_names)));
    SONVERA_TRY(
        optional_field(*f, "timestamps", o.timestamps, enum_reader<TimestampKind>(timestamp_kind_names)));
    // The three TriState fields share one table. Default, Off and On are distinct answers, so a
    // missing key, which keeps Default, is not the same as Off.
    SONVERA_TRY(optional_field(*f, "pnc", o.pnc, enum_reader<TriState>(tri_state_names)));
    SONVERA_TRY(optional_field(*f, "itn", o.itn, enum_reader<TriState>(tri_state_names)));
    SONVERA_TRY(optional_field(*f, "diarize", o.diarize, enum_reader<TriState>(tri_state_names)));
    SONVERA_TRY(optional_field(*f, "language", o.language, nullable(as_string)));
    SONVERA_TRY(optional_field(*f, "target_language", o.target_language, nullable(as_string)));
    SONVERA_TRY(optional_field(*f, "keep_special_tags", o.keep_special_tags, as_bool));
    // A missing key keeps the -1 from the struct, not 0.
    SONVERA_TRY(optional_field(*f, "spec_k_drafts", o.spec_k_drafts, as_i32));
    SONVERA_TRY(optional_field(*f, "family", o.family, nullable(read_family_run)));
    // Not nullable: a missing key leaves the list empty, and an empty list is sent as [].
    SONVERA_TRY(optional_field(*f, "vocabulary", o.vocabulary, as_strings));
    SONVERA_TRY(optional_field(*f, "prompt", o.prompt, nullable(as_string)));
    SONVERA_TRY(optional_field(*f, "prefix", o.prefix, nullable(as_string)));
    return o;
}

constexpr std::array<std::string_view, 3> stream_options_fields = {"commit_policy",
                                                                   "stable_prefix_agreement_n", "family"};

// {"stable_prefix_agreement_n":2} gives 2, CommitPolicy::Auto and no family. The count is read
// whatever the policy is; the two are not compared here.
Decoded<StreamOptions> read_stream_options(const json::Value & v) {
    auto f = open_record(v, stream_options_fields, "struct StreamOptions");
    SONVERA_TRY(f);
    StreamOptions o;
    SONVERA_TRY(
        optional_field(*f, "commit_policy", o.commit_policy, enum_reader<CommitPolicy>(commit_policy_names)));
    SONVERA_TRY(optional_field(*f, "stable_prefix_agreement_n", o.stable_prefix_agreement_n, as_u32));
    SONVERA_TRY(optional_field(*f, "family", o.family, nullable(read_stream_family)));
    return o;
}

// Holds the ten top-level names only; segments, words, tokens and timings check their own objects
// with their own lists.
constexpr std::array<std::string_view, 10> transcript_fields = {
    "text",   "raw_text", "language", "timestamp_kind", "segments", "speaker_segments", "words",
    "tokens", "timings",  "cut"};

// Missing parts become empty or default, so {"text":"hi"} is a complete transcript with no
// segments and cut None. One bad element in a list still fails the whole read, as list_of returns
// its error.
Decoded<Transcript> read_transcript(const json::Value & v) {
    auto f = open_record(v, transcript_fields, "struct Transcript");
    SONVERA_TRY(f);
    Transcript t;
    SONVERA_TRY(optional_field(*f, "text", t.text, as_string));
    SONVERA_TRY(optional_field(*f, "raw_text", t.raw_text, as_string));
    SONVERA_TRY(optional_field(*f, "language", t.language, nullable(as_string)));
    SONVERA_TRY(optional_field(*f, "timestamp_kind", t.timestamp_kind,
                               enum_reader<TimestampKind>(timestamp_kind_names)));
    SONVERA_TRY(optional_field(*f, "segments", t.segments, list_of(read_segment)));
    SONVERA_TRY(optional_field(*f, "speaker_segments", t.speaker_segments, list_of(read_speaker_segment)));
    SONVERA_TRY(optional_field(*f, "words", t.words, list_of(read_word)));
    SONVERA_TRY(optional_field(*f, "tokens", t.tokens, list_of(read_token)));
    SONVERA_TRY(optional_field(*f, "timings", t.timings, read_timings));
    SONVERA_TRY(optional_field(*f, "cut", t.cut, enum_reader<OutputCut>(output_cut_names)));
    return t;
}

constexpr std::array<std::string_view, 8> stream_update_fields = {
    "result_changed",     "is_final",    "revision",          "input_received_ms",
    "audio_committed_ms", "buffered_ms", "committed_changed", "tentative_changed"};

// A missing flag reads as false and a missing number as 0, so an empty object means an update in
// which nothing changed.
Decoded<StreamUpdate> read_stream_update(const json::Value & v) {
    auto f = open_record(v, stream_update_fields, "struct StreamUpdate");
    SONVERA_TRY(f);
    StreamUpdate u;
    SONVERA_TRY(optional_field(*f, "result_changed", u.result_changed, as_bool));
    SONVERA_TRY(optional_field(*f, "is_final", u.is_final, as_bool));
    SONVERA_TRY(optional_field(*f, "revision", u.revision, as_i32));
    SONVERA_TRY(optional_field(*f, "input_received_ms", u.input_received_ms, as_i64));
    SONVERA_TRY(optional_field(*f, "audio_committed_ms", u.audio_committed_ms, as_i64));
    SONVERA_TRY(optional_field(*f, "buffered_ms", u.buffered_ms, as_i64));
    SONVERA_TRY(optional_field(*f, "committed_changed", u.committed_changed, as_bool));
    SONVERA_TRY(optional_field(*f, "tentative_changed", u.tentative_changed, as_bool));
    return u;
}

constexpr std::array<std::string_view, 3> stream_text_fields = {"full", "committed", "tentative"};

// Missing strings stay empty. A Finalized response requires the text object to be there, but {} is
// enough to satisfy it.
Decoded<StreamText> read_stream_text(const json::Value & v) {
    auto f = open_record(v, stream_text_fields, "struct StreamText");
    SONVERA_TRY(f);
    StreamText t;
    SONVERA_TRY(optional_field(*f, "full", t.full, as_string));
    SONVERA_TRY(optional_field(*f, "committed", t.committed, as_string));
    SONVERA_TRY(optional_field(*f, "tentative", t.tentative, as_string));
    return t;
}

constexpr std::array<std::string_view, 8> device_info_fields = {
    "name", "description", "kind", "device_type", "device_id", "memory_total", "index", "key"};

// Stricter than the option readers: a missing name, description, kind, device_type, memory_total
// or key is an error reported at the object's position. The partly filled d is then dropped, so no
// incomplete record gets out.
Decoded<DeviceInfo> read_device_info(const json::Value & v) {
    auto f = open_record(v, device_info_fields, "struct DeviceInfo");
    SONVERA_TRY(f);
    DeviceInfo d;
    SONVERA_TRY(required_field(*f, "name", d.name, as_string));
    SONVERA_TRY(required_field(*f, "description", d.description, as_string));
    SONVERA_TRY(required_field(*f, "kind", d.kind, as_string));
    SONVERA_TRY(required_field(*f, "device_type", d.device_type, enum_reader<DeviceKind>(device_kind_names)));
    SONVERA_TRY(optional_field(*f, "device_id", d.device_id, nullable(as_string)));
    SONVERA_TRY(required_field(*f, "memory_total", d.memory_total, as_u64));
    SONVERA_TRY(optional_field(*f, "index", d.index, nullable(as_u64)));
    SONVERA_TRY(required_field(*f, "key", d.key, as_string));
    return d;
}

constexpr std::array<std::string_view, 9> capabilities_fields = {"native_sample_rate",
                                                                 "languages",
                                                                 "translate_target_languages",
                                                                 "max_timestamp_kind",
                                                                 "supports_language_detect",
                                                                 "supports_translate",
                                                                 "supports_streaming",
                                                                 "supports_spec_decode",
                                                                 "max_audio_ms"};

// No defaults come through here: all nine fields have to be present, though languages may be [].
// On success each initial value of Capabilities has been overwritten.
Decoded<Capabilities> read_capabilities(const json::Value & v) {
    auto f = open_record(v, capabilities_fields, "struct Capabilities");
    SONVERA_TRY(f);
    Capabilities c;
    SONVERA_TRY(required_field(*f, "native_sample_rate", c.native_sample_rate, as_i32));
    SONVERA_TRY(required_field(*f, "languages", c.languages, as_strings));
    SONVERA_TRY(required_field(*f, "translate_target_languages", c.translate_target_languages, as_strings));
    SONVERA_TRY(required_field(*f, "max_timestamp_kind", c.max_timestamp_kind,
                               enum_reader<TimestampKind>(timestamp_kind_names)));
    SONVERA_TRY(required_field(*f, "supports_language_detect", c.supports_language_detect, as_bool));
    SONVERA_TRY(required_field(*f, "supports_translate", c.supports_translate, as_bool));
    SONVERA_TRY(required_field(*f, "supports_streaming", c.supports_streaming, as_bool));
    SONVERA_TRY(required_field(*f, "supports_spec_decode", c.supports_spec_decode, as_bool));
    SONVERA_TRY(required_field(*f, "max_audio_ms", c.max_audio_ms, as_i64));
    return c;
}

// The last three names are flags of LoadedInfo itself, not of the nested capabilities object,
// which has a list of its own.
constexpr std::array<std::string_view, 9> loaded_info_fields = {"arch",
                                                                "variant",
                                                                "backend",
                                                                "device",
                                                                "on_gpu",
                                                                "capabilities",
                                                                "supports_initial_prompt",
                                                                "supports_long_form",
                                                                "supports_vocabulary"};

// All nine fields are required. The checks follow the order of the lines, so if both arch and
// device are missing, the error names arch.
Decoded<LoadedInfo> read_loaded_info(const json::Value & v) {
    auto f = open_record(v, loaded_info_fields, "struct LoadedInfo");
    SONVERA_TRY(f);
    LoadedInfo l;
    SONVERA_TRY(required_field(*f, "arch", l.arch, as_string));
    SONVERA_TRY(required_field(*f, "variant", l.variant, as_string));
    SONVERA_TRY(required_field(*f, "backend", l.backend, as_string));
    SONVERA_TRY(required_field(*f, "device", l.device, as_string));
    SONVERA_TRY(required_field(*f, "on_gpu", l.on_gpu, as_bool));
    SONVERA_TRY(required_field(*f, "capabilities", l.capabilities, read_capabilities));
    SONVERA_TRY(required_field(*f, "supports_initial_prompt", l.supports_initial_prompt, as_bool));
    SONVERA_TRY(required_field(*f, "supports_long_form", l.supports_long_form, as_bool));
    SONVERA_TRY(required_field(*f, "supports_vocabulary", l.supports_vocabulary, as_bool));
    return l;
}

} // namespace sonvera::worker_protocol
