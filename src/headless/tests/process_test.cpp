// The executable as a real process: its roles, command line, headless jobs and data location.
#include "subprocess.h"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using sonvera::test::run_process;

namespace {

const std::string executable = SONVERA_EXECUTABLE;

// A private data folder for each test, so no run touches the user's own files.
class ShellProcess : public ::testing::Test {
protected:
    // The process id and the test name together keep tests apart, whether they run in one process
    // or in several at once. Leftovers are removed first, since several tests check that a file
    // does not exist.
    void SetUp() override {
        root = fs::temp_directory_path() / ("sonvera-shell-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    // Starts the executable with its data kept below root. emplace leaves an entry that is already
    // there, so a test can pass its own value for either variable. Calls within one test share the
    // folder: a later run meets the settings and the log of the earlier ones.
    sonvera::test::ProcessResult run(const std::vector<std::string> & arguments,
                                     std::map<std::string, std::string> extra = {}) {
        extra.emplace("XDG_DATA_HOME", (root / "xdg").string());
        extra.emplace("HF_HOME", (root / "hf").string());
        return run_process(executable, arguments, extra, {"SPDLOG_LEVEL", "DISPLAY", "WAYLAND_DISPLAY"});
    }

    fs::path data_dir() const { return root / "xdg" / "org.sonvera.Sonvera"; }
    fs::path log_file() const { return data_dir() / "logs" / "sonvera.log"; }

    fs::path root;
};

std::string read_file(const fs::path & path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes the parent folders and replaces an existing file. The stream is a temporary that closes at
// the end of the statement, so the text is in the file before the next process looks for it.
void write_file(const fs::path & path, const std::string & text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

bool have_sox() {
    return std::system("command -v sox >/dev/null 2>&1") == 0;
}

// sox with a fixed argument list; answers whether it made the file.
bool sox(const std::string & arguments) {
    // The string goes through the shell, which splits it at spaces, so the paths put into it must
    // contain none.
    return std::system(("sox " + arguments + " 2>/dev/null").c_str()) == 0;
}

} // namespace

TEST_F(ShellProcess, CommandLineTable) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out_part; // expected inside stdout ("" = stdout empty)
        std::string err_part; // expected inside stderr
    };
    // Some rows come in pairs. "--repeat -1" lacks a value, because a word starting with a dash is
    // not taken as one, while "--repeat=-1" has a value that is then refused as a number.
    // 18446744073709551616 is 2^64, one more than 64 unsigned bits hold; "+3" is accepted.
    // "--transcribe-worker" is refused after another option and when it carries a value. Shortened
    // names such as "--list-mod" are not completed.
    const std::vector<Case> cases = {
        {{"--help"}, 0, "Usage: sonvera [OPTIONS]", ""},
        {{"-h"}, 0, "--transcribe-file <WAV>", ""},
        {{"--debug", "--transcribe-worker"}, 2, "", "'--transcribe-worker'"},
        {{"--transcribe-worker=1"}, 2, "", "--transcribe-worker=1"},
        {{"--repeat", "-1"}, 2, "", "a value is required for '--repeat <N>'"},
        {{"--repeat=-1"}, 2, "", "invalid value '-1'"},
        {{"--device-index", "x"}, 2, "", "invalid value 'x'"},
        {{"--repeat", "18446744073709551616"}, 2, "", "invalid value"},
        {{"--model"}, 2, "", "a value is required for '--model <MODEL>'"},
        {{"--json=1"}, 2, "", "unexpected value '1' for '--json'"},
        {{"--list-mod"}, 2, "", "unexpected argument '--list-mod'"},
        {{"-d"}, 2, "", "unexpected argument '-d'"},
        {{"stray"}, 2, "", "unexpected argument 'stray'"},
        {{"--debug", "--debug"}, 2, "", "cannot be used multiple times"},
        // Accepted command lines start the desktop application, which needs a display.
        {{}, 1, "cannot open the display", ""},
        {{"--start-hidden", "--no-tray", "--toggle-transcription", "--toggle-post-process", "--cancel",
          "--debug", "--json", "--repeat", "+3", "--device-index", "0", "--model", "m"},
         1,
         "cannot open the display",
         ""},
        {{"--json"}, 1, "cannot open the display", ""},
    };
    for (const Case & c : cases) {
        std::string shown;
        for (const auto & a : c.arguments)
            shown += a + " ";
        SCOPED_TRACE(shown);
        const auto result = run(c.arguments);
        EXPECT_EQ(result.status, c.status);
        // An empty out_part is a strict check that nothing was printed, so that usage errors stay
        // off stdout.
        if (c.out_part.empty())
            EXPECT_EQ(result.out, "");
        else
            EXPECT_NE(result.out.find(c.out_part), std::string::npos) << result.out;
        // Status 2 stands for a command line that was refused: the error and the usage text must
        // both be on stderr.
        if (c.status == 2) {
            EXPECT_NE(result.err.find("error: "), std::string::npos);
            EXPECT_NE(result.err.find("Usage: sonvera [OPTIONS]"), std::string::npos) << result.err;
        }
        // An empty err_part is found at position 0 in any text, so those rows check nothing about
        // stderr.
        EXPECT_NE(result.err.find(c.err_part), std::string::npos) << result.err;
    }
}

TEST_F(ShellProcess, WorkerSwitchOnlyInFirstPlace) {
    // The worker reads frames from standard input; with /dev/null it ends at once with 0.
    for (const std::vector<std::string> & args :
         {std::vector<std::string>{"--transcribe-worker"}, {"--transcribe-worker", "--cpu-only"}}) {
        const auto result = run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        // A usage text here would mean that the switch was read as an ordinary option.
        EXPECT_EQ(result.err.find("Usage:"), std::string::npos);
    }
    // The worker role decides no data location and writes no application log.
    EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(ShellProcess, ListModelsTextAndJsonOnStdoutLogsOnStderr) {
    const auto text = run({"--list-models"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(text.out.starts_with("Available models (\u2713 = installed):\n")) << text.out;
    EXPECT_NE(text.out.find("  [recommended]\n"), std::string::npos);
    EXPECT_EQ(text.out.find("[tarvo_app_lib"), std::string::npos) << "log lines belong on stderr";
    EXPECT_NE(text.err.find("[tarvo_app_lib::managers::model][INFO]"), std::string::npos) << text.err;

    const auto as_json = run({"--list-models", "--json"});
    ASSERT_EQ(as_json.status, 0);
    // The list is indented by two spaces a level; the key searches below depend on this exact
    // layout.
    EXPECT_TRUE(as_json.out.starts_with("[\n  {\n    \"id\": ")) << as_json.out.substr(0, 80);
    EXPECT_TRUE(as_json.out.ends_with("}\n]\n"));
    // A line break, two spaces and a brace close an object of the outer array. Anything nested
    // deeper is indented further and does not match, so this is the end of the first model.
    const std::size_t first_object_end = as_json.out.find("\n  }");
    const std::string first = as_json.out.substr(0, first_object_end);
    const std::vector<std::string> keys = {"id",
                                           "name",
                                           "description",
                                           "filename",
                                           "source",
                                           "size_mb",
                                           "is_downloaded",
                                           "is_downloading",
                                           "partial_size",
                                           "accuracy_score",
                                           "speed_score",
                                           "supports_translation",
                                           "is_recommended",
                                           "supported_languages",
                                           "supports_language_selection",
                                           "is_custom",
                                           "supports_streaming",
                                           "supports_language_detection",
                                           "download_unavailable"};
    // Each search starts where the previous key was found, so the test passes only if the keys
    // come in this order. The four spaces in the pattern keep it to the model's own keys. A new
    // key in between would not be noticed; a renamed or moved one fails with its name.
    std::size_t at = 0;
    for (const auto & key : keys) {
        const std::size_t found = first.find("\n    \"" + key + "\": ", at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found;
    }
}

TEST_F(ShellProcess, HeadlessRunLeavesStoredSettingsAlone) {
    // A selection whose file is missing would be cleared by the application; a job must not save that.
    const std::string store = R"({"settings":{"selected_model":"gone-model","onboarding_completed":true}})";
    write_file(data_dir() / "settings_store.json", store);
    const auto result = run({"--list-models"});
    ASSERT_EQ(result.status, 0) << result.err;
    // Compared byte for byte: even writing back the same values with other spacing would fail.
    EXPECT_EQ(read_file(data_dir() / "settings_store.json"), store);

    // Without a store, none is created.
    fs::remove(data_dir() / "settings_store.json");
    ASSERT_EQ(run({"--list-models"}).status, 0);
    EXPECT_FALSE(fs::exists(data_dir() / "settings_store.json"));
}

TEST_F(ShellProcess, ListDevicesFirstThenStops) {
    // Both lists are asked for, but the device list ends the job, so the models must not appear.
    const auto result = run({"--list-devices", "--list-models"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("murmex-cpp compute devices:\n  index=0 kind=")) << result.out;
    EXPECT_EQ(result.out.find("Available models"), std::string::npos);
}

TEST_F(ShellProcess, WavFilesThatAreNotTheExpectedFormat) {
    if (!have_sox())
        GTEST_SKIP() << "sox is not installed";
    const fs::path stereo = root / "stereo.wav";
    const fs::path floats = root / "float.wav";
    const fs::path empty = root / "empty.wav";
    // Wrong in two ways at once, rate and channels; the message has to name what was found.
    ASSERT_TRUE(sox("-n -r 44100 -c 2 -b 16 " + stereo.string() + " synth 0.1 sine 440"));
    // Rate and channels are right here, so only the sample format can cause the refusal.
    ASSERT_TRUE(sox("-n -r 16000 -c 1 -b 32 -e floating-point " + floats.string() + " synth 0.1 sine 440"));
    // Trimming to zero length leaves a valid header without samples. The format check passes, and
    // the rows using this file get as far as the choice of model.
    ASSERT_TRUE(sox("-n -r 16000 -c 1 -b 16 " + empty.string() + " trim 0 0"));
    write_file(root / "text.wav", "not a wave file");

    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string message;
    };
    // Status 2 covers input that cannot be used and a missing model choice, status 1 a model that
    // does not load. "--model=" gives an empty name, which counts as no choice, just like leaving
    // the option out.
    const std::vector<Case> cases = {
        {{"--transcribe-file", stereo.string(), "--model", "m"},
         2,
         "error: expected 16 kHz mono 16-bit PCM WAV, got 44100 Hz / 2 ch / 16-bit Int\n"},
        {{"--transcribe-file", floats.string(), "--model", "m"},
         2,
         "error: expected 16 kHz mono 16-bit PCM WAV, got 16000 Hz / 1 ch / 32-bit Float\n"},
        {{"--transcribe-file", (root / "missing.wav").string(), "--model", "m"},
         2,
         "error: cannot open " + (root / "missing.wav").string() + ": No such file or directory\n"},
        {{"--transcribe-file", (root / "text.wav").string(), "--model", "m"},
         2,
         "error: cannot open " + (root / "text.wav").string() + ": "},
        {{"--transcribe-file", empty.string(), "--model="},
         2,
         "error: no model selected (pass --model or pick one in the app)\n"},
        {{"--transcribe-file", empty.string()},
         2,
         "error: no model selected (pass --model or pick one in the app)\n"},
        // Until the transcription manager serves the batch path, a load fails with status 1.
        {{"--transcribe-file", empty.string(), "--model", "not-installed"},
         1,
         "error: load_model('not-installed') failed: "},
    };
    for (const Case & c : cases) {
        // The second argument is the path of the file, which tells most of the rows apart in a
        // failure message.
        SCOPED_TRACE(c.arguments[1]);
        const auto result = run(c.arguments);
        EXPECT_EQ(result.status, c.status);
        // In none of these cases may part of a report reach stdout.
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}

// A 16 kHz mono 16-bit header whose data chunk declares `data_size` bytes, followed by `samples` bytes.
std::string wav_header(std::uint32_t data_size) {
    // Low byte first, as in WAV files: le(16, 2) gives the bytes 10 00.
    const auto le = [](std::uint32_t value, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i)
            out += static_cast<char>((value >> (8 * i)) & 0xFF);
        return out;
    };
    // Only the 44 header bytes are built; the callers add the sound themselves. The RIFF size is
    // set to all ones, as by a writer that cannot go back to fill in the length.
    return "RIFF" + le(0xFFFFFFFF, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(16000, 4) +
           le(32000, 4) + le(2, 2) + le(16, 2) + "data" + le(data_size, 4);
}

// The same rules as the application's file transcription: a header written through a pipe is read to the
// end of the file, more than 180 minutes is refused before it is read, and a pipe is refused outright.
TEST_F(ShellProcess, StreamedHeadersLengthLimitAndFilesThatAreNotRegular) {
    const fs::path streamed = root / "streamed.wav";
    // The declared size is far beyond the 3200 bytes that follow, which are 0.1 s of silence (1600
    // samples of 2 bytes). Reading must stop at the end of the file and not report a short one.
    write_file(streamed, wav_header(0xFFFFFFFF) + std::string(3200, '\0'));
    const fs::path long_file = root / "long.wav";
    // 181 x 60 x 16000 x 2 = 347,520,000 bytes, one minute over the limit and well within 32 bits.
    const std::uint32_t minutes_181 = 181u * 60u * 16000u * 2u;
    write_file(long_file, wav_header(minutes_181));
    // The file really is as long as its header declares, so the refusal cannot come from missing
    // data.
    fs::resize_file(long_file, fs::file_size(long_file) + minutes_181); // sparse: nothing is written
    const fs::path fifo = root / "pipe.wav";
    // Nothing ever writes to this pipe. A plain open for reading would wait for a writer, so the
    // file type has to be checked before that, or the run would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        fs::path file;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        // Past the header, as far as the model: there is none here.
        {streamed, 1, "error: load_model('not-installed') failed: "},
        {long_file, 2,
         "error: failed to read " + long_file.string() +
             ": The file is longer than the 180 minutes that can be transcribed\n"},
        {fifo, 2, "error: cannot open " + fifo.string() + ": not a regular file\n"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.file.string());
        const auto result = run({"--transcribe-file", c.file.string(), "--model", "not-installed"});
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}

TEST_F(ShellProcess, LogFileRotatesAtStartOnlyForTheLockHolder) {
    // Big enough to be replaced at a start, as the second run below shows; a smaller text might
    // simply be appended to.
    const std::string old_text(600'000, 'x');
    write_file(log_file(), old_text);
    {
        // Another process (here: this test) holds the rotation lock, as a running application would.
        const int lock = ::open(log_file().parent_path().c_str(), O_RDONLY | O_DIRECTORY);
        // The lock lies on the logs folder, not on the file, so it holds while the log is
        // replaced. It belongs to this open descriptor, which makes it count against the child
        // process too. LOCK_NB fails at once instead of waiting if someone else has it.
        ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
        ASSERT_EQ(run({"--list-models"}).status, 0);
        const std::string kept = read_file(log_file());
        EXPECT_TRUE(kept.starts_with(old_text)) << "a job beside the application never deletes its log";
        // The run must still log without the lock: its lines are added after the old text.
        EXPECT_GT(kept.size(), old_text.size());
        ::close(lock);
    }
    // Closing the descriptor gave up the lock, so this run may replace the file.
    ASSERT_EQ(run({"--list-models"}).status, 0);
    const std::string fresh = read_file(log_file());
    // The file now begins with a log line instead of the old text, and is far smaller than the
    // 600,000 bytes before.
    EXPECT_TRUE(fresh.starts_with("[20")) << fresh.substr(0, 40);
    EXPECT_LT(fresh.size(), 10'000u);
}

TEST_F(ShellProcess, ConsoleFilterVariable) {
    // warn: the model manager's info lines leave the console but stay in the file.
    const auto warn_only = run({"--list-models"}, {{"SPDLOG_LEVEL", "warn"}});
    EXPECT_EQ(warn_only.err.find("[INFO]"), std::string::npos) << warn_only.err;
    // This is the first run in the folder, so the line can only come from it.
    EXPECT_NE(read_file(log_file()).find("[INFO] Seeded"), std::string::npos);

    const auto invalid = run({"--list-models"}, {{"SPDLOG_LEVEL", "foo=loud"}});
    // A value that cannot be read is reported and then ignored: the INFO lines checked next show
    // that the console goes back to printing them.
    EXPECT_NE(invalid.err.find("[tarvo_app_lib][WARN] Ignoring invalid SPDLOG_LEVEL value 'foo=loud'"),
              std::string::npos)
        << invalid.err;
    EXPECT_NE(invalid.err.find("[INFO]"), std::string::npos);
    // The same log file also holds the lines of the run before, so the check looks for a message
    // that only this run can have written.
    EXPECT_NE(read_file(log_file()).find("Ignoring invalid SPDLOG_LEVEL"), std::string::npos);

    const auto errors_only = run({"--list-models"}, {{"SPDLOG_LEVEL", "/abc"}});
    // Nothing at all may be printed, which also rules out the warning about an invalid value: this
    // one is accepted as a filter.
    EXPECT_EQ(errors_only.err, "");
}

TEST_F(ShellProcess, PortableModeBesideACopiedExecutable) {
    const fs::path dir = root / "app";
    fs::create_directories(dir);
    const fs::path copy = dir / "sonvera";
    std::error_code ec;
    // A hard link gives the program a second path beside the marker without copying it. It cannot
    // cross file systems, so a real copy is made when the link fails.
    fs::create_hard_link(executable, copy, ec);
    if (ec)
        fs::copy_file(executable, copy);

    // An empty marker without "Data": not portable, nothing created, nothing printed.
    write_file(dir / "portable", "");
    // Calls run_process directly, because run() starts the built executable and not the one in
    // this folder.
    auto result = run_process(copy, {"--list-models"}, {{"XDG_DATA_HOME", (root / "xdg").string()}});
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(fs::exists(dir / "Data"));
    EXPECT_EQ(result.err.find("[portable]"), std::string::npos);

    // A valid marker: "Data" is made, HF_HOME moves there and the log lies in Data/logs.
    write_file(dir / "portable", "  Tarvo Portable Mode\n");
    // The marker now has its text, with spaces before it and a line break after it, which must not
    // matter. HF_HOME is set to another place to show that portable mode overrides it.
    result = run_process(copy, {"--list-models"},
                         {{"XDG_DATA_HOME", (root / "xdg").string()}, {"HF_HOME", "/elsewhere"}});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.err.find("[portable] data dir: " + (dir / "Data").string() + "\n"), std::string::npos)
        << result.err;
    EXPECT_NE(
        result.err.find("[portable] Hugging Face home: " + (dir / "Data" / "huggingface").string() + "\n"),
        std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(dir / "Data" / "logs" / "sonvera.log"));
    EXPECT_TRUE(fs::is_directory(dir / "Data" / "models"));
    // The Hugging Face folder is only announced; listing models does not create it.
    EXPECT_FALSE(fs::exists(dir / "Data" / "huggingface"));

    // The interactive role keeps to "Data" as well, and logs through the one logger main installed.
    const auto before = read_file(dir / "Data" / "logs" / "sonvera.log");
    // Uses a data folder that no earlier run has touched, so its absence afterwards proves that
    // nothing was written outside "Data".
    result = run_process(copy, {}, {{"XDG_DATA_HOME", (root / "xdg-interactive").string()}},
                         {"SPDLOG_LEVEL", "DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(fs::exists(root / "xdg-interactive"));
    const auto after = read_file(dir / "Data" / "logs" / "sonvera.log");
    ASSERT_GT(after.size(), before.size());
    // The search starts at the old length, so a message left by an earlier run cannot satisfy it.
    EXPECT_NE(after.find("Failed to build the application", before.size()), std::string::npos) << after;
    fs::remove(copy);
}
