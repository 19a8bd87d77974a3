/*
 * Gives the audio tests an application that lives in memory and a log they can search. A sink
 * installed as spdlog's default logger before main stores the text of what is logged, and the log
 * helpers read or clear that one list, which the whole process shares. The fake application guards
 * its settings and emitted events with one mutex and hands out copies.
 */
#include "audio_test_support.h"

#include "settings/defaults.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>

namespace sonvera::audio::testing {
namespace {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> snapshot() {
        std::lock_guard guard(mutex_);
        return lines;
    }
    void clear() {
        std::lock_guard guard(mutex_);
        lines.clear();
    }

protected:
    // base_sink calls this with mutex_ already held, so it must not lock again. Only the message
    // text is kept, without time or level.
    void sink_it_(const spdlog::details::log_msg & msg) override {
        lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

private:
    std::vector<std::string> lines;
};

// The local static is built on first use, so it works during static initialization too.
std::shared_ptr<CaptureSink> & capture() {
    static auto sink = [] {
        auto made = std::make_shared<CaptureSink>();
        auto logger = std::make_shared<spdlog::logger>("audio-tests", made);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
        return made;
    }();
    return sink;
}

// Installed before main, so the first test already logs into the capture.
[[maybe_unused]] const bool installed = (capture(), true);

} // namespace

settings::AppSettings FakeAudioApp::initial() {
    auto s = settings::default_settings();
    s.vad_backend = settings::VadBackend::earshot;
    return s;
}

settings::AppSettings FakeAudioApp::get_settings() const {
    std::lock_guard guard(lock_);
    return settings_;
}

std::expected<void, std::string>
FakeAudioApp::update_settings(const std::function<void(settings::AppSettings &)> & change) const {
    std::lock_guard guard(lock_);
    // The callback runs under the lock and must not call back into this object.
    change(settings_);
    return {};
}

void FakeAudioApp::emit(std::string_view event, const std::string & payload_json) const {
    std::lock_guard guard(lock_);
    events_.emplace_back(std::string(event), payload_json);
}

void FakeAudioApp::change(const std::function<void(settings::AppSettings &)> & edit) {
    (void)update_settings(edit);
}

std::vector<std::pair<std::string, std::string>> FakeAudioApp::events(std::string_view name) const {
    std::lock_guard guard(lock_);
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto & e : events_)
        if (e.first == name)
            found.push_back(e);
    return found;
}

std::vector<std::string> log_texts() {
    return capture()->snapshot();
}

int count_log(const std::string & part) {
    int n = 0;
    for (const auto & line : capture()->snapshot())
        if (line.find(part) != std::string::npos)
            ++n;
    return n;
}

void clear_log() {
    capture()->clear();
}

std::filesystem::path built_resource_dir() {
    return SONVERA_AUDIO_RESOURCE_DIR;
}

std::filesystem::path model_cache_dir() {
    const char * cache = std::getenv("SONVERA_CACHE");
    const char * home = std::getenv("HOME");
    // An unset or empty SONVERA_CACHE falls back to HOME: "/tmp/c" gives /tmp/c/models/gguf, while
    // HOME=/h gives /h/.cache/sonvera/models/gguf.
    const std::filesystem::path base =
        cache != nullptr && *cache != '\0'
            ? std::filesystem::path(cache)
            : std::filesystem::path(home != nullptr ? home : "") / ".cache" / "sonvera";
    return base / "models" / "gguf";
}

} // namespace sonvera::audio::testing
