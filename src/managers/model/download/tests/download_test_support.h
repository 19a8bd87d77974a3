#pragma once

#include "managers/model/download/clock.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace sonvera::models::testing {

// A child process whose first output line is read at start (unless the wait is zero); stopped (SIGTERM, then
// SIGKILL) on destruction. The child dies with the test too.
class ServerProcess {
public:
    ServerProcess(std::vector<std::string> argv, std::chrono::milliseconds ready_within);
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess & operator=(const ServerProcess &) = delete;
    const std::string & first_line() const { return first_line_; }
    bool running();

private:
    pid_t pid_ = -1;
    std::string first_line_;
};

// The scripted hub and file host of fake_hub.py, on two loopback ports.
class FakeHub {
public:
    explicit FakeHub(const nlohmann::json & scenario);
    std::string hub_url() const;
    std::string files_url() const;
    // The requests seen so far, each {"server", "method", "path", "range", "authorization"}.
    nlohmann::json log() const;
    // The bytes the hub serves for a file of the scenario (seeded like the script).
    static std::string content(std::uint64_t size, int seed);

private:
    std::filesystem::path scenario_path_;
    std::unique_ptr<ServerProcess> process_;
    int hub_port_ = 0;
    int files_port_ = 0;
};

// nginx serving one folder on a loopback port, with its own configuration in a temporary folder.
class Nginx {
public:
    explicit Nginx(const std::filesystem::path & root);
    ~Nginx();
    std::string url() const;

private:
    std::filesystem::path dir_;
    std::unique_ptr<ServerProcess> process_;
    int port_ = 0;
};

// A clock that only moves when waited on: each wait jumps to its deadline at once. Records the waits.
class JumpingClock final : public Clock {
public:
    time_point now() const override;
    bool wait_until(const CancellationToken & token, time_point until) const override;
    std::vector<std::chrono::milliseconds> waits() const;

private:
    mutable std::mutex mutex_;
    mutable time_point now_{std::chrono::hours(1000)};
    mutable std::vector<std::chrono::milliseconds> waits_;
};

// The steady clock, with every wait's length recorded.
class RecordingClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    bool wait_until(const CancellationToken & token, time_point until) const override;
    std::vector<std::chrono::milliseconds> waits() const;

private:
    mutable std::mutex mutex_;
    mutable std::vector<std::chrono::milliseconds> waits_;
};

// A fresh directory, removed afterwards.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::filesystem::path & path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path & path);
void write_bytes(const std::filesystem::path & path, std::string_view bytes);
int free_loopback_port();

} // namespace sonvera::models::testing
