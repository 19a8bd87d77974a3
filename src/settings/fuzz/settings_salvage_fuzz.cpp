// Feeds arbitrary bytes to the settings loader as the settings file: a damaged file must still give a
// complete record, and what the loader writes back must read directly (no second salvage) to the same
// record, so a salvaged file settles after one start.
#include "json/reader.h"
#include "settings/deserialize.h"
#include "settings/json_forms.h"
#include "settings/key_value_store.h"
#include "settings/store.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <spdlog/spdlog.h>

namespace {

namespace fs = std::filesystem;
using namespace sonvera::settings;

const fs::path & store_path() {
    static const fs::path path = [] {
        // A memory-backed folder where there is one: every save syncs the file.
        const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        const fs::path dir = base / ("sonvera-settings-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        return dir / std::string(settings_store_file_name);
    }();
    return path;
}

void remove_store_folder() {
    std::error_code ec;
    fs::remove_all(store_path().parent_path(), ec);
}

std::string read_text(const fs::path & path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Loads the file as it is now on disk: the store keeps one object per path, so it is told to read again.
std::expected<AppSettings, std::string> load(const SettingsEnvironment & env) {
    auto store = KeyValueStore::open(env.store_path);
    if (!store || !(*store)->reload())
        std::abort();
    return get_settings(env);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    spdlog::set_level(spdlog::level::off);
    store_path(); // made before the exit handler, so it outlives it
    std::atexit(remove_store_folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t * data, std::size_t size) {
    SettingsEnvironment env;
    env.store_path = store_path();
    env.system_languages = {"de-DE", "en-US"};
    {
        std::ofstream out(env.store_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    }
    const auto first = load(env);
    if (!first)
        std::abort(); // only a store that cannot be opened may fail

    const auto document = sonvera::json::parse(read_text(env.store_path));
    if (!document || !document->is_object())
        std::abort();
    const auto * stored = document->as_object().find("settings");
    if (stored == nullptr || !deserialize_settings(*stored))
        std::abort(); // the written-back record needs no salvage

    const auto second = load(env);
    if (!second || !(to_json_value(*second) == to_json_value(*first)))
        std::abort();
    return 0;
}
