// A scripted stand-in for the transcription worker: it speaks the frame protocol on its standard streams
// and misbehaves on request, as told by its environment:
//   FAKE_HELLO, FAKE_LOAD, FAKE_RUN, FAKE_BEGIN, FAKE_FEED, FAKE_FINALIZE, FAKE_RESET — what to do with
//   that request: "ok" (default), "crash" (exit 3), "signal" (SIGKILL itself), "hang", "error",
//   "wrong" (answer Ok or Hello), "garbage" (an undecodable frame), "slow" (answer after FAKE_DELAY_MS),
//   each optionally suffixed "-on-gpu" (only when not started with --cpu-only) or "-first" (only while
//   FAKE_COUNTER_FILE is empty; every run appends a byte to it).
//   FAKE_RUN=report answers the worker's log level and its open descriptors as the transcript text.
//   FAKE_EXIT: "ignore-eof" keeps running after the end of input; "slow" waits 300 ms before exiting.
//   FAKE_DEVICES=swapped lists the devices in the other order.
// Every request is announced on standard error ("fake worker got Run"), after FAKE_STDERR_LINES lines
// of native output and one structured log record.
#include "worker_protocol/frame.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

using namespace sonvera::worker_protocol;

namespace {

// Set from the arguments before the first request is read and left alone afterwards. It decides
// the "-on-gpu" condition, the device a load reports and the device named in a transcript.
bool cpu_only = false;
int run_count = 0;

std::string env(const char * name, const char * fallback = "") {
    const char * value = std::getenv(name);
    return value ? value : fallback;
}

// Opening at the end makes tellg() the file size. An unset variable and a file that can't be
// opened both count as empty, so without a counter file "-first" applies to every request.
bool counter_empty() {
    const std::string path = env("FAKE_COUNTER_FILE");
    if (path.empty())
        return true;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return !in || in.tellg() <= 0;
}

// The byte outlives the process, which is how a restarted worker learns that an earlier one
// already got a Run.
void bump_counter() {
    const std::string path = env("FAKE_COUNTER_FILE");
    if (!path.empty())
        std::ofstream(path, std::ios::app) << 'x';
}

// The action for a request kind after its condition is applied.
std::string action_for(const char * variable) {
    std::string action = env(variable, "ok");
    // Cuts the suffix off and, if its condition doesn't hold, replaces the whole action: with
    // --cpu-only, "crash-on-gpu" becomes "crash" and then "ok". The size check leaves a value that
    // is nothing but the suffix untouched.
    const auto strip = [&](std::string_view suffix, bool applies) {
        if (action.size() > suffix.size() && action.ends_with(suffix)) {
            action.resize(action.size() - suffix.size());
            if (!applies)
                action = "ok";
        }
    };
    // The suffixes come off the end in this order, so an action under both conditions is written
    // "crash-first-on-gpu".
    strip("-on-gpu", !cpu_only);
    strip("-first", counter_empty());
    return action;
}

// Line and newline go out in one unbuffered write, so the text has left the process before a
// following _Exit or SIGKILL, neither of which would flush a stdio buffer.
void say(const std::string & line) {
    const std::string text = line + "\n";
    (void)!::write(2, text.data(), text.size());
}

// Joins the entry names with commas in directory order. The descriptor that opendir itself holds
// is left out, since it exists only because of this listing.
std::string open_descriptors() {
    std::string out;
    DIR * dir = ::opendir("/proc/self/fd");
    const int own = ::dirfd(dir);
    while (dirent * entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
            continue;
        out += out.empty() ? "" : ",";
        out += entry->d_name;
    }
    ::closedir(dir);
    return out;
}

std::vector<DeviceInfo> devices() {
    std::vector<DeviceInfo> list{{"FakeGPU0", "a fake accelerator", "fake-gpu", DeviceKind::Gpu, std::nullopt,
                                  1 << 30, 0, "fake:gpu0"},
                                 {"CPU", "the processor", "cpu", DeviceKind::Cpu, std::nullopt, 0, 1, "cpu"}};
    // Whole entries trade places, so each device keeps its own number and id and only the listing
    // order changes.
    if (env("FAKE_DEVICES") == "swapped")
        std::swap(list[0], list[1]);
    return list;
}

LoadedInfo loaded(BackendKind backend) {
    LoadedInfo info;
    info.arch = "fake";
    info.variant = "test";
    // Every backend except Cpu counts as a GPU request, Auto included; --cpu-only overrides them
    // all.
    const bool gpu = !cpu_only && backend != BackendKind::Cpu;
    info.backend = gpu ? "FakeGPU" : "CPU";
    info.device = gpu ? "FakeGPU0" : "CPU";
    info.on_gpu = gpu;
    info.capabilities.native_sample_rate = 16000;
    info.capabilities.supports_streaming = true;
    return info;
}

// Performs a misbehaviour; false when the request should be answered normally.
bool misbehave(const std::string & action) {
    if (action == "crash") {
        say("fatal: the fake worker crashed");
        // _Exit skips destructors and exit handlers, so the parent sees an abrupt end with status
        // 3.
        std::_Exit(3);
    }
    if (action == "signal")
        ::kill(::getpid(), SIGKILL);
    // pause() returns after a handled signal, hence the loop around it.
    if (action == "hang")
        for (;;)
            ::pause();
    if (action == "garbage") {
        // The array holds zeros, so its length comes from sizeof, less the literal's terminating
        // zero. Returning true makes the main loop skip its own answer, leaving these bytes as the
        // only reply.
        static const char bad[] = "\x05\0\0\0nope!\0\0\0\0";
        (void)!::write(1, bad, sizeof bad - 1);
        return true;
    }
    // After the delay this falls through to false, so the normal answer still follows. "error" and
    // "wrong" also pass through here untouched and are handled in answer().
    if (action == "slow")
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::atoi(env("FAKE_DELAY_MS", "200").c_str())));
    return false;
}

// std::visit picks the overload for the request's type. The visitor holds references, so changes
// to received_ms land in main's variable and last from one request to the next. An action that an
// overload doesn't test for gets the normal answer.
Response answer(const Request & request, const std::vector<float> & samples, std::int64_t & received_ms,
                const std::string & action) {
    struct Visitor {
        const std::vector<float> & samples;
        std::int64_t & received_ms;
        const std::string & action;
        Response operator()(const request::Hello & hello) const {
            if (action == "wrong")
                return response::Ok{};
            return response::Hello{hello.list_devices ? std::optional(devices()) : std::nullopt};
        }
        Response operator()(const request::Load & load) const {
            if (action == "error")
                return response::Error{"model file not found: " + load.path};
            if (action == "wrong")
                return response::Ok{};
            return response::Loaded{loaded(load.backend)};
        }
        Response operator()(const request::Run &) const {
            ++run_count;
            if (action == "error")
                return response::Error{"invalid argument: run"};
            if (action == "wrong")
                return response::Ok{};
            Transcript transcript;
            transcript.text =
                action == "report"
                    ? fmt::format("{}|{}", env("TARVO_TRANSCRIBE_WORKER_LOG", "unset"), open_descriptors())
                    : fmt::format("heard {} samples on {}", samples.size(), cpu_only ? "cpu" : "gpu");
            return response::Transcript{std::move(transcript)};
        }
        Response operator()(const request::StreamBegin &) const {
            // The explicit Response gives both arms of the conditional a common type. The count of
            // received audio is not touched here; only a StreamReset sets it back to zero.
            return action == "error" ? Response(response::Error{"stream refused"}) : response::Ok{};
        }
        Response operator()(const request::Feed &) const {
            if (action == "error")
                return response::Error{"feed refused"};
            if (action == "wrong")
                return response::Ok{};
            // At 16 kHz, 16 samples make one millisecond: a feed of 16000 samples adds 1000. The
            // division drops a remainder below 16 samples in each feed.
            received_ms += static_cast<std::int64_t>(samples.size() / 16);
            StreamUpdate update;
            update.result_changed = true;
            update.input_received_ms = received_ms;
            // A quarter of the received audio is reported as committed, for example 500 of 2000
            // ms.
            update.audio_committed_ms = received_ms / 4;
            update.buffered_ms = 0;
            return response::Fed{update, StreamText{fmt::format("fed {} ms", received_ms), "", ""}};
        }
        Response operator()(const request::Finalize & finalize) const {
            if (action == "error")
                return response::Error{"finalize refused"};
            StreamUpdate update;
            update.is_final = true;
            update.input_received_ms = received_ms;
            return response::Finalized{update, StreamText{fmt::format("final {} ms", received_ms), "", ""},
                                       finalize.want_language ? std::optional<std::string>("en")
                                                              : std::nullopt};
        }
        Response operator()(const request::StreamReset &) const {
            // The count is cleared before the action is looked at, so a refused reset clears it
            // too.
            received_ms = 0;
            return action == "error" ? Response(response::Error{"no stream"}) : response::Ok{};
        }
    };
    return std::visit(Visitor{samples, received_ms, action}, request);
}

const char * variable_of(const Request & request) {
    // Indexed by the variant's position, so the order must follow the alternatives of Request; a
    // new request kind needs an entry here and in kind_of().
    static const char * names[] = {"FAKE_HELLO", "FAKE_LOAD",     "FAKE_RUN",  "FAKE_BEGIN",
                                   "FAKE_FEED",  "FAKE_FINALIZE", "FAKE_RESET"};
    return names[request.index()];
}

const char * kind_of(const Request & request) {
    // These words end up in the "fake worker got ..." lines that the tests count, so a changed
    // name has to change there as well.
    static const char * names[] = {"Hello", "Load", "Run", "StreamBegin", "Feed", "Finalize", "StreamReset"};
    return names[request.index()];
}

} // namespace

int main(int argc, char ** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--cpu-only")
            cpu_only = true;
    ::signal(SIGPIPE, SIG_IGN);
    const int stderr_lines = std::atoi(env("FAKE_STDERR_LINES", "0").c_str());
    FrameReader reader(0);
    std::int64_t received_ms = 0;
    for (;;) {
        auto frame = read_request_frame(reader);
        // A failed read and a read that yields no frame both end the loop, and both lead to the
        // same exit path.
        if (!frame || !*frame)
            break;
        const Request & request = (*frame)->message;
        // Worked out before the counter is bumped, so the Run that writes the first byte still
        // sees an empty file and "-first" applies to it.
        const std::string action = action_for(variable_of(request));
        // Bumped before misbehave(), so a Run that kills the process is counted and the next
        // worker behaves.
        if (std::holds_alternative<request::Run>(request))
            bump_counter();
        // The announcement precedes the misbehaviour, so even a request that crashes the worker
        // shows up in the log. Any non-empty FAKE_QUIET silences all three kinds of line.
        if (env("FAKE_QUIET").empty()) {
            for (int i = 0; i < stderr_lines; ++i)
                say(fmt::format("native line {}", i + 1));
            // The literal is split because a hex escape takes every hex digit after it, and D, E
            // and B would be read as part of \x01.
            say(fmt::format("\x01"
                            "DEBUG\tfake_worker\tserving {}",
                            kind_of(request)));
            say(fmt::format("fake worker got {}", kind_of(request)));
        }
        if (misbehave(action))
            continue;
        // With SIGPIPE ignored, writing to a parent that has gone makes write_frame fail, which
        // ends the loop instead of killing the process.
        if (!write_frame(1, answer(request, (*frame)->samples, received_ms, action)))
            break;
    }
    const std::string exit = env("FAKE_EXIT");
    if (exit == "ignore-eof")
        for (;;)
            ::pause();
    if (exit == "slow")
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return 0;
}
