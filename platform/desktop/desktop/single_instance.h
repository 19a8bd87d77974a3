#pragma once
// The single-instance guard: the first process listens on a per-user Unix socket; a later launch hands
// its arguments and working directory to it and ends.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace desktop {

using SecondInstanceHandler = std::function<void(std::vector<std::string> args, std::string cwd)>;

class SingleInstance {
public:
    enum class Role { primary, forwarded };
    // `runtime_dir` is $XDG_RUNTIME_DIR. As primary, the handler runs on the main loop for each launch that
    // follows; as forwarded, the arguments have been handed over. Requires a GLib main context.
    static std::expected<std::unique_ptr<SingleInstance>, std::string>
    acquire(const std::filesystem::path & runtime_dir, const std::string & identifier,
            const std::vector<std::string> & args, SecondInstanceHandler handler);
    ~SingleInstance();
    SingleInstance(const SingleInstance &) = delete;
    SingleInstance & operator=(const SingleInstance &) = delete;

    Role role() const { return role_; }
    const std::filesystem::path & socket_path() const { return path_; }

private:
    SingleInstance() = default;
    Role role_ = Role::primary;
    std::filesystem::path path_;
    int listen_fd_ = -1;
    unsigned source_ = 0;
    SecondInstanceHandler handler_;
    static int on_ready(int fd, unsigned condition, void * data);
};

} // namespace desktop
