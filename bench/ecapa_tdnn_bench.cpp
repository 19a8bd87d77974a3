// One ECAPA-TDNN language identification per call on a model file: the median wall time of RUNS calls
// after a warm-up and the process's peak resident memory, as one JSON line. Run each configuration in
// its own process so the peak belongs to it.
//
//     ecapa_tdnn_bench MODEL.gguf SAMPLES.f32 THREADS RUNS
//
// SAMPLES.f32 holds raw little-endian 16 kHz mono floats (the comparison script writes it).

#include "murmex.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char ** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s MODEL.gguf SAMPLES.f32 THREADS RUNS\n", argv[0]);
        return 2;
    }
    murmex_log_set(nullptr, nullptr);
    std::ifstream in(argv[2], std::ios::binary | std::ios::ate);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    std::vector<float> samples(static_cast<size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
    const int threads = std::atoi(argv[3]);
    const int runs = std::max(1, std::atoi(argv[4]));

    murmex_model * model = nullptr;
    if (murmex_model_load_file(argv[1], nullptr, &model) != MURMEX_STATUS_OK) {
        std::fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }
    murmex_langid_session_params params;
    murmex_langid_session_params_init(&params);
    params.n_threads = threads;
    murmex_langid_session * session = nullptr;
    if (murmex_langid_session_init(model, &params, &session) != MURMEX_STATUS_OK) {
        std::fprintf(stderr, "cannot open a session\n");
        return 1;
    }
    std::vector<double> ms;
    for (int i = 0; i <= runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (murmex_langid_run(session, samples.data(), static_cast<int>(samples.size()), nullptr) !=
            MURMEX_STATUS_OK) {
            std::fprintf(stderr, "run failed\n");
            return 1;
        }
        const double elapsed =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (i > 0) {
            ms.push_back(elapsed);
        }
    }
    std::sort(ms.begin(), ms.end());
    murmex_langid_candidate top;
    murmex_langid_candidate_init(&top);
    murmex_langid_get_candidate(session, 0, &top);
    // VmHWM belongs to this program's own address space; ru_maxrss would carry the parent's peak over exec.
    double peak_kib = 0.0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            peak_kib = std::atof(line.c_str() + 6);
        }
    }
    std::printf("{\"ms\": %.2f, \"peak_rss_mib\": %.0f, \"top\": \"%s\", \"top_logit\": %.5f}\n", ms[ms.size() / 2],
                peak_kib / 1024.0, top.code != nullptr ? top.code : "",
                static_cast<double>(top.logit));
    murmex_langid_session_free(session);
    murmex_model_free(model);
    return 0;
}
