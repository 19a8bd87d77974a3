// The binding on a fake speech library: status mapping, texts, versions, logging, models and runs.
#include "fake_murmex.h"
#include "speech_binding/backends.h"
#include "speech_binding/logging.h"
#include "speech_binding/run.h"
#include "speech_binding/version.h"

#include <murmex.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <mutex>

namespace sonvera::murmex_cpp {
namespace {

using worker_protocol::BackendKind;
using worker_protocol::DeviceKind;
using worker_protocol::RunOptions;

// The fake library keeps its script and its call counts in globals, so each test starts by
// resetting both.
class Binding : public ::testing::Test {
protected:
    void SetUp() override { fake_murmex::reset(); }

    // Uses EXPECT because the ASSERT macros return without a value and so do not compile in a
    // function that returns a Model. A failed load is recorded and an empty model handed back.
    Model loaded() {
        auto model = load_model("/models/m.gguf", {});
        EXPECT_TRUE(model);
        return model ? *model : Model{};
    }
};

// Each row runs one status through from_status and compares both the kind and the full message.
TEST(BindingErrors, StatusPicksTheKindAndTheMessageNamesTheOperation) {
    struct Case {
        int status;
        std::string_view operation;
        ErrorKind kind;
        std::string_view displayed;
    };
    // Statuses 42 and 30 differ in where the text comes from: the fake library answers 42 with its
    // own "unknown status" but returns null for 30, and the binding then writes "status 30"
    // itself. Both end as Other, whose message has no prefix for the kind.
    const Case cases[] = {
        {3, "load /m.gguf", ErrorKind::ModelFileNotFound,
         "model file not found: load /m.gguf: file not found (status 3)"},
        {7, "session init", ErrorKind::OutOfMemory, "out of memory: session init: out of memory (status 7)"},
        {1, "", ErrorKind::InvalidArgument, "invalid argument: invalid argument (status 1)"},
        {42, "run", ErrorKind::Other, "run: unknown status (status 42)"},
        {30, "run", ErrorKind::Other, "run: status 30 (status 30)"},
        {20, "capabilities", ErrorKind::UnsupportedRole,
         "unsupported role: capabilities: model does not serve the requested role (status 20)"},
        {13, "run", ErrorKind::Aborted, "operation aborted: run: aborted by callback (status 13)"},
        {21, "run", ErrorKind::InputTooShort, "input too short: run: input audio too short (status 21)"},
    };
    for (const Case & c : cases) {
        const BindingError e = BindingError::from_status(c.status, c.operation);
        EXPECT_EQ(e.kind, c.kind) << c.status;
        EXPECT_EQ(e.to_string(), c.displayed);
        // A status alone never brings a partial transcript; that is added by the run that stopped
        // early.
        EXPECT_FALSE(e.partial);
    }
    // The position counts from zero: in a, NUL, b the NUL stands at 1.
    EXPECT_EQ(BindingError::nul("a\0b", 1).to_string(),
              "string contains an interior NUL byte: nul byte found in provided data at position: 1");
}

TEST(BindingTexts, InvalidUtf8BecomesReplacementCharacters) {
    EXPECT_EQ(from_c_text(nullptr), "");
    // The byte ff cannot occur in UTF-8 at all, so it is replaced on its own.
    EXPECT_EQ(from_c_text("v\xff"), "v\xef\xbf\xbd");
    // c3 opens a two-byte sequence, and the text ends before its second byte.
    EXPECT_EQ(from_c_text("wor\xc3"), "wor\xef\xbf\xbd");
    EXPECT_EQ(from_c_text("\xe2\x82x"), "\xef\xbf\xbdx"); // one replacement for a cut-off sequence
    // These bytes would decode to U+D800. After ed only 80 to 9f may follow, so a0 does not
    // continue the sequence and each of the three bytes gets its own replacement, unlike the
    // cut-off pair above.
    EXPECT_EQ(from_c_text("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"); // surrogates are refused
    EXPECT_EQ(from_c_text("\xf0\x9f\x98\x80 ok"), "\xf0\x9f\x98\x80 ok");
    EXPECT_FALSE(optional_from_c_text(""));
    EXPECT_FALSE(optional_from_c_text(nullptr));
}

// base_version drops the pre-release part and a trailing dot. version_mismatch returns nothing
// when the bases agree and otherwise the message to show.
TEST(BindingVersion, BaseVersionsMustMatch) {
    EXPECT_EQ(base_version("0.4.0-rc1"), "0.4.0");
    EXPECT_EQ(base_version("0.4."), "0.4");
    EXPECT_FALSE(version_mismatch("0.4.0-rc1"));
    EXPECT_EQ(version_mismatch("0.4.1"),
              "loaded murmex library is 0.4.1, but these bindings were generated for 0.4.0 "
              "(base versions must match pre-1.0)");
    // The base is "0.4", which is compared as it stands and not filled up to "0.4.0".
    EXPECT_TRUE(version_mismatch("0.4."));
    EXPECT_TRUE(version_mismatch(""));
}

// Records what reaches the logging facade.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // One entry per message, as level, logger name and text joined by bars.
    std::vector<std::string> lines;

protected:
    // Called by base_sink with its mutex held, so the list needs no lock of its own. Name and
    // payload are views without a closing NUL, hence the explicit sizes.
    void sink_it_(const spdlog::details::log_msg & msg) override {
        lines.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + "|" +
                        std::string(msg.logger_name.data(), msg.logger_name.size()) + "|" +
                        std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
};

// Of the eight native lines sent here, four reach the sink; the others are dropped for their
// level, their null text or the level set on the logger.
TEST(BindingLogging, NativeLinesKeepTheirTextWithoutTrailingLineFeeds) {
    auto sink = std::make_shared<CaptureSink>();
    auto previous = spdlog::default_logger();
    // A logger still registered under this name would keep the sinks it was created with, and its
    // lines would miss the capturing sink.
    spdlog::drop("murmex_cpp");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
    spdlog::set_level(spdlog::level::debug);
    forward_native_log(MURMEX_LOG_INFO, "loaded\n\n", nullptr);
    forward_native_log(MURMEX_LOG_NONE, "dropped", nullptr);
    forward_native_log(6, "dropped", nullptr);
    // Only line feeds are cut from the end, so the carriage return stays in the expected text.
    forward_native_log(MURMEX_LOG_ERROR, "line\r\n", nullptr);
    // A continuation line is logged as info, even straight after an error.
    forward_native_log(MURMEX_LOG_CONT, "more", nullptr);
    forward_native_log(MURMEX_LOG_WARN, nullptr, nullptr);
    // The braces must arrive as plain text; used as a format string, they would ask for an
    // argument that is not there.
    forward_native_log(MURMEX_LOG_DEBUG, "{} not a format", nullptr);
    // With the level raised to info, the debug line that follows must not be captured.
    spdlog::set_level(spdlog::level::info);
    forward_native_log(MURMEX_LOG_DEBUG, "hidden", nullptr);
    EXPECT_EQ(sink->lines,
              (std::vector<std::string>{"info|murmex_cpp|loaded", "error|murmex_cpp|line\r",
                                        "info|murmex_cpp|more", "debug|murmex_cpp|{} not a format"}));
    // The logger made during the test may hold the capturing sink, so it is dropped before the
    // earlier default logger is put back for other tests.
    spdlog::drop("murmex_cpp");
    spdlog::set_default_logger(previous);
}

// A mask goes through the library's extended initialiser and no mask through its default one,
// which the fake counts separately.
TEST_F(Binding, InitBackendsWithAMaskOrTheDefaults) {
    EXPECT_TRUE(init_backends(cpu_backend_mask));
    EXPECT_EQ(fake_murmex::calls().init_ex, 1);
    EXPECT_EQ(fake_murmex::calls().init_mask, 1u);
    EXPECT_TRUE(init_backends(std::nullopt));
    EXPECT_EQ(fake_murmex::calls().init_default, 1);
    // The scripted status reaches the caller as an error that names the operation, here
    // init_backends_with.
    fake_murmex::script().init_status = 8;
    auto failed = init_backends(cpu_backend_mask);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "backend error: init_backends_with: backend error (status 8)");
}

// The fake records the raw values it was given, so this pins the number each backend kind is
// translated to: 4 for CpuAccel and 2 for Metal.
TEST_F(Binding, LoadHandsOverBackendAndDevice) {
    NativeDevice device;
    device.handle = fake_murmex::device_handle(0);
    auto model = load_model("/m.gguf", {BackendKind::CpuAccel, device});
    ASSERT_TRUE(model);
    EXPECT_EQ(fake_murmex::calls().load_backend, 4u);
    EXPECT_EQ(fake_murmex::calls().load_device, fake_murmex::device_handle(0));
    ASSERT_TRUE(load_model("/m.gguf", {BackendKind::Metal, std::nullopt}));
    EXPECT_EQ(fake_murmex::calls().load_backend, 2u);
    // The first load passed a device; the second must pass null and not carry the earlier one
    // over.
    EXPECT_EQ(fake_murmex::calls().load_device, nullptr);

    // The length is given because a string built from the bare literal would end at the NUL. The
    // eight characters hold it at position 2, which the error reports.
    auto nul = load_model(std::string("/m\0.gguf", 8), {});
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().kind, ErrorKind::Nul);
    EXPECT_EQ(nul.error().nul_position, 2u);
    fake_murmex::script().load_status = 3;
    auto missing = load_model("/no/such.gguf", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(),
              "model file not found: load /no/such.gguf: file not found (status 3)");
}

// The library needs every session freed before its model. The fake clears
// session_freed_before_model if a model is freed while it still has sessions.
TEST_F(Binding, SessionsAreFreedBeforeTheirModel) {
    {
        Model model = loaded();
        auto session = session_init(model);
        ASSERT_TRUE(session);
        // The model count staying at 1 shows that the session holds the model alive by itself.
        // Leaving the block frees the session first and then the last share of the model.
        model.reset(); // the session keeps its share
        EXPECT_EQ(fake_murmex::calls().models_alive, 1);
    }
    EXPECT_EQ(fake_murmex::calls().models_alive, 0);
    EXPECT_EQ(fake_murmex::calls().sessions_alive, 0);
    EXPECT_TRUE(fake_murmex::calls().session_freed_before_model);

    fake_murmex::script().session_status = 7;
    auto failed = session_init(loaded());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "out of memory: session init: out of memory (status 7)");
}

TEST_F(Binding, RunOptionsReachTheLibraryOrAreRefusedBeforeIt) {
    auto session = session_init(loaded());
    ASSERT_TRUE(session);
    const std::vector<float> samples(160, 0.0f);
    ASSERT_TRUE(run(*session, RunOptions{}, samples));
    // An empty vocabulary goes over as a null pointer with a count of 0, not as a pointer to an
    // empty array.
    EXPECT_TRUE(fake_murmex::calls().run_vocabulary_null);
    EXPECT_EQ(fake_murmex::calls().run_n_vocabulary, 0);
    EXPECT_EQ(fake_murmex::calls().run_prompt, "(null)");

    RunOptions options;
    options.vocabulary = {"Sonvera", "Tarvo"};
    options.prompt = "context";
    options.language = "de";
    ASSERT_TRUE(run(*session, options, samples));
    EXPECT_EQ(fake_murmex::calls().run_n_vocabulary, 2);
    EXPECT_EQ(fake_murmex::calls().run_prompt, "context");
    EXPECT_EQ(fake_murmex::calls().run_language, "de");

    // Taken before the bad options are tried; an unchanged count afterwards proves that none of
    // them reached the library.
    const int runs = fake_murmex::calls().runs;
    // The unary plus turns each lambda into a plain function pointer. Without it every lambda has
    // its own type and the list could not be deduced.
    for (auto set : {+[](RunOptions & o) { o.language = std::string("e\0n", 3); },
                     +[](RunOptions & o) {
                         o.vocabulary = {"ok", std::string("b\0d", 3)};
                     },
                     +[](RunOptions & o) { o.prefix = std::string("\0", 1); },
                     +[](RunOptions & o) {
                         o.family = worker_protocol::FamilyRunOptions{};
                         o.family->whisper.initial_prompt = std::string("x\0", 2);
                     }}) {
        RunOptions bad;
        set(bad);
        auto refused = run(*session, bad, samples);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::Nul);
    }
    EXPECT_EQ(fake_murmex::calls().runs, runs);
    // 2147483648 is 2 to the power of 31, one more than the largest 32-bit signed integer, so it
    // is the first length to be refused.
    EXPECT_EQ(checked_length(2147483648u).error().to_string(),
              "invalid argument: length 2147483648 exceeds i32::MAX");
}

TEST_F(Binding, WhisperOptionsFillTheExtensionRecordOverItsDefaults) {
    auto session = session_init(loaded());
    ASSERT_TRUE(session);
    const std::vector<float> samples(160, 0.0f);
    ASSERT_TRUE(run(*session, RunOptions{}, samples));
    // Without family options no extension record is passed at all.
    EXPECT_FALSE(fake_murmex::calls().run_has_whisper_ext);

    RunOptions options;
    options.family = worker_protocol::FamilyRunOptions{};
    // Only one option is set, so the other values checked below have to come from the fake's
    // initialiser, such as 0.2 for temperature_inc and 223 for max_prev_context_tokens.
    options.family->whisper.temperature = 0.4f;
    ASSERT_TRUE(run(*session, options, samples));
    ASSERT_TRUE(fake_murmex::calls().run_has_whisper_ext);
    // A reference into the fake's record, which the next run overwrites, so these checks must stay
    // ahead of it.
    const murmex_whisper_run_ext & only = fake_murmex::calls().run_whisper_ext;
    EXPECT_EQ(only.struct_size, 80u);
    EXPECT_EQ(only.kind, MURMEX_EXT_KIND_WHRN);
    EXPECT_EQ(only.temperature, 0.4f);
    EXPECT_EQ(only.temperature_inc, 0.2f);
    EXPECT_EQ(only.max_prev_context_tokens, 223);
    EXPECT_EQ(only.seed, 0u);
    EXPECT_EQ(only.initial_prompt, nullptr);

    worker_protocol::WhisperRunOptions & w = options.family->whisper;
    w.initial_prompt = "Sonvera, Tarvo.";
    w.condition_on_prev_tokens = true;
    // An explicit zero must replace the default of 0.2; it would be lost if zero were taken to
    // mean unset.
    w.temperature_inc = 0.0f;
    w.compression_ratio_thold = 3.0f;
    w.logprob_thold = -2.0f;
    w.no_speech_thold = 0.5f;
    w.max_prev_context_tokens = 10;
    w.seed = 42;
    w.max_initial_timestamp = -1.0f;
    ASSERT_TRUE(run(*session, options, samples));
    const murmex_whisper_run_ext & all = fake_murmex::calls().run_whisper_ext;
    // Compared through the string the fake copied during the run, because the pointer in the
    // recorded extension need not be valid any more.
    EXPECT_EQ(fake_murmex::calls().run_initial_prompt, "Sonvera, Tarvo.");
    EXPECT_EQ(all.condition_on_prev_tokens, 1);
    // Still set from the first run, as the same options object is used again.
    EXPECT_EQ(all.temperature, 0.4f);
    EXPECT_EQ(all.temperature_inc, 0.0f);
    EXPECT_EQ(all.compression_ratio_thold, 3.0f);
    EXPECT_EQ(all.logprob_thold, -2.0f);
    EXPECT_EQ(all.no_speech_thold, 0.5f);
    EXPECT_EQ(all.max_prev_context_tokens, 10);
    EXPECT_EQ(all.seed, 42u);
    EXPECT_EQ(all.max_initial_timestamp, -1.0f);
    // The binding leaves these two members as the initialiser zeroed them.
    EXPECT_EQ(all.prompt_tokens, nullptr);
    EXPECT_EQ(all.prompt_condition, 0);
}

TEST_F(Binding, EarlyStopsCarryThePartialTranscript) {
    auto session = session_init(loaded());
    ASSERT_TRUE(session);
    const std::vector<float> samples(160, 0.0f);
    // Aborted, truncated and repetitive runs fail, yet the text produced so far is handed over
    // with the error.
    for (int status : {13, 18, 19}) {
        fake_murmex::script().run_status = status;
        auto stopped = run(*session, RunOptions{}, samples);
        ASSERT_FALSE(stopped);
        ASSERT_TRUE(stopped.error().partial) << status;
        EXPECT_EQ(stopped.error().partial->text, "hello world");
        // The transcript must stay out of the message, so that printing the error does not print
        // what was said.
        EXPECT_EQ(stopped.error().to_string().find("hello world"), std::string::npos);
    }
    // A backend error is not an early stop, so no partial transcript comes with it although the
    // fake still has a text to offer.
    fake_murmex::script().run_status = 8;
    auto failed = run(*session, RunOptions{}, samples);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().partial);
}

TEST_F(Binding, TranscriptIsCollectedFieldByField) {
    auto session = session_init(loaded());
    ASSERT_TRUE(session);
    auto t = run(*session, RunOptions{}, std::vector<float>(16, 0.0f));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->text, "hello world");
    EXPECT_EQ(t->raw_text, "");
    EXPECT_EQ(t->language, "en");
    EXPECT_EQ(t->timestamp_kind, worker_protocol::TimestampKind::Word);
    ASSERT_EQ(t->segments.size(), 1u);
    EXPECT_EQ(t->segments[0].t1_ms, 900);
    EXPECT_TRUE(t->words.empty());
    // The fake reports -1 speaker segments, and a negative count has to read as none.
    EXPECT_TRUE(t->speaker_segments.empty());
    ASSERT_EQ(t->tokens.size(), 2u);
    EXPECT_EQ(t->tokens[0].text, "");
    // The token text ends in a lone c3, which becomes one replacement character.
    EXPECT_EQ(t->tokens[1].text, "wor\xef\xbf\xbd");
    // NaN passes through unchanged, and since it never compares equal to itself it needs isnan
    // here.
    EXPECT_TRUE(std::isnan(t->tokens[1].p));
    EXPECT_EQ(t->timings.load_ms, 1.5f);
    EXPECT_TRUE(std::isinf(t->timings.decode_ms));

    // A kind number the binding does not know is mapped to None and does not fail the run.
    fake_murmex::script().timestamp_kind = 9;
    fake_murmex::script().language = "";
    t = run(*session, RunOptions{}, std::vector<float>(16, 0.0f));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->timestamp_kind, worker_protocol::TimestampKind::None);
    EXPECT_FALSE(t->language);
}

TEST_F(Binding, DevicesThatCannotReportAreSkippedAndOthersKeepTheirIndex) {
    fake_murmex::Device broken;
    // Makes the info query for the second device fail, so that device is left out of the list.
    broken.info_status = 8;
    fake_murmex::Device odd;
    // No device kind has this number, which must give Unknown and keep the device in the list.
    odd.type = 7;
    odd.device_id = "";
    odd.name = nullptr;
    fake_murmex::Device gpu;
    gpu.type = 1;
    gpu.device_id = "uuid-1";
    fake_murmex::script().devices = {fake_murmex::Device{}, broken, odd, gpu};
    const auto devices = list_devices();
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].index, 0u);
    EXPECT_EQ(devices[0].device_type, DeviceKind::Cpu);
    // The index is the library's own and not the place in the list: devices 0, 2 and 3 remain, so
    // the second entry carries 2.
    EXPECT_EQ(devices[1].index, 2u);
    EXPECT_EQ(devices[1].device_type, DeviceKind::Unknown);
    EXPECT_FALSE(devices[1].device_id);
    EXPECT_EQ(devices[1].name, "");
    EXPECT_EQ(devices[2].device_type, DeviceKind::Gpu);
    EXPECT_EQ(devices[2].device_id, "uuid-1");
    // The handle belongs to library index 3 although the entry stands third in the list.
    EXPECT_EQ(devices[2].handle, fake_murmex::device_handle(3));
    EXPECT_EQ(devices[2].memory_free, devices[2].memory_total / 2);
    EXPECT_EQ(device_kind_from_native(-1), DeviceKind::Unknown);
}

TEST_F(Binding, ModelQueries) {
    Model model = loaded();
    EXPECT_EQ(model_arch(model), "fake");
    EXPECT_EQ(model_variant(model), "v\xef\xbf\xbd");
    // The fake supports bits 0 and 7 only, so bit 2 has to be refused.
    EXPECT_TRUE(model_supports(model, 0));
    EXPECT_FALSE(model_supports(model, 2));
    auto device = model_device_info(model);
    ASSERT_TRUE(device);
    // The device is reached through the model and not by counting through the list, so there is no
    // index to report.
    EXPECT_FALSE(device->index);
    EXPECT_EQ(device->description, "Test processor");

    auto caps = model_capabilities(model);
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->languages, (std::vector<std::string>{"en", "de"}));
    EXPECT_EQ(caps->max_timestamp_kind, worker_protocol::TimestampKind::Word);
    EXPECT_TRUE(caps->supports_streaming);
    EXPECT_EQ(caps->max_audio_ms, 30000);

    // A null array with a count of 5 has to give no languages; going by the count alone would read
    // through the null pointer.
    fake_murmex::script().null_languages = true;
    fake_murmex::script().n_languages = 5;
    fake_murmex::script().max_timestamp_kind = 9;
    caps = model_capabilities(model);
    ASSERT_TRUE(caps);
    EXPECT_TRUE(caps->languages.empty());
    EXPECT_EQ(caps->max_timestamp_kind, worker_protocol::TimestampKind::None);

    fake_murmex::script().capabilities_status = 20;
    EXPECT_EQ(model_capabilities(model).error().kind, ErrorKind::UnsupportedRole);
    // A negative number makes the fake return no device. The binding then reports its own error,
    // without a status number.
    fake_murmex::script().model_device = -1;
    EXPECT_EQ(model_device_info(model).error().to_string(), "backend error: model has no resolved device");
    // The model needs a device again, or the query would stop at the missing device before
    // reaching the failing info call.
    fake_murmex::script().model_device = 0;
    fake_murmex::script().device_info_status = 8;
    EXPECT_EQ(model_device_info(model).error().to_string(),
              "backend error: device_get_info: backend error (status 8)");
}

} // namespace
} // namespace sonvera::murmex_cpp
