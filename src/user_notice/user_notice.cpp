/*
 * Logs a notice, emits it to the app as an event and sends it to the desktop's notification
 * server. Logging happens at once on the calling thread; the rest is posted to the main thread. If
 * the server does not take an error, the main window is brought up through the NoticeWindow held
 * in the app's state.
 */
#include "user_notice/user_notice.h"

#include "user_notice/desktop_notification.h"

#include "logging/target_log.h"

#include <nlohmann/json.hpp>

namespace sonvera::user_notice {
namespace {

constexpr std::string_view notice_target = "tarvo_app_lib::notice";

} // namespace

std::string user_notice_json(const UserNotice & notice) {
    // dump() throws on strings that are not valid UTF-8, so title and body must be.
    return nlohmann::json{{"level", notice.level == UserNotice::Level::error ? "error" : "info"},
                          {"title", notice.title},
                          {"body", notice.body}}
        .dump();
}

void show_user_notice(desktop::App & app, UserNotice notice) {
    auto & log = logging::target_log(notice_target);
    log.log(notice.level == UserNotice::Level::error ? spdlog::level::warn : spdlog::level::info,
            "Notice for the user: {}: {}", notice.title, notice.body);
    // The app is held weakly, so a queued notice does not keep it alive; if it is gone by then,
    // the log entry is all that remains.
    app.post_to_main([weak = app.weak_from_this(), notice = std::move(notice)] {
        auto app = weak.lock();
        if (!app)
            return;
        app->emit("user-notice", user_notice_json(notice));
        // The answer can come after this closure is gone, so it carries its own copies of the weak
        // pointer and the level.
        send_desktop_notification(notice, [weak, level = notice.level](bool delivered) {
            auto & log = logging::target_log(notice_target);
            if (delivered) {
                log.info("The notice went to the desktop's notification server");
                return;
            }
            // An error must reach the user now; an information does not bring up the window, so that a
            // start in the background (--start-hidden, launch at login) stays hidden.
            if (level != UserNotice::Level::error) {
                log.info("No notification server answered; an information does not bring up the main window");
                return;
            }
            auto app = weak.lock();
            auto window = app ? app->state<NoticeWindow>() : nullptr;
            log.info("No notification server answered; the main window shows the notice");
            if (window && window->present)
                window->present();
        });
    });
}

} // namespace sonvera::user_notice
