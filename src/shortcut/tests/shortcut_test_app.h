#pragma once
// A real application handle on the private X server of the test, with a settings store in a fresh
// folder and a transcription coordinator whose messages the test reads. The test runs on the main
// thread and turns the main loop while it waits.

#include "settings/records.h"
#include "settings/secret_store.h"
#include "transcription_coordinator/coordinator.h"

#include <desktop/app.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sonvera::shortcut::testing {

class TestApp {
public:
    // `change` adjusts the stored settings before anything reads them.
    explicit TestApp(const std::function<void(settings::AppSettings &)> & change = {});
    ~TestApp();

    desktop::App & app() { return *app_; }
    const std::shared_ptr<desktop::App> & handle() { return app_; }
    settings::AppSettings stored();
    void change(const std::function<void(settings::AppSettings &)> & change);

    // The coordinator's inputs that arrived so far, taken out.
    std::vector<transcription_coordinator::CoordinatorInput> take_inputs();
    // Turns the main loop until `done` holds (false after a limit only a heavily loaded machine reaches).
    bool wait_for(const std::function<bool()> & done,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Turns the main loop for a while, so that events that would arrive have arrived.
    void settle(std::chrono::milliseconds time = std::chrono::milliseconds(400));
    // Taps a key combination with xdotool ("alt+space") and waits for the coordinator's press and
    // release; answers them (empty when none came).
    std::vector<transcription_coordinator::CoordinatorInput> tap(const std::string & keys);

private:
    std::filesystem::path dir_;
    settings::MemorySecretStore secrets_;
    std::shared_ptr<desktop::App> app_;
    std::optional<transcription_coordinator::CoordinatorReceiver> receiver_;
    std::vector<transcription_coordinator::CoordinatorInput> pending_;
};

// Runs xdotool with these arguments; false when it fails.
bool xdotool(std::initializer_list<std::string> arguments);

// X modifier masks, for ForeignGrab.
inline constexpr unsigned x_control_mask = 1u << 2, x_alt_mask = 1u << 3;

// Another X client holding a key grab on the root window, as another application would.
class ForeignGrab {
public:
    ForeignGrab(const std::string & keysym, unsigned modifiers);
    ~ForeignGrab();
    ForeignGrab(const ForeignGrab &) = delete;
    ForeignGrab & operator=(const ForeignGrab &) = delete;

private:
    void * display_ = nullptr;
    unsigned keycode_ = 0;
    unsigned modifiers_ = 0;
};

// The lines of one log target while it lives ("warning text" per line).
class TargetLog {
public:
    explicit TargetLog(std::string_view target);
    ~TargetLog();
    std::vector<std::string> lines() const;
    bool has(const std::string & line) const;

private:
    std::string target_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

} // namespace sonvera::shortcut::testing
