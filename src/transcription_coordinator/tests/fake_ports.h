#pragma once

#include "transcription_coordinator/machine.h"

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sonvera::transcription_coordinator::testing {

// Records what the machine did as one line per step: "start transcribe", "stop transcribe", "started".
struct FakePorts final : CoordinatorPorts {
    std::set<std::string> known{"transcribe", "transcribe_with_post_process"};
    bool start_records = true; // whether a start leaves the recorder running
    bool recording = false;
    std::vector<std::string> log;
    std::mutex mutex;

    bool run_action(const std::string & binding_id, const std::string &, bool start) override {
        std::lock_guard lock(mutex);
        if (!known.contains(binding_id))
            return false;
        log.push_back((start ? "start " : "stop ") + binding_id);
        recording = start ? start_records : false;
        return true;
    }
    bool is_recording() override { return recording; }
    void emit_recording_state(RecordingPhase phase) override {
        std::lock_guard lock(mutex);
        log.emplace_back(phase_word(phase));
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex);
        return log;
    }
};

} // namespace sonvera::transcription_coordinator::testing
