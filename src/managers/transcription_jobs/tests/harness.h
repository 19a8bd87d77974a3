/*
 * Wires a job queue to a history, a manager and fakes so that tests can drive it and check what it
 * sends. History and queue both report into one EventLog, and a test blocks on wait_for until the
 * payload it expects arrives. The queue is built on the first call of queue(), from what the
 * harness holds at that moment. The payload helpers spell out the JSON by hand, so tests compare
 * against a fixed wire format rather than against the serializer's own output.
 */
#pragma once

// A job queue over a real history in a temporary folder, with a scripted engine behind a real
// transcription manager, recording every event it sends.

#include "audio_toolkit/audio/utils.h"
#include "fakes.h"
#include "fixtures.h"
#include "managers/transcription_jobs/transcription_jobs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>

namespace sonvera::transcription_jobs::testing {

using namespace std::chrono_literals;
using transcription::testing::EngineScript;

// Events may be recorded on the job thread while a test reads them, so the mutex guards every
// access to the list and of() hands out copies.
class EventLog {
public:
    std::expected<void, std::string> record(std::string_view event, const std::string & payload) {
        {
            std::lock_guard guard(mutex_);
            events_.emplace_back(std::string(event), payload);
        }
        changed_.notify_all();
        return {};
    }
    // The payloads of one event, in order.
    std::vector<std::string> of(std::string_view event) const {
        std::lock_guard guard(mutex_);
        std::vector<std::string> out;
        for (const auto & [name, payload] : events_)
            if (name == event)
                out.push_back(payload);
        return out;
    }
    // Waits until `payload` of "transcription-job" has been sent `times` times.
    bool wait_for(const std::string & payload, std::chrono::seconds limit = 60s, std::size_t times = 1) {
        std::unique_lock guard(mutex_);
        // The predicate counts the whole log once before sleeping and again on each wake, so a
        // payload sent before the call is seen too. With times = 2, an earlier identical payload
        // counts as the first. The result is false when the limit passes first.
        return changed_.wait_for(guard, limit, [&] {
            std::size_t seen = 0;
            for (const auto & [name, sent] : events_)
                seen += name == transcription_job_event && sent == payload;
            return seen >= times;
        });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, std::string>> events_;
};

// Compared as exact text, so member order and the lack of spaces must match
// transcription_job_json.
inline std::string job(std::int64_t id, const std::string & status) {
    return "{\"entry_id\":" + std::to_string(id) + ",\"status\":" + status + "}";
}
inline std::string queued(std::int64_t id) {
    return job(id, R"({"state":"queued"})");
}
inline std::string running(std::int64_t id, int percent) {
    return job(id, "{\"state\":\"running\",\"percent\":" + std::to_string(percent) + "}");
}
inline std::string finished(std::int64_t id) {
    return job(id, R"({"state":"finished"})");
}
// The error goes in unescaped, so a text with quotes or backslashes has to be passed already
// escaped.
inline std::string failed(std::int64_t id, const std::string & error) {
    return job(id, "{\"state\":\"failed\",\"error\":\"" + error + "\"}");
}

// Members are built in declaration order and destroyed in reverse: dir has to come before data,
// whose initializer may ask it for a path. Lambdas given to the history and the queue capture
// this, so the harness must stay in place while they live.
struct Harness {
    // `folder` holds the history when given, so that a second harness can take over a first one's data.
    explicit Harness(std::unique_ptr<transcription::TranscriptionEngine> engine = nullptr,
                     std::shared_ptr<transcription::ModelRegistry> models = nullptr,
                     std::filesystem::path folder = {})
        : data(folder.empty() ? dir.path() : std::move(folder)) {
        auto made = history::HistoryManager::create(
            {data, history::EventEmitter{[this](std::string_view event, const std::string & payload) {
                 return events.record(event, payload);
             }}});
        EXPECT_TRUE(made) << made.error();
        history = std::make_shared<history::HistoryManager>(std::move(*made));

        app->settings.selected_model = "model";
        // Before :: only namespaces, types and templates are looked up, so this reaches the
        // namespace although a parameter is called models too.
        models::ModelInfo record;
        record.id = "model";
        record.name = "Model";
        record.is_downloaded = true;
        registry->records["model"] = record;
        transcription::ManagerParts manager_parts;
        // The script is passed on only when no engine is given.
        manager_parts.engine =
            engine ? std::move(engine) : std::make_unique<transcription::testing::FakeEngine>(script);
        manager_parts.models = models ? std::move(models) : registry;
        manager_parts.app = app;
        manager_parts.idle_cycle = 0ms;
        manager = std::make_shared<transcription::TranscriptionManager>(std::move(manager_parts));
    }

    // The chunker's voice-activity backend; none unless a test gives one.
    std::function<audio_toolkit::VadBackendResult(settings::VadBackend)> vad_factory;

    // The queue, not yet started.
    TranscriptionJobs & queue() {
        // Built once; vad_factory is copied in here, so a test has to set it before the first
        // call.
        if (!jobs) {
            JobParts parts;
            parts.history = history;
            parts.transcription = [this] { return manager; };
            parts.emit = [this](std::string_view event, const std::string & payload) {
                return events.record(event, payload);
            };
            // Reads the flag on each call, so a test can flip dictating while a job runs.
            parts.dictation_in_progress = [this]() -> std::optional<bool> { return dictating.load(); };
            parts.dictation_poll = 20ms;
            parts.vad_factory = vad_factory;
            parts.pending_jobs_file = pending_jobs_file();
            jobs = std::make_unique<TranscriptionJobs>(std::move(parts));
        }
        return *jobs;
    }

    // A dictation entry whose recording holds `samples`.
    std::int64_t add_recording(const std::vector<float> & samples, const std::string & text = "before") {
        const std::string name = "rec-" + std::to_string(++recordings) + ".wav";
        EXPECT_TRUE(audio_toolkit::write_wav_samples(history->recordings_dir() / name, samples));
        history::HistoryEntry entry;
        entry.file_name = name;
        entry.timestamp = 1'700'000'000;
        entry.transcription_text = text;
        auto added = history->add_entry(entry);
        EXPECT_TRUE(added) << added.error();
        return added->id;
    }

    std::filesystem::path pending_jobs_file() const { return data / "transcription_jobs.json"; }

    // A failed lookup and an absent entry give the same marker text, so a test's comparison fails
    // instead of dereferencing nothing.
    std::string text_of(std::int64_t id) const {
        auto entry = history->get_entry_by_id(id);
        return entry && *entry ? (*entry)->transcription_text : "<missing>";
    }

    audio_toolkit::testing::TempDir dir;
    std::filesystem::path data;
    EventLog events;
    std::shared_ptr<history::HistoryManager> history;
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    std::shared_ptr<transcription::testing::FakeRegistry> registry =
        std::make_shared<transcription::testing::FakeRegistry>();
    std::shared_ptr<transcription::testing::FakeApp> app =
        std::make_shared<transcription::testing::FakeApp>();
    std::shared_ptr<transcription::TranscriptionManager> manager;
    std::atomic<bool> dictating{false};
    int recordings = 0;
    // Last, so that the job thread stops before anything it uses goes.
    std::unique_ptr<TranscriptionJobs> jobs;
};

} // namespace sonvera::transcription_jobs::testing
