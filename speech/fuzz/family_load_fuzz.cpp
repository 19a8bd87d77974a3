// One family loader under libFuzzer: the input is a model file, loaded with murmex_model_load_file and,
// when it loads, run once in every role it serves on a small fixed input (a few lengths around the
// front ends' frame sizes, a few stream feeds where it streams) with a small context, so what a file
// sets reaches the graphs and the decoders too. The mutator works on the GGUF structure (key values,
// shapes, types, counts), so mutants of the seed files reach the family's own checks rather than the
// header reader's. One program for every family; each family's target starts from its own seed files
// (scripts/fuzz).
#include "core/arch_ops.h"
#include "core/model.h"
#include "diarize/diarize_session.h"
#include "gguf_mutator.h"
#include "murmex.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t * data, size_t size, size_t max_size);

namespace {

void quiet(int, const char *, void *) {}

// Half a second of a tone under a little noise, the same on every run.
const std::vector<float> & input() {
    static const std::vector<float> samples = [] {
        std::vector<float> v(8000);
        uint32_t seed = 1;
        for (size_t i = 0; i < v.size(); ++i) {
            seed = seed * 1664525u + 1013904223u;
            const float noise = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
            v[i] = 0.3f * std::sin(0.07f * static_cast<float>(i)) + 0.02f * noise;
        }
        return v;
    }();
    return samples;
}

// One sample, one window, about one encoder frame, half a second.
constexpr int run_lengths[] = {1, 400, 1000, 8000};
constexpr int feed_lengths[] = {1, 799, 3200, 4000};

void run_asr(murmex_model * model, const murmex_capabilities & caps) {
    murmex_session_params params;
    murmex_session_params_init(&params);
    params.n_threads = 1;
    params.n_ctx = 64;
    murmex_session * session = nullptr;
    if (murmex_session_init(model, &params, &session) != MURMEX_STATUS_OK) {
        return;
    }
    // Whisper falls back through six temperatures on the noise a random model hears: one attempt is enough.
    murmex_whisper_run_ext whisper;
    murmex_whisper_run_ext_init(&whisper);
    whisper.temperature_inc = 0.0f;
    murmex_run_params run;
    murmex_run_params_init(&run);
    // Whisper pads every input to a 30 s window, so one length says as much as four.
    const bool is_whisper = model->ops != nullptr && std::strcmp(model->ops->name, "whisper") == 0;
    if (is_whisper) {
        run.ext = &whisper;
    }
    const std::vector<float> & audio = input();
    for (const int n : run_lengths) {
        if (is_whisper && n != run_lengths[0]) {
            break;
        }
        if (murmex_run(session, audio.data(), n, &run) == MURMEX_STATUS_OK) {
            (void)murmex_full_text(session);
        }
    }
    if (caps.supports_streaming == 1) {
        murmex_stream_params stream;
        murmex_stream_params_init(&stream);
        if (murmex_stream_begin(session, &run, &stream) == MURMEX_STATUS_OK) {
            murmex_stream_update update;
            murmex_stream_update_init(&update);
            int offset = 0;
            for (const int n : feed_lengths) {
                if (murmex_stream_feed(session, audio.data() + offset, n, &update) != MURMEX_STATUS_OK) {
                    break;
                }
                offset += n;
            }
            murmex_stream_finalize(session, &update);
        }
    }
    murmex_session_free(session);
}

void run_vad(murmex_model * model) {
    murmex_vad_session * session = nullptr;
    if (murmex_vad_session_init(model, nullptr, &session) != MURMEX_STATUS_OK) {
        return;
    }
    const std::vector<float> & audio = input();
    int offset = 0;
    for (const int n : feed_lengths) {
        if (murmex_vad_stream_feed(session, audio.data() + offset, n) != MURMEX_STATUS_OK) {
            break;
        }
        offset += n;
    }
    murmex_vad_result result;
    murmex_vad_result_init(&result);
    murmex_vad_get_result(session, &result);
    murmex_vad_session_free(session);
}

void run_langid(murmex_model * model) {
    murmex_langid_session * session = nullptr;
    if (murmex_langid_session_init(model, nullptr, &session) != MURMEX_STATUS_OK) {
        return;
    }
    for (const int n : run_lengths) {
        murmex_langid_run(session, input().data(), n, nullptr);
    }
    murmex_langid_session_free(session);
}

// The diarizer has no public entry yet: its family table is the way in.
void run_diarizer(murmex_model * model) {
    const murmex::DiarizeOps * ops = model->ops != nullptr ? model->ops->diarize : nullptr;
    if (ops == nullptr) {
        return;
    }
    std::unique_ptr<murmex_diarize_session> session;
    try {
        session.reset(ops->init_session(model, nullptr));
    } catch (...) {
        return;
    }
    // What the public entry will set, as the family's own tests do.
    session->model = model;
    session->n_threads = 1;
    for (const int n : run_lengths) {
        murmex::DiarizeResult result;
        ops->forward(session.get(), input().data(), n, murmex::DiarizeParams{}, result);
    }
}

void use(murmex_model * model) {
    murmex_capabilities caps;
    murmex_capabilities_init(&caps);
    murmex_model_get_capabilities(model, &caps);
    murmex_vad_info info;
    murmex_vad_info_init(&info);
    murmex_vad_get_info(model, &info);
    if ((model->roles & MURMEX_ROLE_ASR) != 0) {
        run_asr(model, caps);
    }
    if ((model->roles & MURMEX_ROLE_VAD) != 0) {
        run_vad(model);
    }
    if ((model->roles & MURMEX_ROLE_LANGID) != 0) {
        run_langid(model);
    }
    if ((model->roles & MURMEX_ROLE_DIARIZE) != 0) {
        run_diarizer(model);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static const bool setup = [] {
        murmex_log_set(quiet, nullptr);
        return true;
    }();
    (void)setup;

    const int fd = memfd_create("model", MFD_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    size_t written = 0;
    while (written < size) {
        const ssize_t n = write(fd, data + written, size - written);
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    murmex_model * model = nullptr;
    murmex_model_load_params params;
    murmex_model_load_params_init(&params);
    params.backend = MURMEX_BACKEND_CPU;
    if (murmex_model_load_file(path.c_str(), &params, &model) == MURMEX_STATUS_OK) {
        use(model);
    }
    murmex_model_free(model);
    close(fd);
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t * data, size_t size, size_t max_size, unsigned int seed) {
    std::mt19937_64 random(seed);
    auto file = gguf_fuzz::parse(data, size);
    if (!file || random() % 16 == 0) {
        return LLVMFuzzerMutate(data, size, max_size);
    }
    const int rounds = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < rounds; ++i) {
        gguf_fuzz::mutate(*file, random, {"general.architecture"});
    }
    const std::vector<uint8_t> out = gguf_fuzz::serialize(*file);
    if (out.size() > max_size) {
        return LLVMFuzzerMutate(data, size, max_size);
    }
    std::memcpy(data, out.data(), out.size());
    return out.size();
}
