// Times the speech library's Moonshine run on one WAV file: a warm-up run, then the median of several.
//   moonshine_bench MODEL.gguf SPEECH.wav THREADS [RUNS]
// Prints one JSON line: audio seconds, median run seconds, real-time factor, peak resident memory, and of the
// last run the tokens and the library's front-end, encoder and decoder times.

#include "murmex.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// 16-bit PCM mono WAV; the data chunk is found by walking the chunks.
std::vector<float> read_wav(const char * path) {
    // A file that cannot be opened leaves b empty; the chunk loop is then skipped and main reports
    // that there are no samples.
    std::ifstream in(path, std::ios::binary);
    const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reads a little-endian 32-bit value: bytes 10 B1 02 00 give 0x0002B110, or 176,400. The casts
    // through uint8_t stop a signed char above 0x7F from spreading its sign into the upper bits.
    const auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
               static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
               static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
               static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
    };
    // The first chunk follows the 12-byte RIFF/WAVE header. The condition keeps the chunk's
    // four-byte id and four-byte size inside the buffer, which u32 does not check itself.
    for (size_t pos = 12; pos + 8 <= b.size();) {
        const size_t size = u32(pos + 4);
        if (b.compare(pos, 4, "data") == 0) {
            // A declared size running past the end of the file is cut to the bytes present, and
            // the division by two drops an odd last byte.
            const size_t end = std::min(b.size(), pos + 8 + size);
            std::vector<float> samples((end - pos - 8) / 2);
            for (size_t i = 0; i < samples.size(); ++i) {
                const auto lo = static_cast<uint8_t>(b[pos + 8 + 2 * i]);
                const auto hi = static_cast<uint8_t>(b[pos + 9 + 2 * i]);
                // The int16_t cast restores the sign: bytes 00 80 become -32768 and so -1.0, while
                // FF 7F becomes just under 1.0.
                samples[i] = static_cast<float>(static_cast<int16_t>(lo | hi << 8)) / 32768.0f;
            }
            return samples;
        }
        // RIFF pads odd chunks to an even length, so a 27-byte chunk advances pos by 8 + 27 + 1 =
        // 36.
        pos += 8 + size + (size & 1);
    }
    return {};
}

} // namespace

int main(int argc, char ** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: moonshine_bench MODEL.gguf SPEECH.wav THREADS [RUNS]\n");
        return 2;
    }
    const std::vector<float> samples = read_wav(argv[2]);
    if (samples.empty()) {
        std::fprintf(stderr, "moonshine_bench: %s: no 16-bit PCM samples\n", argv[2]);
        return 2;
    }
    const int threads = std::atoi(argv[3]);
    // atoi returns 0 for text that is not a number, so max keeps at least one measured run and the
    // median below always has an element.
    const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
    murmex_log_set(nullptr, nullptr);
    murmex_model_load_params load;
    murmex_model_load_params_init(&load);
    load.backend = MURMEX_BACKEND_CPU;
    murmex_model * model = nullptr;
    if (murmex_model_load_file(argv[1], &load, &model) != MURMEX_STATUS_OK) {
        std::fprintf(stderr, "moonshine_bench: cannot load %s\n", argv[1]);
        return 1;
    }
    murmex_session_params params;
    murmex_session_params_init(&params);
    params.n_threads = threads;
    murmex_session * session = nullptr;
    if (murmex_session_init(model, &params, &session) != MURMEX_STATUS_OK) {
        murmex_model_free(model);
        return 1;
    }
    std::vector<double> seconds;
    murmex_status status = MURMEX_STATUS_OK;
    // Goes round runs + 1 times; pass 0 is the warm-up and its time is dropped. status keeps the
    // result of the last pass.
    for (int i = 0; i <= runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        status = murmex_run(session, samples.data(), static_cast<int>(samples.size()), nullptr);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (i > 0) {
            seconds.push_back(took.count());
        }
    }
    std::sort(seconds.begin(), seconds.end());
    // For an even count this is the upper of the two middle values: four runs take the third
    // smallest.
    const double median = seconds[seconds.size() / 2];
    // The WAV header's rate is not read, so the input has to be 16 kHz mono for this to be its
    // length; 480,000 samples count as 30 s.
    const double audio = static_cast<double>(samples.size()) / 16000.0;
    rusage usage{};
    // Linux gives ru_maxrss in KiB, hence the division by 1024 below. The peak covers the model
    // load as well as the runs.
    getrusage(RUSAGE_SELF, &usage);
    std::string text = murmex_full_text(session);
    // A double quote would end the JSON string early and a backslash would start an escape, so
    // both are swapped in this copy of the text.
    std::replace(text.begin(), text.end(), '"', '\'');
    std::replace(text.begin(), text.end(), '\\', '/');
    murmex_timings timings;
    murmex_timings_init(&timings);
    murmex_get_timings(session, &timings);
    std::printf(
        "{\"audio_s\": %.3f, \"run_s\": %.4f, \"rtf\": %.5f, \"peak_rss_mb\": %.1f, \"status\": %d, "
        "\"tokens\": %d, \"mel_ms\": %.1f, \"encode_ms\": %.1f, \"decode_ms\": %.1f, \"text\": \"%s\"}\n",
        audio, median, median / audio, static_cast<double>(usage.ru_maxrss) / 1024.0,
        static_cast<int>(status), murmex_n_tokens(session), static_cast<double>(timings.mel_ms),
        static_cast<double>(timings.encode_ms), static_cast<double>(timings.decode_ms), text.c_str());
    // The session was created from the model, so it is released first.
    murmex_session_free(session);
    murmex_model_free(model);
    return 0;
}
