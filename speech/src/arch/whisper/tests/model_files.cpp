/*
 * Finds converted model files in the local cache and reads WAV files into float samples. Both
 * report a failure as an empty result with the reason in `why`, so a test can skip or fail with a
 * useful message.
 */
#include "model_files.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace whisper_test {
namespace {

// Little-endian read from the highest byte down: 80 3E 00 00 gives 0x3E80 = 16000. The caller must
// make sure that the bytes exist.
uint32_t le(const std::string & b, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
    }
    return v;
}

} // namespace

std::string cached_model(const std::string & name, std::string & why) {
    const char * cache = std::getenv("SONVERA_CACHE");
    std::filesystem::path base;
    // An empty variable counts as unset.
    if (cache != nullptr && *cache != '\0') {
        base = cache;
    } else {
        const char * home = std::getenv("HOME");
        base = std::filesystem::path(home != nullptr ? home : "") / ".cache" / "sonvera";
    }
    const std::filesystem::path path = base / "models" / "gguf" / name;
    if (!std::filesystem::exists(path)) {
        why =
            "the converted model " + path.string() + " is missing: run scripts/setup (scripts/fetch-models)";
        return {};
    }
    return path.string();
}

std::vector<float> read_wav(const std::string & path, std::string & why) {
    std::ifstream in(path, std::ios::binary);
    const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
        why = path + ": not a WAV file";
        return {};
    }
    // Stays false until a suitable format chunk is seen, so a data chunk that comes first is
    // refused.
    bool pcm16_mono_16k = false;
    for (size_t pos = 12; pos + 8 <= b.size();) {
        const size_t size = le(b, pos + 4, 4);
        const size_t body = pos + 8;
        if (b.compare(pos, 4, "fmt ") == 0 && body + 16 <= b.size()) {
            pcm16_mono_16k = le(b, body, 2) == 1 && le(b, body + 2, 2) == 1 && le(b, body + 4, 4) == 16000 &&
                             le(b, body + 14, 2) == 16;
        } else if (b.compare(pos, 4, "data") == 0) {
            if (!pcm16_mono_16k) {
                why = path + ": not 16 kHz mono 16-bit PCM";
                return {};
            }
            // A declared size past the end of the file is cut to what is there, and an odd last
            // byte is dropped.
            const size_t end = std::min(b.size(), body + size);
            std::vector<float> samples((end - body) / 2);
            for (size_t i = 0; i < samples.size(); ++i) {
                // The cast to 16 bits restores the sign: 0xFFFF is -1, not 65535.
                samples[i] = static_cast<float>(static_cast<int16_t>(le(b, body + 2 * i, 2))) / 32768.0f;
            }
            return samples;
        }
        // Chunks are padded to an even length.
        pos = body + size + (size & 1);
    }
    why = path + ": no data chunk";
    return {};
}

} // namespace whisper_test
