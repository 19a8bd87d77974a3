/*
 * Gives the audio tests their scratch directories, child processes and sample files. The speech
 * helper chains them: espeak-ng writes a WAV file, sox turns it into raw floats, and the result is
 * read back into memory. A failed child is reported as false by the runner and becomes an
 * exception in the speech helper.
 */
#include "fixtures.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

extern char ** environ;

namespace sonvera::audio_toolkit::testing {

TempDir::TempDir() {
    std::random_device seed;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = std::filesystem::temp_directory_path() / ("sonvera-audio-" + std::to_string(seed()));
        // The call returns false when the directory already exists, so a name clash draws a new
        // number instead of sharing another run's directory.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
    // The overload with an error code reports failure without throwing a filesystem error, which
    // must not escape a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

bool run_program(const std::vector<std::string> & argv) {
    // The pointers borrow the strings in argv, which outlive the spawn call. The array must end in
    // a null pointer.
    std::vector<char *> args;
    for (const auto & arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // Searches PATH for the program and returns an error number directly. On an error there is no
    // child to wait for.
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return false;
    // A child ended by a signal has no exit code and counts as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<float> read_f32(const std::filesystem::path & path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The division drops an incomplete last sample: 10 bytes give 2 floats. A file that cannot be
    // opened gives an empty vector.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

void write_f32(const std::filesystem::path & path, const std::vector<float> & samples) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(samples.data()),
              std::streamsize(samples.size() * sizeof(float)));
}

// The file names are fixed, so a second call with the same directory overwrites the first clip's
// files, but not the samples already returned.
std::vector<float> speech_16k(const TempDir & dir, const std::string & text) {
    const auto wav = dir / "speech.wav";
    const auto raw = dir / "speech.f32";
    if (!run_program({"espeak-ng", "-w", wav.string(), text}))
        throw std::runtime_error("espeak-ng failed");
    if (!run_program({"sox", wav.string(), "-t", "f32", "-r", "16000", "-c", "1", raw.string()}))
        throw std::runtime_error("sox failed");
    return read_f32(raw);
}

} // namespace sonvera::audio_toolkit::testing
