#pragma once
// One application for the test process: a real settings store in a temporary folder with the API keys
// in the session's Secret Service, the setting commands in a command table, and services that record
// what the commands hand them.

#include "commands/settings_table/setting_commands.h"
#include "commands/settings_table/setting_services.h"
#include "settings/store.h"
#include "json/writer.h"

#include <desktop/app.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sonvera::commands::testing {

struct Answered {
    bool ok = false;
    std::string body;
};

// What the services were asked to do, in order ("autostart true", "event settings-changed {...}").
class Record {
public:
    void add(std::string entry);
    std::vector<std::string> take();

private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

struct World {
    std::filesystem::path dir;
    std::shared_ptr<desktop::App> app;
    std::unique_ptr<settings::SecretStore> secrets;
    std::shared_ptr<settings::SettingsEnvironment> env;
    std::shared_ptr<SettingServices> services;
    Record record;
    CommandTable table = CommandTable::from_descriptions();
};

World & world();
// Dispatches through the table as the front end does, from the given window.
Answered call(const std::string & name, std::string args, const std::string & window = "main");
settings::AppSettings stored();
// Runs the main thread's pending work.
void pump_main_loop();

} // namespace sonvera::commands::testing
