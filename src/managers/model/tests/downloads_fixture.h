/*
 * Builds the setting that download tests run in and keeps what they need to look back on.
 * hub_scenario turns a flat list of files into the JSON that DownloadWorld hands to its FakeHub;
 * the constructor then directs the HF_ENDPOINT variable and the mirror to that hub and sets short
 * time limits. Afterwards a test can consult the hub's request log, the app's events and the
 * captured log lines.
 */
#pragma once
// A model manager over a sandboxed home and hub cache, pointed at a scripted hub, with its log lines
// and events kept for the test.

#include "download_test_support.h"
#include "managers/model/checkpoint_converter.h"
#include "managers/model/download/sha256.h"
#include "managers/model/model_log.h"
#include "managers/model/model_manager.h"
#include "model_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <functional>

namespace sonvera::models::testing {

inline const std::string hub_commit = "89abcdef0123456789abcdef0123456789abcdef";

inline std::string sha256_of(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish_hex();
}

// Log lines of model management while the object lives.
class LogCapture {
public:
    // The ring holds 4096 lines and drops the oldest beyond that, so counts are exact only below
    // this number. The pattern keeps the bare message, without time or level.
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
        sink_->set_pattern("%v");
        model_log().sinks().push_back(sink_);
        model_log().set_level(spdlog::level::debug);
    }
    ~LogCapture() {
        // The logger outlives this object, so the sink is taken out again, and only this one:
        // other sinks stay attached.
        auto & sinks = model_log().sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    std::vector<std::string> lines() const { return sink_->last_formatted(); }
    // Counts the lines that contain the fragment, not its occurrences: a line that has it twice
    // counts once.
    int count(std::string_view fragment) const {
        int n = 0;
        for (const std::string & line : lines())
            n += line.find(fragment) != std::string::npos;
        return n;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// An app that can look at the manager when an event goes out.
class WatchingApp : public FakeApp {
public:
    using FakeApp::FakeApp;
    std::function<void(std::string_view, const std::string &)> on_emit;
    // The hook runs before the base class gets the event, so a test sees the manager's state at
    // the moment of sending.
    void emit(std::string_view event, const std::string & payload) const override {
        if (on_emit)
            on_emit(event, payload);
        FakeApp::emit(event, payload);
    }
    std::vector<std::string> event_names() const {
        std::vector<std::string> names;
        for (const auto & e : events)
            names.push_back(e.event);
        return names;
    }
    // Needs the exact event name, unlike LogCapture::count, which accepts a fragment.
    int count(std::string_view name) const {
        int n = 0;
        for (const auto & e : events)
            n += e.event == name;
        return n;
    }
};

struct DownloadWorld {
    explicit DownloadWorld(const nlohmann::json & scenario, ModelMap models = {})
        : hub(scenario), endpoint("HF_ENDPOINT", hub.hub_url()),
          manager(std::make_unique<ModelManager>(app, box.models, std::move(models))) {
        std::filesystem::create_directories(box.models);
        DownloadConfig & config = manager->download_config();
        config.mirror_base_url = hub.files_url() + "/mirror";
        config.transfer.stall_limit = std::chrono::milliseconds(5000);
        config.transfer.heartbeat = std::chrono::milliseconds(100);
        config.hub_stall_limit = std::chrono::milliseconds(1000);
        config.hub_tick = std::chrono::milliseconds(150);
        config.hub_grace = std::chrono::milliseconds(100);
        config.hub_pause_unit = std::chrono::milliseconds(7);
        // The manager gets a plain pointer to the clock, so the clock has to outlive it.
        config.clock = &clock;
        config.language_detector = [] { return std::optional<catalog::LanguageDetectorSpec>(); };
        // Conversions run as in the application: in a child of the sonvera executable of this build.
        convert_child::ConversionLaunch conversion;
        conversion.program = SONVERA_EXECUTABLE;
        config.convert_checkpoint = converter_in_child(std::move(conversion));
    }
    // Requests in the order of the hub's log; an empty method matches every method of that server.
    std::vector<nlohmann::json> requests(std::string_view server, std::string_view method = "") const {
        std::vector<nlohmann::json> out;
        for (const nlohmann::json & entry : hub.log())
            if (entry["server"] == server && (method.empty() || entry["method"] == method))
                out.push_back(entry);
        return out;
    }

    // The order of these members is part of the design. The endpoint needs the hub's address, the
    // app needs the sandbox, and the manager needs both the app and the sandbox. Destruction runs
    // backwards, so the manager goes before the clock it points to and before the hub. The log
    // capture comes last and therefore misses lines written while the manager is constructed.
    ModelSandbox box;
    FakeHub hub;
    ScopedEnv endpoint;
    std::shared_ptr<WatchingApp> app = std::make_shared<WatchingApp>(box.data);
    RecordingClock clock;
    std::unique_ptr<ModelManager> manager;
    LogCapture logs;
};

inline nlohmann::json hub_scenario(nlohmann::json files, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json repos = nlohmann::json::object();
    for (auto & [key, spec] : files.items()) {
        // "org/name/file", where the file may sit in a folder of the repository.
        const auto slash = key.find('/', key.find('/') + 1);
        repos[key.substr(0, slash)]["commit"] = hub_commit;
        repos[key.substr(0, slash)]["files"][key.substr(slash + 1)] = spec;
    }
    // Starts from the caller's extra keys. A "repos" entry among them would be replaced by the one
    // built here.
    nlohmann::json scenario = extra;
    scenario["repos"] = repos;
    return scenario;
}

} // namespace sonvera::models::testing
