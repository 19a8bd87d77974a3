/*
 * Keeps one running instance per user and identifier by means of a Unix socket in the runtime
 * folder. A starting program first tries to connect: if an instance answers, it sends its
 * arguments and working directory as one JSON object and gets back a guard marked as forwarded.
 * Otherwise it takes over the socket path, listens, and has the GLib main loop call on_ready for
 * later starts, which passes their data to the handler. Both ends check that the other belongs to
 * the same user. The end of the connection marks the end of the message.
 */
#include "desktop/single_instance.h"

#include <glib-unix.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace desktop {

namespace {

// Shared by both ends: the sender refuses a longer message, and the receiver stops reading once it
// holds more and then drops it.
constexpr std::size_t max_message = 64 * 1024;

// Owns one descriptor, so the many early returns below close it without further code. It cannot be
// copied, since two owners would close the same number twice.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd & operator=(const Fd &) = delete;
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
    // Hands the descriptor to a new owner and leaves -1 behind, which the destructor skips.
    int release() { return std::exchange(fd, -1); }
};

std::string errno_text(const std::string & what) {
    return what + ": " + std::strerror(errno);
}

// Asks the kernel for the peer's user, not the peer itself. A failed lookup counts as a stranger.
bool peer_is_us(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.uid == getuid();
}

std::expected<sockaddr_un, std::string> address_of(const std::filesystem::path & path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    auto text = path.string();
    // The test also refuses an exact fit, because the closing zero needs a byte: with a field of
    // 108 bytes, 107 characters is the longest path.
    if (text.size() >= sizeof address.sun_path)
        return std::unexpected("socket path too long: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// The folder must be ours and closed to everyone else, so no other user can stand in for the instance.
std::expected<void, std::string> private_folder(const std::filesystem::path & folder) {
    // An existing folder is no error yet; the checks below decide whether it will do. Only the
    // last level is created, so the runtime folder must exist.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(errno_text("mkdir " + folder.string()));
    struct stat info {};
    // lstat looks at a symbolic link itself, so a link in place of the folder fails the directory
    // test.
    if (lstat(folder.c_str(), &info) != 0)
        return std::unexpected(errno_text("stat " + folder.string()));
    // The mask picks the group and other bits: 0755 leaves 055 and is refused, 0700 leaves 0 and
    // passes.
    if (!S_ISDIR(info.st_mode) || info.st_uid != getuid() || (info.st_mode & 077) != 0)
        return std::unexpected(folder.string() + " is not a private folder of this user");
    return {};
}

} // namespace

std::expected<std::unique_ptr<SingleInstance>, std::string>
SingleInstance::acquire(const std::filesystem::path & runtime_dir, const std::string & identifier,
                        const std::vector<std::string> & args, SecondInstanceHandler handler) {
    if (runtime_dir.empty())
        return std::unexpected("XDG_RUNTIME_DIR is not set");
    auto folder = runtime_dir / identifier;
    if (auto made = private_folder(folder); !made)
        return std::unexpected(made.error());
    std::unique_ptr<SingleInstance> guard(new SingleInstance);
    guard->path_ = folder / "instance.sock";
    auto address = address_of(guard->path_);
    if (!address)
        return std::unexpected(address.error());

    Fd client(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (client.fd < 0)
        return std::unexpected(errno_text("socket"));
    if (connect(client.fd, reinterpret_cast<sockaddr *>(&*address), sizeof *address) == 0) {
        if (!peer_is_us(client.fd))
            return std::unexpected("the running instance belongs to another user");
        char cwd[4096] = "";
        // Without a readable working directory an empty text is sent, so the field remains a
        // string, as the receiver demands.
        if (!getcwd(cwd, sizeof cwd))
            cwd[0] = '\0';
        auto message = nlohmann::json{{"args", args}, {"cwd", std::string(cwd)}}.dump();
        if (message.size() > max_message)
            return std::unexpected("arguments too long to hand over");
        // send may take only part of the data, so the loop goes on from what was accepted.
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
        // process.
        for (std::size_t sent = 0; sent < message.size();) {
            auto n = send(client.fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return std::unexpected(errno_text("send"));
            sent += static_cast<std::size_t>(n);
        }
        guard->role_ = Role::forwarded;
        return guard;
    }
    // Only these two errors mean that nobody listens: the socket file is stale or does not exist.
    // After any other error the path must not be removed, as an instance may still be using it.
    if (errno != ECONNREFUSED && errno != ENOENT)
        return std::unexpected(errno_text("connect"));

    unlink(guard->path_.c_str()); // a socket left by an instance that ended
    Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.fd < 0)
        return std::unexpected(errno_text("socket"));
    if (bind(listener.fd, reinterpret_cast<sockaddr *>(&*address), sizeof *address) != 0)
        return std::unexpected(errno_text("bind " + guard->path_.string()));
    chmod(guard->path_.c_str(), 0600);
    if (listen(listener.fd, 8) != 0)
        return std::unexpected(errno_text("listen"));
    // From here the guard owns the descriptor. Until then its destructor leaves the socket path
    // alone, because it unlinks only with a listener in hand.
    guard->listen_fd_ = listener.release();
    guard->handler_ = std::move(handler);
    // The loop keeps a bare pointer to the guard. It stays valid when the unique_ptr is moved, and
    // the destructor removes the watch before the object goes.
    guard->source_ =
        g_unix_fd_add(guard->listen_fd_, G_IO_IN,
                      reinterpret_cast<GUnixFDSourceFunc>(&SingleInstance::on_ready), guard.get());
    return guard;
}

SingleInstance::~SingleInstance() {
    // The watch goes first, so the loop cannot poll a closed descriptor or call into a dead
    // object. A forwarded guard has no listener and so leaves the running instance's socket file
    // in place.
    if (source_)
        g_source_remove(source_);
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        unlink(path_.c_str());
    }
}

int SingleInstance::on_ready(int fd, unsigned, void * data) {
    auto & guard = *static_cast<SingleInstance *>(data);
    // On Linux the accepted socket does not inherit the listener's non-blocking mode, so the reads
    // below wait. Every return here keeps the watch, so one bad connection does not end the
    // service for later ones.
    Fd peer(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (peer.fd < 0)
        return G_SOURCE_CONTINUE;
    if (!peer_is_us(peer.fd))
        return G_SOURCE_CONTINUE;
    // This runs on the main loop, so a silent peer must not hold it for good. The second applies
    // to each recv, not to the whole message.
    timeval timeout{1, 0};
    setsockopt(peer.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string message;
    char buffer[4096];
    while (message.size() <= max_message) {
        auto n = recv(peer.fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        message.append(buffer, static_cast<std::size_t>(n));
    }
    // With exceptions off, broken or cut-off text gives a discarded value, which the object test
    // below refuses.
    auto parsed = nlohmann::json::parse(message, nullptr, false);
    // The object test must precede the lookups, because indexing another kind of value by name
    // throws. An absent key reads as null and fails its own test.
    if (message.size() > max_message || !parsed.is_object() || !parsed["args"].is_array() ||
        !parsed["cwd"].is_string())
        return G_SOURCE_CONTINUE;
    std::vector<std::string> args;
    for (auto & arg : parsed["args"])
        if (arg.is_string())
            args.push_back(arg.get<std::string>());
    if (guard.handler_)
        guard.handler_(std::move(args), parsed["cwd"].get<std::string>());
    return G_SOURCE_CONTINUE;
}

} // namespace desktop
