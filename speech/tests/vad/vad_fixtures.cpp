/*
 * Turns the golden text file and the generated WAV clips into samples with reference
 * probabilities, and runs the murmex C interface over them. The clips are loaded on the first call
 * of clips(), which makes the audio folder if needed and compares each clip with its recorded
 * hash. Problems are reported as non-fatal test failures and the function goes on, so a caller may
 * get an empty or partial value and must check it before use.
 */
#include "vad_fixtures.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vad_test {
namespace {

// FNV-1a: xor first, then multiply, wrapping modulo 2^64. The golden hashes depend on this order.
// No bytes at all give the start value.
uint64_t fnv1a64(const uint8_t * data, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; ++i) {
        h = (h ^ data[i]) * 0x100000001b3ull;
    }
    return h;
}

// 16-bit mono PCM data of a WAV file as sox writes it.
std::vector<int16_t> read_pcm16(const std::filesystem::path & path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> pcm;
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) {
        return pcm;
    }
    // Chunks start after the 12-byte RIFF header, each with a 4-byte tag and a 4-byte size. Chunks
    // before "data" are skipped; without a "data" chunk the result is empty.
    for (size_t pos = 12; pos + 8 <= bytes.size();) {
        uint32_t size = 0;
        std::memcpy(&size, bytes.data() + pos + 4, 4);
        if (std::memcmp(bytes.data() + pos, "data", 4) == 0) {
            // A size field larger than the rest of the file is cut to the bytes present, and an
            // odd last byte is dropped.
            const size_t n = std::min<size_t>(size, bytes.size() - pos - 8) / 2;
            pcm.resize(n);
            std::memcpy(pcm.data(), bytes.data() + pos + 8, n * 2);
            return pcm;
        }
        // RIFF pads chunks to an even length: a size of 5 advances by 8 + 5 + 1 = 14 bytes.
        pos += 8 + size + (size & 1);
    }
    return pcm;
}

// Returns the exit code, or -1 when a signal ended the child. execv does not search PATH, so
// argv[0] must be a full path.
int run_command(const std::vector<std::string> & argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> args;
        for (const auto & a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails. _exit keeps the child from running the test program's
        // exit handlers or flushing its copied output buffers.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::filesystem::path audio_dir() {
    const std::filesystem::path dir = MURMEX_VAD_AUDIO_DIR;
    if (std::filesystem::exists(dir / "speech_noise.wav")) {
        return dir;
    }
    // Made aside and renamed, so tests running side by side never read a half-written clip.
    const std::filesystem::path scratch = dir.string() + ".tmp." + std::to_string(getpid());
    if (run_command({"/usr/bin/python3", MURMEX_VAD_AUDIO_SCRIPT, scratch.string()}) != 0) {
        ADD_FAILURE() << "the audio script failed (espeak-ng and sox are needed)";
        return dir;
    }
    std::error_code error;
    // The rename fails if another process has already put its filled folder there. That error is
    // ignored, the existing folder is used, and the next line removes the unused scratch copy.
    std::filesystem::rename(scratch, dir, error);
    std::filesystem::remove_all(scratch, error);
    return dir;
}

// Each record is a line "clip name count hash" followed by one line of probabilities. A clip that
// differs from its record is reported but still returned.
std::vector<Clip> load_clips() {
    std::vector<Clip> result;
    std::ifstream golden(MURMEX_VAD_GOLDEN);
    if (!golden) {
        ADD_FAILURE() << "missing golden file " << MURMEX_VAD_GOLDEN;
        return result;
    }
    const std::filesystem::path dir = audio_dir();
    std::string line;
    while (std::getline(golden, line)) {
        if (line.rfind("clip ", 0) != 0) {
            continue;
        }
        std::istringstream header(line.substr(5));
        Clip clip;
        size_t n_samples = 0;
        std::string hash;
        header >> clip.name >> n_samples >> hash;
        std::string values;
        std::getline(golden, values);
        std::istringstream probs(values);
        for (float p = 0; probs >> p;) {
            clip.reference.push_back(p);
        }
        const std::vector<int16_t> pcm = read_pcm16(dir / (clip.name + ".wav"));
        // Sixteen hex digits and the terminator; zero padding keeps the text comparable with the
        // recorded hash.
        char actual[17];
        std::snprintf(actual, sizeof actual, "%016llx",
                      static_cast<unsigned long long>(
                          fnv1a64(reinterpret_cast<const uint8_t *>(pcm.data()), pcm.size() * 2)));
        if (pcm.size() != n_samples || hash != actual) {
            ADD_FAILURE() << "clip " << clip.name << " differs from the audio the golden file was made from";
        }
        for (const int16_t s : pcm) {
            // Maps -32768 to -1.0 and 32767 to just below 1.0.
            clip.samples.push_back(static_cast<float>(s) / 32768.0f);
        }
        result.push_back(std::move(clip));
    }
    return result;
}

} // namespace

// An empty SONVERA_CACHE counts as unset. The path is returned even when the file is missing.
std::filesystem::path cached_model(const std::string & file_name) {
    const char * cache = std::getenv("SONVERA_CACHE");
    std::filesystem::path base;
    if (cache != nullptr && *cache != '\0') {
        base = cache;
    } else {
        const char * home = std::getenv("HOME");
        base = std::filesystem::path(home != nullptr ? home : "") / ".cache" / "sonvera";
    }
    const std::filesystem::path path = base / "models" / "gguf" / file_name;
    if (!std::filesystem::exists(path)) {
        ADD_FAILURE() << path << " is missing: run scripts/fetch-models (scripts/setup does)";
    }
    return path;
}

const std::vector<Clip> & clips() {
    static const std::vector<Clip> all = load_clips();
    return all;
}

// An unknown name gives a reference to a static empty clip, which stays valid after the return.
const Clip & clip(const std::string & name) {
    for (const Clip & c : clips()) {
        if (c.name == name) {
            return c;
        }
    }
    static const Clip none;
    ADD_FAILURE() << "no clip " << name;
    return none;
}

ModelPtr load(const std::filesystem::path & path, murmex_status * status) {
    murmex_model * model = nullptr;
    const murmex_status s = murmex_model_load_file(path.c_str(), nullptr, &model);
    if (status != nullptr) {
        *status = s;
    }
    return ModelPtr(model);
}

SessionPtr open_session(murmex_model * model, int n_threads) {
    murmex_vad_session_params params;
    murmex_vad_session_params_init(&params);
    params.n_threads = n_threads;
    murmex_vad_session * session = nullptr;
    EXPECT_EQ(murmex_vad_session_init(model, &params, &session), MURMEX_STATUS_OK);
    return SessionPtr(session);
}

// Results are collected after each feed because they cover that feed only. The stream is not reset
// first, and a last partial frame stays in the session without a probability. With no samples the
// loop never starts, so a zero step cannot hang it.
std::vector<float> probabilities(murmex_vad_session * session, const std::vector<float> & samples,
                                 size_t piece) {
    std::vector<float> out;
    if (piece == 0) {
        piece = samples.size();
    }
    for (size_t at = 0; at < samples.size(); at += piece) {
        const size_t n = std::min(piece, samples.size() - at);
        EXPECT_EQ(murmex_vad_stream_feed(session, samples.data() + at, static_cast<int>(n)),
                  MURMEX_STATUS_OK);
        murmex_vad_result result;
        murmex_vad_result_init(&result);
        murmex_vad_get_result(session, &result);
        const float * p = murmex_vad_probs(session);
        out.insert(out.end(), p, p + result.n_probs);
    }
    return out;
}

// Different lengths fail the test, and only the common part is compared.
float max_abs_difference(const std::vector<float> & a, const std::vector<float> & b) {
    EXPECT_EQ(a.size(), b.size());
    float worst = 0.0f;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        worst = std::max(worst, std::fabs(a[i] - b[i]));
    }
    return worst;
}

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/murmex-vad-XXXXXX";
    path = mkdtemp(pattern);
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code error;
    std::filesystem::remove_all(path, error);
}

} // namespace vad_test
