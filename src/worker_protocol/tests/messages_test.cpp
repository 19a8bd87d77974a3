// The JSON sections: what is written, what is accepted and what is refused.
#include "worker_protocol/messages_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonvera::worker_protocol {
namespace {

// Decodes a request that the test expects to be accepted. A refusal is recorded as a non-fatal
// failure and a default Request comes back, so a std::get for another alternative then throws
// instead of reading a wrong value.
Request request_of(std::string_view json) {
    auto decoded = decode_request_json(json);
    // The streamed message is evaluated only when the expectation fails, which is the only case in
    // which error() may be read.
    EXPECT_TRUE(decoded) << json << ": " << decoded.error().to_string();
    return decoded ? *decoded : Request{};
}

// The response counterpart of request_of, with the same fallback to a default value after a
// recorded failure.
Response response_of(std::string_view json) {
    auto decoded = decode_response_json(json);
    EXPECT_TRUE(decoded) << json << ": " << decoded.error().to_string();
    return decoded ? *decoded : Response{};
}

TEST(RequestJson, RefusesMalformedRequests) {
    // The integer cases sit just outside a range or type: 2147483648 is one more than a signed
    // 32-bit integer holds, -1 is below zero, and 1.0 is refused although its value is whole.
    // Names are case-sensitive, so "auto" is not "Auto". A null vocabulary is refused because that
    // member is a list, not an optional. An empty Parakeet object is refused, while
    // ParakeetBuffered may leave members out.
    const char * refused[] = {
        "\"Hello\"",                                                 // struct variant as a bare string
        "{\"Hello\":{\"list_devices\":true,\"list_devices\":true}}", // repeated member
        "{\"Hello\":{}}",                                            // required member missing
        "{\"Hello\":{\"list_devices\":true},\"Feed\":null}",         // two variants
        "{\"Feed\":1}",                                              // unit variant holding a value
        "{\"Bye\":null}",                                            // unknown variant
        "\"Key\"",
        "{\"Load\":{\"path\":\"m\",\"backend\":\"Auto\",\"device\":\"Index\"}}",
        "{\"Load\":{\"path\":\"m\",\"backend\":\"Auto\",\"device\":{\"Index\":-1}}}",
        "{\"Load\":{\"path\":\"m\",\"backend\":\"auto\",\"device\":\"Auto\"}}",
        "{\"Run\":{\"options\":{\"spec_k_drafts\":2147483648}}}",
        "{\"Run\":{\"options\":{\"spec_k_drafts\":1.0}}}",
        "{\"Run\":{\"options\":{\"vocabulary\":null}}}",
        "{\"Run\":{\"options\":{\"family\":\"Whisper\"}}}",
        "{\"Run\":{\"options\":{\"family\":{\"Whisper\":{\"seed\":-1}}}}}",
        "{\"StreamBegin\":{\"run\":{},\"stream\":{\"stable_prefix_agreement_n\":-1}}}",
        "{\"StreamBegin\":{\"run\":{},\"stream\":{\"family\":{\"Parakeet\":{}}}}}",
        "[\"Feed\"]",
    };
    // EXPECT instead of ASSERT lets the loop go on, so one run reports every text that was wrongly
    // accepted.
    for (const char * json : refused)
        EXPECT_FALSE(decode_request_json(json)) << json;
}

TEST(RequestJson, AcceptsEveryMemberOrderUnknownMembersAndUnitObjects) {
    // A unit variant has two accepted spellings, an object holding null and a bare string; any
    // other held value, such as the 1 in the refused list, is an error.
    EXPECT_TRUE(std::holds_alternative<request::Feed>(request_of("{\"Feed\":null}")));
    EXPECT_TRUE(std::holds_alternative<request::StreamReset>(request_of("\"StreamReset\"")));
    // The unknown member holds a nested object and an array, so the decoder has to skip a whole
    // value and still find list_devices after it.
    auto hello = request_of("{\"Hello\":{\"later\":{\"x\":[1,2]},\"list_devices\":true}}");
    EXPECT_TRUE(std::get<request::Hello>(hello).list_devices);
    // The members come in the reverse of the order in which they are written, and the nested enum
    // Cpu uses the object form of a unit variant.
    auto load = std::get<request::Load>(request_of(
        "{\"Load\":{\"device\":{\"Key\":\"k\"},\"backend\":{\"Cpu\":null},\"path\":\"/m.gguf\"}}"));
    EXPECT_EQ(load.path, "/m.gguf");
    EXPECT_EQ(load.backend, BackendKind::Cpu);
    EXPECT_EQ(load.device, DeviceSelector{DeviceSelector::Key{"k"}});
    // The index is 2^64 - 1, the largest unsigned 64-bit value. A detour through a signed integer
    // or a double would change it.
    auto index = std::get<request::Load>(request_of(
        "{\"Load\":{\"path\":\"m\",\"backend\":\"Rocm\",\"device\":{\"Index\":18446744073709551615}}}"));
    EXPECT_EQ(index.device, DeviceSelector{DeviceSelector::Index{18446744073709551615ull}});
}

TEST(RequestJson, MissingOptionsTakeTheirDefaults) {
    auto begin = std::get<request::StreamBegin>(request_of("{\"StreamBegin\":{\"run\":{},\"stream\":{}}}"));
    EXPECT_EQ(begin.run, RunOptions{});
    // These two defaults are pinned by value as well, because a comparison with RunOptions{} would
    // still pass if a default in the struct changed.
    EXPECT_EQ(begin.run.spec_k_drafts, -1);
    EXPECT_EQ(begin.run.timestamps, TimestampKind::Auto);
    EXPECT_EQ(begin.stream, StreamOptions{});

    // -2147483648 is the lowest signed 32-bit value and must be accepted. Together with the
    // refused 2147483648 it pins the range check at both ends.
    auto buffered = std::get<request::StreamBegin>(
        request_of("{\"StreamBegin\":{\"run\":{\"spec_k_drafts\":-2147483648},"
                   "\"stream\":{\"family\":{\"ParakeetBuffered\":{\"chunk_ms\":560}}}}}"));
    EXPECT_EQ(buffered.run.spec_k_drafts, std::numeric_limits<std::int32_t>::min());
    // ASSERT stops the test here, since the next line dereferences the optional.
    ASSERT_TRUE(buffered.stream.family);
    const auto & triple = std::get<ParakeetBufferedStreamOptions>(*buffered.stream.family);
    // Only chunk_ms was sent. The other two must stay empty rather than become 0, so that "not
    // given" can be told from a real zero.
    EXPECT_FALSE(triple.left_ms);
    EXPECT_EQ(triple.chunk_ms, 560);
    EXPECT_FALSE(triple.right_ms);

    // A float member accepts the integer 1, whereas an integer member refuses 1.0. The seed
    // 4294967295 is 2^32 - 1, the top of the unsigned 32-bit range.
    auto whisper = std::get<request::Run>(request_of(
        "{\"Run\":{\"options\":{\"family\":{\"Whisper\":{\"temperature\":1,\"seed\":4294967295}}}}}"));
    ASSERT_TRUE(whisper.options.family);
    EXPECT_EQ(whisper.options.family->whisper.temperature, 1.0f);
    EXPECT_EQ(whisper.options.family->whisper.seed, 4294967295u);
    EXPECT_FALSE(whisper.options.family->whisper.temperature_inc);
}

TEST(RequestJson, WritesEveryMemberInDeclarationOrder) {
    RunOptions options;
    options.language = "de";
    options.vocabulary = {"Sonvera"};
    options.family = FamilyRunOptions{};
    // JSON has no NaN, so this must come out as null, the same text as a member that was never
    // set.
    options.family->whisper.temperature = std::numeric_limits<float>::quiet_NaN();
    // 0.6f has to be written as 0.6, the short decimal that reads back as the same float. Widened
    // to a double first, it would print as 0.6000000238418579.
    options.family->whisper.no_speech_thold = 0.6f;
    auto json = encode_request_json(request::Run{options});
    ASSERT_TRUE(json);
    // The whole text is compared, so the order of members counts and unset optionals must appear
    // as null instead of being left out. A new, renamed or moved member in RunOptions means a
    // change to this string.
    EXPECT_EQ(*json,
              "{\"Run\":{\"options\":{\"task\":\"Transcribe\",\"timestamps\":\"Auto\",\"pnc\":\"Default\","
              "\"itn\":\"Default\",\"diarize\":\"Default\",\"language\":\"de\",\"target_language\":null,"
              "\"keep_special_tags\":false,\"spec_k_drafts\":-1,\"family\":{\"Whisper\":{"
              "\"initial_prompt\":null,\"condition_on_prev_tokens\":null,\"temperature\":null,"
              "\"temperature_inc\":null,\"compression_ratio_thold\":null,\"logprob_thold\":null,"
              "\"no_speech_thold\":0.6,\"max_prev_context_tokens\":null,\"seed\":null,"
              "\"max_initial_timestamp\":null}},\"vocabulary\":[\"Sonvera\"],\"prompt\":null,"
              "\"prefix\":null}}}");

    StreamOptions stream;
    stream.commit_policy = CommitPolicy::StablePrefix;
    stream.family = VoxtralRealtimeStreamOptions{6, std::nullopt};
    json = encode_request_json(request::StreamBegin{RunOptions{}, stream});
    ASSERT_TRUE(json);
    // Only the stream part is searched for, as the run part is already pinned above. The 0 for
    // stable_prefix_agreement_n is the untouched default.
    EXPECT_NE(
        json->find(
            "\"stream\":{\"commit_policy\":\"StablePrefix\",\"stable_prefix_agreement_n\":0,"
            "\"family\":{\"VoxtralRealtime\":{\"num_delay_tokens\":6,\"min_decode_interval_ms\":null}}}"),
        std::string::npos)
        << *json;
    EXPECT_EQ(*encode_request_json(request::Finalize{true}), "{\"Finalize\":{\"want_language\":true}}");
    // The path contains a quote, which must be escaped in the text; the device index is written as
    // an object around the number.
    EXPECT_EQ(*encode_request_json(request::Load{"a\"b", BackendKind::CpuAccel, {DeviceSelector::Index{2}}}),
              "{\"Load\":{\"path\":\"a\\\"b\",\"backend\":\"CpuAccel\",\"device\":{\"Index\":2}}}");
}

// Each request is encoded, decoded and encoded again, and the two texts must match. A member that
// the encoder drops would go unnoticed here, which is why the test above compares against literal
// texts.
TEST(RequestJson, EveryRequestReadsBackAsWritten) {
    StreamOptions stream{CommitPolicy::OnFinalize, 4, ParakeetStreamOptions{13}};
    RunOptions run;
    run.task = RunTask::Translate;
    run.target_language = "fr";
    run.prompt = "p";
    // A request kind added later is covered only once it has an entry here. The device key is
    // itself a piece of JSON text, to show that it travels as a plain string with its quotes
    // escaped.
    const Request requests[] = {
        request::Hello{false}, request::Load{"m", BackendKind::Vulkan, {DeviceSelector::Key{"[\"a\"]"}}},
        request::Run{run},     request::StreamBegin{run, stream},
        request::Feed{},       request::Finalize{false},
        request::StreamReset{}};
    for (const Request & r : requests) {
        auto json = encode_request_json(r);
        ASSERT_TRUE(json);
        auto back = decode_request_json(*json);
        ASSERT_TRUE(back) << *json;
        EXPECT_EQ(*encode_request_json(*back), *json);
    }
}

TEST(ResponseJson, RefusesMalformedResponses) {
    // Several cases mark a difference from a near neighbour that is accepted. Finalized needs a
    // text object, while Fed takes a null text. Ok may hold null but not an empty object. The
    // device entry lacks only memory_total, which the accepted device in the next test has. The
    // repeated id sits inside a token, so duplicates are refused in nested objects too.
    const char * refused[] = {
        "\"Loaded\"",
        "{\"Ok\":{}}",
        "{\"Finalized\":{\"update\":{},\"text\":null}}",
        "{\"Finalized\":{\"update\":{}}}",
        "{\"Fed\":{}}",
        "{\"Transcript\":{\"timings\":{\"load_ms\":\"1\"}}}",
        "{\"Transcript\":{\"timestamp_kind\":\"Sentence\"}}",
        "{\"Transcript\":{\"tokens\":[{\"id\":1,\"id\":1}]}}",
        "{\"Transcript\":{\"segments\":[{\"t0_ms\":1.5}]}}",
        "{\"Hello\":{\"devices\":[{\"name\":\"n\",\"description\":\"\",\"kind\":\"CPU\",\"device_type\":"
        "\"Cpu\","
        "\"key\":\"k\"}]}}",
        "{\"Error\":null}",
    };
    for (const char * json : refused)
        EXPECT_FALSE(decode_response_json(json)) << json;

    auto unknown = decode_response_json("{\"Bye\":null}");
    ASSERT_FALSE(unknown);
    // The column counts from 1, so column 2 is the opening quote of the name, just after the
    // brace. The message lists the known variants in order, so adding one changes this text.
    EXPECT_EQ(unknown.error().to_string(),
              "unknown variant `Bye`, expected one of `Hello`, `Loaded`, `Transcript`, "
              "`Fed`, `Finalized`, `Ok`, `Error` at line 1 column 2");
}

TEST(ResponseJson, MissingMembersReadAsTheirDefaults) {
    EXPECT_TRUE(std::holds_alternative<response::Ok>(response_of("{\"Ok\":null}")));
    // A missing devices member reads as no list at all, which is not the same as an empty list.
    EXPECT_FALSE(std::get<response::Hello>(response_of("{\"Hello\":{}}")).devices);
    auto fed = std::get<response::Fed>(response_of("{\"Fed\":{\"update\":{\"revision\":3},\"text\":null}}"));
    EXPECT_EQ(fed.update.revision, 3);
    EXPECT_FALSE(fed.text);
    auto finalized =
        std::get<response::Finalized>(response_of("{\"Finalized\":{\"update\":{},\"text\":{}}}"));
    EXPECT_FALSE(finalized.language);

    // The first token has a null p and the second has none; both must read as NaN. The unknown
    // member novel is skipped.
    auto t =
        std::get<response::Transcript>(
            response_of("{\"Transcript\":{\"tokens\":[{\"id\":5,\"p\":null},{\"id\":6}],\"novel\":[1]}}"))
            .transcript;
    EXPECT_EQ(t.timestamp_kind, TimestampKind::Auto);
    EXPECT_FALSE(t.language);
    // The size is asserted before the elements are indexed.
    ASSERT_EQ(t.tokens.size(), 2u);
    // NaN is unequal to itself, so EXPECT_EQ could not check this.
    EXPECT_TRUE(std::isnan(t.tokens[0].p));
    EXPECT_TRUE(std::isnan(t.tokens[1].p));
    // Missing timings read as zero, unlike a missing token p, which reads as NaN.
    EXPECT_EQ(t.timings.load_ms, 0.0f);

    auto device = std::get<response::Hello>(
        response_of("{\"Hello\":{\"devices\":[{\"name\":\"n\",\"description\":\"d\",\"kind\":\"CPU\","
                    "\"device_type\":{\"Accel\":null},\"memory_total\":1,\"key\":\"k\"}]}}"));
    // value_or turns a missing list into an empty one, so a decoding failure ends at the size
    // assertion instead of at a bad access.
    const std::vector<DeviceInfo> devices = device.devices.value_or(std::vector<DeviceInfo>{});
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].device_type, DeviceKind::Accel);
    EXPECT_FALSE(devices[0].index);
    EXPECT_FALSE(devices[0].device_id);
}

TEST(ResponseJson, LoadedInfoNeedsEveryMember) {
    LoadedInfo info;
    info.arch = "parakeet";
    info.capabilities.languages = {"en"};
    auto json = encode_response_json(response::Loaded{info});
    ASSERT_TRUE(json);
    EXPECT_EQ(std::get<response::Loaded>(response_of(*json)).info, info);

    // The 13 characters cut out are the name with its quotes (9), the colon, the empty string (2)
    // and the trailing comma, so the rest stays valid JSON and only the missing member can be the
    // cause of the refusal. If the text is not found, replace throws, so a change in the writer
    // cannot pass silently.
    std::string without_variant = *json;
    without_variant.replace(without_variant.find("\"variant\":\"\","), 13, "");
    auto missing = decode_response_json(without_variant);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("missing field `variant`"), std::string::npos);

    std::string without_max_audio = *json;
    // Here the leading comma goes with the member, 17 characters in all, which leaves valid JSON
    // even when the member is the last in its object.
    without_max_audio.replace(without_max_audio.find(",\"max_audio_ms\":0"), 17, "");
    missing = decode_response_json(without_max_audio);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("missing field `max_audio_ms`"), std::string::npos);
}

TEST(ResponseJson, NonFiniteFloatsTravelAsNullAndReadBackAsNan) {
    Transcript t;
    t.text = "hello";
    t.tokens.push_back(Token{1, std::numeric_limits<float>::infinity(), 0, 10, 0, 0, "he"});
    t.speaker_segments.push_back(SpeakerSegment{0, 10, 1, std::numeric_limits<float>::quiet_NaN()});
    t.timings.load_ms = 12.5f;
    t.timings.decode_ms = std::numeric_limits<float>::infinity();
    auto json = encode_response_json(response::Transcript{t});
    ASSERT_TRUE(json);
    EXPECT_NE(json->find("\"p\":null"), std::string::npos);
    // Finite floats keep a decimal point, so zero is written as 0.0, and infinity becomes null
    // just as NaN does.
    EXPECT_NE(
        json->find("\"timings\":{\"load_ms\":12.5,\"mel_ms\":0.0,\"encode_ms\":0.0,\"decode_ms\":null}"),
        std::string::npos)
        << *json;
    auto back = std::get<response::Transcript>(response_of(*json)).transcript;
    EXPECT_EQ(back.text, "hello");
    // The trip loses the kind of non-finite value: infinity went in and NaN comes back. Finite
    // values such as 12.5 return exactly.
    EXPECT_TRUE(std::isnan(back.tokens[0].p));
    EXPECT_TRUE(std::isnan(back.speaker_segments[0].p));
    EXPECT_EQ(back.timings.load_ms, 12.5f);
    EXPECT_TRUE(std::isnan(back.timings.decode_ms));
}

TEST(ResponseJson, AGuardsCutTravelsWithTheTranscriptAndIsNoneWhenAbsent) {
    Transcript t;
    t.text = "before the cut";
    t.cut = OutputCut::Repetition;
    auto json = encode_response_json(response::Transcript{t});
    ASSERT_TRUE(json);
    EXPECT_NE(json->find("\"cut\":\"Repetition\""), std::string::npos) << *json;
    EXPECT_EQ(std::get<response::Transcript>(response_of(*json)).transcript.cut, OutputCut::Repetition);

    std::string without = *json;
    // Removes the member with its leading comma, 19 characters, to imitate a sender that does not
    // write it. Absence reads as None.
    without.replace(without.find(",\"cut\":\"Repetition\""), 19, "");
    EXPECT_EQ(std::get<response::Transcript>(response_of(without)).transcript.cut, OutputCut::None);
    std::string unknown = *json;
    // An unknown name is refused instead of falling back to None; only absence has that default.
    unknown.replace(unknown.find("\"Repetition\""), 12, "\"Sideways\"");
    EXPECT_FALSE(decode_response_json(unknown));
}

TEST(ResponseJson, WritesHelloDevicesAsNullOrAList) {
    // null and [] are kept apart: the first is an unset optional, the second a list that was given
    // and is empty.
    EXPECT_EQ(*encode_response_json(response::Hello{}), "{\"Hello\":{\"devices\":null}}");
    EXPECT_EQ(*encode_response_json(response::Hello{std::vector<DeviceInfo>{}}),
              "{\"Hello\":{\"devices\":[]}}");
    // Error holds its message directly as a string, with no object around it.
    EXPECT_EQ(*encode_response_json(response::Error{"bad"}), "{\"Error\":\"bad\"}");
    EXPECT_EQ(
        *encode_response_json(response::Fed{}),
        "{\"Fed\":{\"update\":{\"result_changed\":false,\"is_final\":false,\"revision\":0,"
        "\"input_received_ms\":0,\"audio_committed_ms\":0,\"buffered_ms\":0,\"committed_changed\":false,"
        "\"tentative_changed\":false},\"text\":null}}");
}

// The transcript holds the user's words, so the error text may name the kind of response but
// nothing from its content. Comparing the whole string proves that nothing else was added.
TEST(ResponseJson, UnexpectedResponseTextNamesTheKindOnly) {
    Transcript secret;
    secret.text = "my bank password is swordfish";
    const std::string text = unexpected_response_text(response::Transcript{secret});
    EXPECT_EQ(text, "unexpected transcription worker response: Transcript");
    EXPECT_EQ(unexpected_response_text(response::Ok{}), "unexpected transcription worker response: Ok");
}

} // namespace
} // namespace sonvera::worker_protocol
