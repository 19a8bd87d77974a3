#pragma once
// What the start-up did to the user's files that the user must hear about once, in the main window:
// an unreadable history or settings file kept aside while a new one took its place, or a damaged
// settings file kept aside while what could be read of it was kept.

#include <mutex>
#include <string>
#include <vector>

namespace sonvera::app {

struct StartUpNotice {
    std::string kind; // "history_database_kept", "settings_file_kept" or "settings_file_repaired"
    std::string kept_as;
};

class StartUpNotices {
public:
    void add(StartUpNotice notice);
    // The notices not yet taken; each is handed out once.
    std::vector<StartUpNotice> take();

private:
    std::mutex mutex_;
    std::vector<StartUpNotice> notices_;
};

} // namespace sonvera::app
