/*
 * Runs a private pulseaudio process in a temporary folder, feeds it sound, and makes and compares
 * speech for tests. start prepares the folder and the environment, launch brings up the daemon and
 * opens its fifo, and feed writes into that; restart repeats launch in the same folder. pid_ and
 * fifo_ are -1 when there is nothing to reap or close, which lets kill_now and the destructor
 * follow each other. External programs go through run, waited for or left running.
 */
#include "pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace recorder::testing {
namespace {

namespace fs = std::filesystem;

// Runs argv with the environment `envp` (null: this process's); answers the exit status (127 when it
// cannot run) and the standard output in `out`. Everything the child needs is made before the fork:
// this process has other threads.
int run(std::vector<std::string> argv, char ** envp, std::string * out, bool wait = true,
        pid_t * child = nullptr) {
    // These pointers lead into the strings of argv, which is taken by value so that they stay
    // valid and writable until the exec; execvpe needs the closing null.
    std::vector<char *> args;
    for (std::string & a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    int pipe_fds[2] = {-1, -1};
    if (out != nullptr && ::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return 127;
    // Close-on-exec applies to the original descriptors; the copies dup2 makes on 0, 1 and 2 stay
    // open in the new program.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid < 0)
        return 127;
    // The child only redirects and executes. It leaves by _exit, so a failed exec does not run
    // this process's exit handlers or flush its buffered output twice.
    if (pid == 0) {
        ::dup2(null, 0);
        ::dup2(out != nullptr ? pipe_fds[1] : null, 1);
        ::dup2(null, 2);
        ::execvpe(args[0], args.data(), envp != nullptr ? envp : environ);
        ::_exit(127);
    }
    ::close(null);
    if (child != nullptr)
        *child = pid;
    // The parent's write end has to be closed first, or read would never see the end of the
    // output. Reading comes before waiting, since a child that fills the pipe would otherwise
    // block for ever.
    if (out != nullptr) {
        ::close(pipe_fds[1]);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0)
            out->append(buf, static_cast<std::size_t>(n));
        ::close(pipe_fds[0]);
    }
    // The child is not reaped here, so the caller must keep the pid and wait for it. A failed exec
    // shows only then, as status 127.
    if (!wait)
        return 0;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and is answered as 128.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

} // namespace

std::unique_ptr<PulseServer> PulseServer::start(std::uint32_t rate, std::uint16_t channels,
                                                std::string & why) {
    std::unique_ptr<PulseServer> s(new PulseServer());
    // mkdtemp writes the final name into this array, so it cannot be a string constant.
    char folder[] = "/tmp/recorder-pulse-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        why = "mkdtemp failed";
        return nullptr;
    }
    ::chmod(folder, 0700);
    // From here on a failed return also removes the folder, through the destructor.
    s->folder_ = folder;
    s->rate_ = rate;
    s->channels_ = channels;
    // A fifo whose source was unloaded answers writes with EPIPE, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    // Every client of this process talks to this server only.
    ::setenv("XDG_RUNTIME_DIR", folder, 1);
    ::setenv("PULSE_COOKIE", (s->folder_ / "cookie").c_str(), 1);
    ::unsetenv("PULSE_SERVER");
    if (!s->launch(why))
        return nullptr;
    return s;
}

// Needs folder_, rate_ and channels_ to be set. When it fails with the server still running, pid_
// stays set so that the destructor can end it.
bool PulseServer::launch(std::string & why) {
    const std::string fifo = (folder_ / "mic.fifo").string();
    const std::string source = "module-pipe-source source_name=mic file=" + fifo +
                               " format=s16le rate=" + std::to_string(rate_) +
                               " channels=" + std::to_string(channels_);
    // Its state and cookie stay in the folder too.
    std::vector<std::string> env_text = {"HOME=" + folder_.string()};
    // HOME is left out of the copy because the folder already stands in for it. The runtime folder
    // and cookie set by start are passed on with the rest.
    for (char ** e = environ; *e != nullptr; ++e)
        if (std::string_view(*e).substr(0, 5) != "HOME=")
            env_text.emplace_back(*e);
    // Points into env_text, which must not grow from here on.
    std::vector<char *> envp;
    for (std::string & e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // Without daemonizing, the server stays a direct child, so the pid from fork is the one to
    // signal and to wait for.
    run({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
         "--log-level=error", "--load=module-native-protocol-unix auth-anonymous=1",
         "--load=module-null-sink sink_name=out", "--load=" + source},
        envp.data(), nullptr, false, &pid);
    if (pid < 0) {
        why = "fork failed";
        return false;
    }
    pid_ = pid;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        // WNOHANG answers 0 while the server runs. Once reaped, its pid may be given to another
        // process, so it is forgotten at once and never signalled.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            why = "pulseaudio exited at start (is it installed?)";
            return false;
        }
        // The fifo's presence does not show that the server accepts clients; a successful pactl
        // info does.
        if (fs::exists(fifo) && pactl({"info"}) == 0) {
            // Opening a fifo for writing blocks until it has a reader, so this waits for the
            // server to be up.
            fifo_ = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            if (fifo_ < 0) {
                why = "cannot open the pipe source's fifo";
                return false;
            }
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    why = "pulseaudio did not come up within 20 s";
    return false;
}

bool PulseServer::restart(std::string & why) {
    kill_now();
    // A killed server cannot remove its fifo. Left in place, the old file would satisfy the exists
    // check in launch before the new server has made its own.
    fs::remove(folder_ / "mic.fifo");
    return launch(why);
}

void PulseServer::kill_now() {
    if (fifo_ >= 0) {
        ::close(fifo_);
        fifo_ = -1;
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

PulseServer::~PulseServer() {
    if (fifo_ >= 0)
        ::close(fifo_);
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        // Allows about 2 s (200 times 10 ms) for an orderly end after SIGTERM.
        for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Answers 0 only if the server still runs; if the loop has reaped it, the answer is -1 and
        // nothing is killed.
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

int PulseServer::pactl(const std::vector<std::string> & args, std::string * out) const {
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, nullptr, out);
}

bool PulseServer::feed(std::span<const std::int16_t> samples, double speed) {
    const std::size_t frame = channels_;
    // Counted in samples, not frames: 44100 Hz with 2 channels gives 441 * 2 = 882. At speed 4
    // such a block goes out every 2500 microseconds.
    const std::size_t block = static_cast<std::size_t>(rate_ / 100) * frame; // 10 ms
    const auto pause = std::chrono::microseconds(static_cast<long>(10'000 / speed));
    // Deadlines advance by a fixed step from the start, so the time spent writing does not add up
    // to a slower feed.
    auto next = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < samples.size(); at += block) {
        const std::size_t n = std::min(block, samples.size() - at);
        const char * p = reinterpret_cast<const char *>(samples.data() + at);
        std::size_t left = n * sizeof(std::int16_t);
        // A write may take only part of the block, so the rest is offered again. An error, such as
        // EPIPE once the source is gone, ends the feed with false.
        while (left > 0) {
            const ssize_t w = ::write(fifo_, p, left);
            if (w <= 0)
                return false;
            p += w;
            left -= static_cast<std::size_t>(w);
        }
        next += pause;
        std::this_thread::sleep_until(next);
    }
    return true;
}

// An empty result means failure, with the reason in why. The temporary folder is removed on
// success and failure alike.
std::vector<std::int16_t> speech_pcm(const std::string & text, std::uint32_t rate, std::uint16_t channels,
                                     std::string & why) {
    char folder[] = "/tmp/recorder-speech-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        why = "mkdtemp failed";
        return {};
    }
    const std::string wav = std::string(folder) + "/espeak.wav";
    const std::string raw = std::string(folder) + "/speech.raw";
    std::vector<std::int16_t> pcm;
    if (run({"espeak-ng", "-v", "en-us", "-s", "150", "-w", wav, text}, nullptr, nullptr) != 0) {
        why = "espeak-ng failed (is it installed?)";
    } else if (run({"sox", "-D", wav, "-r", std::to_string(rate), "-c", std::to_string(channels), "-b", "16",
                    "-e", "signed-integer", "-t", "raw", raw, "pad", "0.3", "0.3"},
                   nullptr, nullptr) != 0) {
        why = "sox failed (is it installed?)";
    } else {
        std::ifstream in(raw, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Two bytes make one sample, and an odd last byte is dropped.
        pcm.resize(bytes.size() / 2);
        std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(pcm.size() * 2),
                  reinterpret_cast<char *>(pcm.data()));
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return pcm;
}

std::vector<std::string> words(const std::string & text) {
    std::vector<std::string> out;
    std::string current;
    // The added space ends the last word, which would otherwise never be stored. "Lazy-dog, 2x"
    // gives lazy, dog, 2x.
    for (const char c : text + " ") {
        // isalnum and tolower are undefined for negative values, which a plain char may have.
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) != 0) {
            current += static_cast<char>(std::tolower(u));
        } else if (!current.empty()) {
            out.push_back(std::move(current));
            current.clear();
        }
    }
    return out;
}

// Keeps one row of the edit distance table, where row[j] is the distance from the reference words
// so far to the first j hypothesis words. For "the lazy dog" against "the dog" the row goes 0 1 2,
// then 1 0 1, 2 1 1 and 3 2 1, so the answer is 1.
int word_errors(const std::string & reference, const std::string & hypothesis) {
    const auto ref = words(reference), hyp = words(hypothesis);
    std::vector<int> row(hyp.size() + 1);
    for (std::size_t j = 0; j <= hyp.size(); ++j)
        row[j] = static_cast<int>(j);
    for (std::size_t i = 1; i <= ref.size(); ++i) {
        int diagonal = row[0];
        row[0] = static_cast<int>(i);
        for (std::size_t j = 1; j <= hyp.size(); ++j) {
            // The old value is saved before it is overwritten, because the next column needs it as
            // its diagonal.
            const int above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (ref[i - 1] != hyp[j - 1] ? 1 : 0)});
            diagonal = above;
        }
    }
    return row[hyp.size()];
}

} // namespace recorder::testing
