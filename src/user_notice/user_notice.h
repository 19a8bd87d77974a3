#pragma once
// A notice for the user where the user is, not only in the log: a dictation whose text did not arrive,
// a shortcut that cannot be had, a recording refused for want of a model, or a default chosen for this
// desktop. One place shows them all: as a desktop notification, and as the "user-notice" event that
// the main window shows; where no notification server answers, the main window comes up to show an
// error.

#include <desktop/app.h>

#include <functional>
#include <string>

namespace sonvera::user_notice {

struct UserNotice {
    enum class Level { info, error };
    Level level = Level::error;
    std::string title;
    std::string body;
};

// The "user-notice" payload: {"level":"error","title":...,"body":...}.
std::string user_notice_json(const UserNotice & notice);

// How the main window is brought up when nothing else can show a notice; managed by the application.
struct NoticeWindow {
    std::function<void()> present;
};

// Any thread: the work is done on the main thread.
void show_user_notice(desktop::App & app, UserNotice notice);

} // namespace sonvera::user_notice
