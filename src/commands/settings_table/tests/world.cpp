/*
 * Builds the one application that the setting tests of a process share and gives them ways to use
 * it. The first call of world() creates the folder, the application, the settings environment and
 * the command table, and fills the services with functions that write to the record. call() sends
 * a command through that table and waits for its reply, and stored() reads the settings back from
 * the same environment. Because all of this lasts until the process ends, settings and windows
 * carry over from one test to the next.
 */
#include "world.h"

#include "settings/keyring_cache.h"

#include "log_capture.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fmt/format.h>

#include <future>
#include <random>
#include <thread>

namespace sonvera::commands::testing {

namespace fs = std::filesystem;

void Record::add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
}

std::vector<std::string> Record::take() {
    std::lock_guard lock(mutex_);
    // The list is emptied under the same lock, so each call returns only what was added since the
    // one before.
    return std::exchange(entries_, {});
}

namespace {

const char * implementation_name(settings::KeyboardImplementation implementation) {
    return implementation == settings::KeyboardImplementation::tarvo_keys ? "tarvo_keys" : "os_shortcuts";
}

void record_services(World & w) {
    auto & s = *w.services;
    // The lambdas keep this raw pointer, which stays valid because the World is never deleted.
    auto * r = &w.record;
    s.apply_autostart = [r](bool on) { r->add(fmt::format("autostart {}", on)); };
    s.set_tray_visibility = [r](bool on) { r->add(fmt::format("tray {}", on)); };
    s.sync_tray = [r] { r->add("sync_tray"); };
    s.suspend_all_shortcuts = [r] { r->add("suspend"); };
    s.resume_all_shortcuts = [r] { r->add("resume"); };
    s.register_shortcut = [r](const settings::ShortcutBinding & b, settings::KeyboardImplementation i) {
        r->add(fmt::format("register {} {}", b.id, implementation_name(i)));
    };
    s.unregister_shortcut = [r](const settings::ShortcutBinding & b, settings::KeyboardImplementation i) {
        r->add(fmt::format("unregister {} {}", b.id, implementation_name(i)));
    };
    s.reconcile_secure_input_fallback = [r] { r->add("reconcile"); };
    // An empty optional means that update checks are not refused.
    s.update_checks_refusal = [] { return std::optional<std::string>(); };
    s.emit = [r](desktop::App &, std::string_view event, std::string payload) {
        r->add(fmt::format("event {} {}", event, payload));
    };
}

} // namespace

World & world() {
    // A local static is initialised once, on the first call, and the World behind the pointer is
    // left alive until exit.
    static World * w = [] {
        engine_supervisor::testing::capture_logs();
        auto * made = new World;
        // The random number keeps the folders of separate runs apart.
        made->dir = fs::temp_directory_path() /
                    ("sonvera-setting-commands-" + std::to_string(std::random_device{}()));
        fs::create_directories(made->dir);
        auto app = desktop::App::create(desktop::Context{});
        EXPECT_TRUE(app) << (app ? "" : app.error());
        made->app = *app;
        // As the application holds it, with this thread as the main one.
        made->secrets = settings::make_keyring_cache(
            settings::make_libsecret_store("org.sonvera.Sonvera.setting-commands-test"),
            std::this_thread::get_id());
        auto env = std::make_shared<settings::SettingsEnvironment>();
        env->store_path = settings::settings_store_path(made->dir, std::nullopt);
        // The environment only borrows the store, and made->secrets owns it, so that member must
        // not be reset while the environment is in use.
        env->secrets = made->secrets.get();
        env->system_languages = {"en-US"};
        made->env = made->app->manage(std::move(env));
        made->services = made->app->manage(std::make_shared<SettingServices>());
        // The services are already registered here, and filling them in place works because
        // made->services points to the registered object.
        record_services(*made);
        install_setting_commands(made->table);
        return made;
    }();
    return *w;
}

Answered call(const std::string & name, std::string args, const std::string & window) {
    // The reply holds its own share of the promise, so the promise lives as long as the reply
    // does. It takes one value only; a second answer would throw.
    auto promise = std::make_shared<std::promise<Answered>>();
    auto future = promise->get_future();
    desktop::Reply reply([promise](bool ok, std::string body, bool) {
        promise->set_value({ok, std::move(body)});
    });
    EXPECT_TRUE(world().table.invoke(desktop::Call{name, std::move(args), window, world().app, reply}))
        << name;
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << name;
    return future.get();
}

settings::AppSettings stored() {
    auto loaded = settings::get_settings(*world().env);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
    // A failed load is reported by the expectation, and the caller then gets default settings.
    return loaded.value_or(settings::AppSettings{});
}

void pump_main_loop() {
    // FALSE keeps the iteration from blocking, so the loop ends as soon as nothing is ready. Work
    // that arrives later needs another call.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

} // namespace sonvera::commands::testing
