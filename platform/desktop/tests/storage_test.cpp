// Page storage survives a restart: two processes, one after the other, on the same data folder.
#include "desktop/app.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs one page in a child process; the page's report decides the exit status.
int run_page_process(const std::filesystem::path & data, const std::string & script) {
    // The app is created after the fork and in the child alone, so each run starts it in a new
    // process. The parent returns the child's exit status, or 100 if a signal ended it.
    pid_t child = fork();
    if (child != 0) {
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    }
    desktop::Context context;
    context.website_data_dir = data;
    context.assets = [script](std::string_view path) -> std::expected<desktop::Asset, std::string> {
        if (path == "/" || path == "/index.html")
            return desktop::Asset{"<!doctype html><script src=\"/page.js\"></script>", "text/html"};
        if (path == "/page.js")
            return desktop::Asset{script, "text/javascript"};
        return std::unexpected(std::string("asset not found"));
    };
    auto app = desktop::App::create(std::move(context));
    if (!app)
        _exit(101);
    (*app)->set_command_handler([app = *app](desktop::Call call) {
        // The arguments are compared as exact text. A kept entry reports {"value":"kept"} and ends
        // with 0; a lost one reads as null, matches neither text and ends with 1.
        call.reply.resolve("null");
        app->quit(call.args_json == "{\"value\":\"kept\"}" || call.args_json == "{\"stored\":true}" ? 0 : 1);
        return true;
    });
    // Without this limit a page that never reports would leave the parent in waitpid for good.
    g_timeout_add_seconds(
        20, +[](gpointer) -> gboolean { _exit(102); }, nullptr);
    int status = (*app)->run([app = *app] {
        if (!app->create_window(desktop::WindowOptions{.label = "main", .url = "/", .title = "Storage"}))
            _exit(103);
    });
    // Returning instead would carry the child back into the test runner as a second copy of it.
    _exit(status);
}

TEST(PageStorage, LocalStorageSurvivesARestart) {
    // Both runs share this folder, and the process id keeps parallel test runs apart.
    auto data = std::filesystem::temp_directory_path() / ("storage-" + std::to_string(getpid()));
    ASSERT_EQ(run_page_process(data, R"(localStorage.setItem("tarvo.theme", "kept");
        window.__SONVERA_IPC__.invoke("done", { stored: true });)"),
              0);
    EXPECT_EQ(
        run_page_process(
            data,
            R"(window.__SONVERA_IPC__.invoke("done", { value: localStorage.getItem("tarvo.theme") });)"),
        0);
    std::filesystem::remove_all(data);
}

} // namespace
