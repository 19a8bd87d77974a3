// Worker frames: building a request frame for an utterance, and reading one back through a pipe.
#include "worker_protocol/frame.h"

#include <benchmark/benchmark.h>

#include <thread>
#include <unistd.h>

namespace {

using namespace sonvera::worker_protocol;

// The benchmark argument is a length in seconds at 16000 samples per second, so Arg(5) gives 80000
// floats, or 320000 bytes.
std::vector<float> utterance(benchmark::State & state) {
    return std::vector<float>(static_cast<std::size_t>(state.range(0)) * 16000, 0.25f);
}

void encode_run_frame(benchmark::State & state) {
    const std::vector<float> samples = utterance(state);
    for (auto _ : state) {
        auto frame = encode_request_frame(request::Run{}, samples);
        benchmark::DoNotOptimize(frame);
    }
    // Counts only the sample bytes, whatever else the frame carries, so the rate is audio payload
    // encoded per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * samples.size() * sizeof(float)));
}
BENCHMARK(encode_run_frame)->Arg(5)->Arg(30)->Unit(benchmark::kMicrosecond);

void read_run_frame_from_pipe(benchmark::State & state) {
    const auto frame = encode_request_frame(request::Run{}, utterance(state)).value();
    for (auto _ : state) {
        int fds[2];
        if (::pipe(fds) != 0)
            state.SkipWithError("pipe failed");
        // The write needs its own thread: a pipe buffers a limited amount, so writing a larger
        // frame blocks until the reader below drains it. Closing the write end afterwards lets the
        // reader see end of file.
        std::thread writer([&] {
            (void)write_all(fds[1], frame);
            ::close(fds[1]);
        });
        FrameReader reader(fds[0]);
        auto read = read_request_frame(reader);
        benchmark::DoNotOptimize(read);
        // Joined before this iteration's fds goes out of scope, because the writer captures it by
        // reference.
        writer.join();
        ::close(fds[0]);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(read_run_frame_from_pipe)->Arg(5)->Arg(30)->Unit(benchmark::kMicrosecond);

} // namespace
