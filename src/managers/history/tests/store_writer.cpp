// Stores dictation entries into the history of the data directory given as its one argument until it is
// killed. After each stored entry it prints "<id> <n>" on a line of its own, n counting from 0; the
// entry's text is history_writer_text(n).
#include "history_writer_text.h"
#include "managers/history/history_log.h"
#include "managers/history/history_manager.h"

#include <cstdio>

int main(int argc, char ** argv) {
    using namespace sonvera::history;
    if (argc != 2)
        return 2;
    history_log().set_level(spdlog::level::off); // standard output carries the ids only
    EventEmitter quiet{
        [](std::string_view, const std::string &) -> std::expected<void, std::string> { return {}; }};
    auto manager = HistoryManager::create({argv[1], quiet, {}});
    if (!manager) {
        std::fprintf(stderr, "%s\n", manager.error().c_str());
        return 1;
    }
    for (long n = 0;; ++n) {
        HistoryEntry entry;
        entry.file_name = "tarvo-" + std::to_string(n) + ".wav";
        entry.timestamp = 1'700'000'000 + n;
        entry.transcription_text = testing::history_writer_text(n);
        auto stored = manager->add_entry(std::move(entry));
        if (!stored) {
            std::fprintf(stderr, "%s\n", stored.error().c_str());
            return 1;
        }
        std::printf("%lld %ld\n", static_cast<long long>(stored->id), n);
        std::fflush(stdout);
    }
}
