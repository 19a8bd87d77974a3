/*
 * Runs real servers as child processes for the download tests, and supplies scratch folders,
 * whole-file reads and writes, and clocks whose waits can be read back. One fork-and-exec wrapper
 * carries both servers: the scripted Python hub announces its ports in its first output line,
 * while nginx is polled until its port accepts a connection. Both server constructors block until
 * that happens or throw, so a test can send requests straight away. Servers are stopped by
 * destruction, and nginx has to be gone before its folder is deleted.
 */
#include "download_test_support.h"

#include "http/transfer.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace sonvera::models::testing {

ServerProcess::ServerProcess(std::vector<std::string> argv, std::chrono::milliseconds ready_within) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the executed program; the copy that dup2 makes on
    // descriptor 1 does not carry the flag and survives as its standard output.
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    // The death signal set here survives exec and is tied to the thread that forked, so a server
    // should be created on a thread that outlives its use. A failed exec ends in exit code 127,
    // which the parent sees as end of output.
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(out[1], 1);
        std::vector<char *> args;
        for (std::string & a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // With no first line to wait for, the read end is closed at once, so this mode suits a program
    // that writes nothing to standard output.
    if (ready_within.count() == 0) {
        ::close(out[0]);
        return;
    }
    // One deadline covers the whole line, so output arriving slowly cannot extend the wait. On a
    // timeout or end of output the constructor does not throw; first_line_ stays empty or partial
    // and the caller has to judge it.
    const auto until = std::chrono::steady_clock::now() + ready_within;
    char c;
    while (first_line_.empty() || first_line_.back() != '\n') {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        if (::read(out[0], &c, 1) != 1)
            break;
        first_line_ += c;
    }
    ::close(out[0]);
    if (!first_line_.empty() && first_line_.back() == '\n')
        first_line_.pop_back();
}

bool ServerProcess::running() {
    if (pid_ <= 0)
        return false;
    // A match means the child has exited and is now reaped. Its id may be reused by the system, so
    // it is forgotten here to keep the destructor from signalling a stranger.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

ServerProcess::~ServerProcess() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    // Allows 100 * 20 ms = 2 seconds for an orderly exit before SIGKILL; the last wait blocks so
    // that no zombie is left.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
            return;
        ::usleep(20000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

ScratchDir::ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "sonvera-downloads-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string read_file(const fs::path & path) {
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path & path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

static bool port_answers(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

// Binding with port 0 lets the kernel choose a port, which getsockname then reads back. The socket
// is closed before returning, so the port is not reserved and the caller must cope with losing it.
int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

FakeHub::FakeHub(const nlohmann::json & scenario) {
    // The process id separates test programs running side by side, the counter separates hubs
    // within one program.
    static std::atomic<int> counter{0};
    scenario_path_ = fs::temp_directory_path() / ("sonvera-fake-hub-" + std::to_string(::getpid()) + "-" +
                                                  std::to_string(counter++) + ".json");
    {
        // The inner scope closes the stream, so the scenario is fully on disk before Python
        // starts.
        std::ofstream out(scenario_path_);
        out << scenario.dump();
    }
    process_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"python3", SONVERA_FAKE_HUB, scenario_path_.string()},
        std::chrono::seconds(20));
    // A line such as "PORTS 40001 40002" fills both ports; anything else leaves them at 0, which
    // is reported below. The scenario file is deleted in between, so the script must have read it
    // before printing.
    std::sscanf(process_->first_line().c_str(), "PORTS %d %d", &hub_port_, &files_port_);
    std::error_code ec;
    fs::remove(scenario_path_, ec);
    if (hub_port_ == 0)
        throw std::runtime_error("the fake hub did not start: " + process_->first_line());
}

std::string FakeHub::hub_url() const {
    return "http://127.0.0.1:" + std::to_string(hub_port_);
}

std::string FakeHub::files_url() const {
    return "http://127.0.0.1:" + std::to_string(files_port_);
}

nlohmann::json FakeHub::log() const {
    http::Request request;
    request.url = hub_url() + "/_log";
    auto transfer = http::Transfer::start(request);
    // A log that cannot be fetched comes back as an empty array, so a test that counts requests
    // sees none.
    if (!transfer)
        return nlohmann::json::array();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    if (!(*transfer)->wait_head(until, {}))
        return nlohmann::json::array();
    std::string body;
    for (;;) {
        auto piece = (*transfer)->next(until, {});
        if (!piece || piece->end)
            break;
        body += piece->data;
    }
    // Parsing without exceptions: a body cut short gives a discarded value instead of a throw.
    return nlohmann::json::parse(body, nullptr, false);
}

std::string FakeHub::content(std::uint64_t size, int seed) {
    // Python's Random(seed).randbytes(size); asked of the interpreter, so the tests never copy its
    // generator.
    const std::string command = "python3 -c 'import random,sys; sys.stdout.buffer.write(random.Random(" +
                                std::to_string(seed) + ").randbytes(" + std::to_string(size) + "))'";
    std::string out;
    if (FILE * pipe = ::popen(command.c_str(), "r")) {
        char buffer[65536];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, got);
        ::pclose(pipe);
    }
    return out;
}

Nginx::Nginx(const fs::path & root) {
    std::string pattern = (fs::temp_directory_path() / "sonvera-nginx-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    // A port taken by someone else between the probe and nginx's bind: try another.
    for (int tries = 0; tries < 5 && !process_; ++tries) {
        port_ = free_loopback_port();
        // The temporary stream is closed at the end of this statement, before nginx reads the
        // file. "daemon off" keeps nginx in the forked process, so the stored process id is the
        // server's own.
        std::ofstream(dir_ / "nginx.conf")
            << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (dir_ / "nginx.pid").string()
            << ";\nerror_log " << (dir_ / "error.log").string()
            << " warn;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
            << "  client_body_temp_path " << (dir_ / "body").string() << ";\n"
            << "  proxy_temp_path " << (dir_ / "proxy").string() << ";\n"
            << "  fastcgi_temp_path " << (dir_ / "fastcgi").string() << ";\n"
            << "  uwsgi_temp_path " << (dir_ / "uwsgi").string() << ";\n"
            << "  scgi_temp_path " << (dir_ / "scgi").string() << ";\n"
            << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << root.string()
            << ";\n  }\n}\n";
        auto started =
            std::make_unique<ServerProcess>(std::vector<std::string>{"/usr/sbin/nginx", "-p", dir_.string(),
                                                                     "-c", (dir_ / "nginx.conf").string()},
                                            std::chrono::milliseconds(0));
        // nginx prints nothing when it is up: wait until the port answers, or nginx has gone.
        for (int i = 0; i < 200; ++i) {
            // Looked at before the port, because an answer may come from whoever took the port
            // while nginx failed to bind. Each try lasts about 200 * 25 ms = 5 seconds.
            if (!started->running())
                break;
            if (port_answers(port_)) {
                process_ = std::move(started);
                break;
            }
            ::usleep(25000);
        }
    }
    if (!process_)
        throw std::runtime_error("nginx did not start: " + read_file(dir_ / "error.log"));
}

Nginx::~Nginx() {
    // Stops nginx first, as it still has its log and temporary folders open in there.
    process_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string Nginx::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

Clock::time_point JumpingClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

bool JumpingClock::wait_until(const CancellationToken & token, time_point until) const {
    std::lock_guard lock(mutex_);
    if (token.is_cancelled())
        return true;
    // Measured before the clock moves: a deadline 500 ms ahead records 500 ms and returns at once
    // with the time advanced by as much. A deadline already past is recorded as zero or negative
    // and leaves the time alone. A token cancelled beforehand records nothing.
    waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(until - now_));
    if (until > now_)
        now_ = until;
    return token.is_cancelled();
}

std::vector<std::chrono::milliseconds> JumpingClock::waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
}

bool RecordingClock::wait_until(const CancellationToken & token, time_point until) const {
    {
        // The lock is released before the real wait, so waits() can be read while another thread
        // is still waiting. Lengths are cut to whole milliseconds, so a 100 ms wait may show as
        // 99.
        std::lock_guard lock(mutex_);
        waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(until - now()));
    }
    return token.wait_until(until);
}

std::vector<std::chrono::milliseconds> RecordingClock::waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
}

} // namespace sonvera::models::testing
