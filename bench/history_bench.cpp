// History latency with a large history: storing a dictation, paging, and the retention pass that
// follows every dictation.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "commands/history/history_commands.h"
#include "managers/history/history_manager.h"

namespace {

using sonvera::history::HistoryEntry;
using sonvera::history::HistoryManager;

// Seeds one history database with generated rows, then times adding an entry, reading pages and
// the retention pass against it. Each benchmark gets the database from history(), which builds it
// on the first call, ahead of the timed loop, so the seeding is not measured. The state carries
// over: rows that BM_AddEntry inserts stay in the table for the benchmarks run after it.
constexpr int seeded_rows = 100'000;

// One history of 100,000 dictations in a temporary folder, shared by every benchmark of the run.
struct LargeHistory {
    // Must stay declared before manager: members are initialised in declaration order, and the
    // manager is created from this path.
    std::filesystem::path dir;
    HistoryManager manager;

    static std::filesystem::path fresh_dir() {
        std::random_device seed;
        auto dir =
            std::filesystem::temp_directory_path() / ("sonvera-history-bench-" + std::to_string(seed()));
        std::filesystem::create_directories(dir);
        return dir;
    }

    // Accepts every event and reports success, since an empty expected<void> holds a value; no
    // window is needed.
    static sonvera::history::EventEmitter quiet_windows() {
        return {[](std::string_view, const std::string &) -> std::expected<void, std::string> { return {}; }};
    }

    LargeHistory() : dir(fresh_dir()), manager(HistoryManager::create({dir, quiet_windows(), {}}).value()) {
        auto db = manager.get_connection().value();
        // One statement inserts all rows, with i running from 1 to 100,000. Row 1 becomes
        // tarvo-1600000001.wav; every 50th row is saved, giving 2,000 saved and 98,000 unsaved.
        const std::string seed_sql =
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(seeded_rows) +
            ") INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, "
            "language, language_source) SELECT 'tarvo-' || (1600000000 + i) || '.wav', 1600000000 + i, i % "
            "50 = 0, "
            "'September 13, 2020 - 12:26PM', 'a dictation of about twenty words, as most dictations are "
            "short "
            "sentences spoken into a text field', 'en', 'selected' FROM n";
        // Without the rows the timings would describe a nearly empty table, so the run stops here.
        if (!db.execute_batch(seed_sql.c_str()))
            std::abort();
    }
    ~LargeHistory() { std::filesystem::remove_all(dir); }
};

LargeHistory & history() {
    static LargeHistory instance;
    return instance;
}

void BM_AddEntry(benchmark::State & state) {
    auto & h = history();
    HistoryEntry entry;
    entry.file_name = "tarvo-1700000000.wav";
    entry.timestamp = 1'700'000'000;
    entry.transcription_text = "a dictation of about twenty words, as most dictations are short sentences";
    for (auto _ : state)
        benchmark::DoNotOptimize(h.manager.add_entry(entry));
}
BENCHMARK(BM_AddEntry)->Unit(benchmark::kMicrosecond);

void BM_FirstPage(benchmark::State & state) {
    auto & h = history();
    for (auto _ : state)
        benchmark::DoNotOptimize(sonvera::commands::get_history_entries(h.manager, std::nullopt, 30));
}
BENCHMARK(BM_FirstPage)->Unit(benchmark::kMicrosecond);

void BM_PageInTheMiddle(benchmark::State & state) {
    auto & h = history();
    for (auto _ : state) {
        // The position comes from the seed count, 50,000, so it stays put however many rows
        // BM_AddEntry has added.
        benchmark::DoNotOptimize(sonvera::commands::get_history_entries(h.manager, seeded_rows / 2, 30));
    }
}
BENCHMARK(BM_PageInTheMiddle)->Unit(benchmark::kMicrosecond);

void BM_AllEntries(benchmark::State & state) {
    auto & h = history();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            sonvera::commands::get_history_entries(h.manager, std::nullopt, std::nullopt));
    }
}
BENCHMARK(BM_AllEntries)->Unit(benchmark::kMillisecond);

// The pass after each dictation when nothing is beyond the limit: a scan of every unsaved dictation.
void BM_RetentionNothingToDelete(benchmark::State & state) {
    auto & h = history();
    // The 98,000 unsaved seeded rows lie far below this limit, so an iteration leaves them for the
    // next one to scan.
    const sonvera::history::RetentionPolicy keep_all{1'000'000,
                                                     sonvera::history::RetentionPeriod::preserve_limit};
    for (auto _ : state)
        benchmark::DoNotOptimize(h.manager.cleanup_old_entries(keep_all));
}
BENCHMARK(BM_RetentionNothingToDelete)->Unit(benchmark::kMillisecond);

} // namespace
