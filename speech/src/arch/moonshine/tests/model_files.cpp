/*
 * Gives the tests model paths, speech samples, JSON tables and word error counts. speak chains the
 * audio part: it makes a scratch folder, runs two external programs through run_program, loads the
 * result with read_wav and deletes the folder. Functions that take `why` report failure by an
 * empty or false result and put the reason there, while the JSON readers let the parser throw.
 * word_errors splits both texts with words first, so case and punctuation don't count as errors.
 */
#include "model_files.h"

#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace moonshine_test {
namespace {

// argv is taken by value because execvp wants writable char pointers; args points into those
// strings and must end with a null pointer.
bool run_program(std::vector<std::string> argv, std::string & why) {
    std::vector<char *> args;
    for (std::string & a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        why = "fork failed";
        return false;
    }
    if (pid == 0) {
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit ends the child without running the parent's exit
        // handlers or flushing its copied stdio buffers, and the non-zero code tells the parent.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code, so it is tested for separately and counts as a
    // failure too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = argv[0] + " failed (is it installed?)";
        return false;
    }
    return true;
}

// Little-endian read; the caller checks that four bytes are there. Each byte goes through uint8_t
// first, or one of 0x80 and above could be sign-extended and spoil the higher bits. Bytes 80 3E 00
// 00 give 0x3E80, which is 16000.
uint32_t u32(const std::string & b, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

uint16_t u16(const std::string & b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

} // namespace

std::string cached_model(const std::string & name, std::string & why) {
    const char * cache = std::getenv("SONVERA_CACHE");
    std::filesystem::path base;
    // A variable that is set but empty counts as unset, and the folder under HOME is used.
    if (cache != nullptr && *cache != '\0') {
        base = cache;
    } else {
        const char * home = std::getenv("HOME");
        base = std::filesystem::path(home != nullptr ? home : "") / ".cache" / "sonvera";
    }
    const std::filesystem::path path = base / "models" / "gguf" / name;
    if (!std::filesystem::exists(path)) {
        why = "the trained model " + path.string() +
              " is missing: run scripts/setup (scripts/fetch-models) first";
        return {};
    }
    return path.string();
}

std::vector<float> read_wav(const std::string & path, std::string & why) {
    std::ifstream in(path, std::ios::binary);
    // A file that can't be opened reads as an empty string, so it is reported as not being a WAV
    // file.
    const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
        why = path + ": not a WAV file";
        return {};
    }
    bool pcm16_mono_16k = false;
    // Walks the chunks, each an 8-byte header of id and size followed by its body. The format must
    // come before the data, since the flag starts false; unknown chunks are skipped.
    for (size_t pos = 12; pos + 8 <= b.size();) {
        const std::string id = b.substr(pos, 4);
        const size_t size = u32(b, pos + 4);
        const size_t body = pos + 8;
        if (id == "fmt " && body + 16 <= b.size()) {
            pcm16_mono_16k = u16(b, body) == 1 && u16(b, body + 2) == 1 && u32(b, body + 4) == 16000 &&
                             u16(b, body + 14) == 16;
        } else if (id == "data") {
            if (!pcm16_mono_16k) {
                why = path + ": not 16 kHz mono 16-bit PCM";
                return {};
            }
            // Clipped to the file, so a size larger than what is there yields just the samples
            // present: with body at 44, a size of 100 and a 48-byte file, two samples come out.
            const size_t end = std::min(b.size(), body + size);
            std::vector<float> samples((end - body) / 2);
            for (size_t i = 0; i < samples.size(); ++i) {
                // The cast to int16_t restores the sign; -32768 becomes -1.0 and 16384 becomes
                // 0.5.
                samples[i] = static_cast<float>(static_cast<int16_t>(u16(b, body + 2 * i))) / 32768.0f;
            }
            return samples;
        }
        // Chunk bodies are padded to an even length, so a size of 5 moves on by 6.
        pos = body + size + (size & 1);
    }
    why = path + ": no data chunk";
    return {};
}

std::vector<float> speak(const std::string & text, std::string & why) {
    char folder[] = "/tmp/moonshine-speech-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        why = "mkdtemp failed";
        return {};
    }
    const std::string raw = std::string(folder) + "/espeak.wav";
    const std::string wav = std::string(folder) + "/speech.wav";
    std::vector<float> samples;
    // The second program runs only if the first succeeded. After any failure samples stays empty,
    // and the folder is still removed below.
    if (run_program({"espeak-ng", "-v", "en-us", "-s", "150", "-w", raw, text}, why) &&
        run_program({"sox", "-D", raw, "-r", "16000", "-c", "1", "-b", "16", wav, "pad", "0.3", "0.3"},
                    why)) {
        samples = read_wav(wav, why);
    }
    std::filesystem::remove_all(folder);
    return samples;
}

nlohmann::json read_json(const std::string & path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
}

std::vector<std::string> read_string_array(const std::string & path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in).get<std::vector<std::string>>();
}

std::vector<std::string> words(const std::string & text) {
    std::vector<std::string> out;
    std::string current;
    for (const char c : text) {
        // std::isalnum and std::tolower are undefined for negative values, which a plain char can
        // hold.
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) != 0 || c == '\'') {
            current += static_cast<char>(std::tolower(u));
        } else if (!current.empty()) {
            out.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is emptied before the next word.
            current.clear();
        }
    }
    if (!current.empty()) {
        out.push_back(current);
    }
    return out;
}

// Edit distance over words, with insertions, deletions and substitutions costing 1 each, kept in a
// single row. "a b c" against "a c" goes from 0 1 2 through 1 0 1 and 2 1 1 to 3 2 1, so the
// result is 1.
int word_errors(const std::string & reference, const std::string & hypothesis) {
    const std::vector<std::string> ref = words(reference);
    const std::vector<std::string> hyp = words(hypothesis);
    std::vector<int> row(hyp.size() + 1);
    for (size_t j = 0; j <= hyp.size(); ++j) {
        row[j] = static_cast<int>(j);
    }
    for (size_t i = 1; i <= ref.size(); ++i) {
        // Keeps the previous row's value at j - 1, which the single row has already overwritten by
        // the time it is needed.
        int diagonal = row[0];
        row[0] = static_cast<int>(i);
        for (size_t j = 1; j <= hyp.size(); ++j) {
            const int above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (ref[i - 1] != hyp[j - 1] ? 1 : 0)});
            diagonal = above;
        }
    }
    return row[hyp.size()];
}

} // namespace moonshine_test
