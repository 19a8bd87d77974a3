#pragma once

// A private PulseAudio server for one test: its own runtime folder (which this process then uses for
// every client connection), a null sink and a pipe source "mic" whose fifo the test writes into.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace recorder::testing {

class PulseServer {
public:
    // Starts the server and points this process's clients at it; empty with the reason on failure.
    static std::unique_ptr<PulseServer> start(std::uint32_t rate, std::uint16_t channels, std::string & why);
    // Starts another server in the same folder (after kill), for the reconnection test.
    bool restart(std::string & why);
    ~PulseServer();

    // Kills the server at once (SIGKILL) and waits for it.
    void kill_now();
    // Runs pactl against the server; answers its exit status and standard output.
    int pactl(const std::vector<std::string> & args, std::string * out = nullptr) const;
    // Writes s16le frames into the pipe source at `speed` times real time.
    bool feed(std::span<const std::int16_t> samples, double speed = 4.0);

    const std::filesystem::path & folder() const { return folder_; }
    std::uint32_t rate() const { return rate_; }
    std::uint16_t channels() const { return channels_; }

private:
    PulseServer() = default;
    bool launch(std::string & why);

    std::filesystem::path folder_;
    std::uint32_t rate_ = 0;
    std::uint16_t channels_ = 0;
    pid_t pid_ = -1;
    int fifo_ = -1;
};

// espeak-ng speech of `text` as s16le at `rate` with `channels` (the same voice in each channel), with
// 0.3 s of silence before and after.
std::vector<std::int16_t> speech_pcm(const std::string & text, std::uint32_t rate, std::uint16_t channels,
                                     std::string & why);

// Words of a text, lower case, letters and digits only.
std::vector<std::string> words(const std::string & text);
// Word-level edit distance.
int word_errors(const std::string & reference, const std::string & hypothesis);

} // namespace recorder::testing
