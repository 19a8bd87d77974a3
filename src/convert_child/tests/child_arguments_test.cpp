// The child's argument vector and report lines, both ways: every value arrives as it was given, and
// what is not ours is refused.
#include "convert_child/child_arguments.h"
#include "convert_child/child_messages.h"

#include <gtest/gtest.h>

namespace {

using namespace sonvera::convert_child;

// The pointers borrow the text of `arguments`, which outlives the call, much as a real argv would.
// The vector keeps its leading `--convert-worker`, just as the worker passes argv from index 1.
std::expected<ChildJob, std::string> parse(const std::vector<std::string> & arguments) {
    std::vector<const char *> pointers;
    for (const auto & a : arguments)
        pointers.push_back(a.c_str());
    return parse_child_arguments(pointers);
}

// Builds a job from values that could be mistaken for syntax: spaces, an equals sign, shell
// characters, and texts that are themselves option names, such as `--output` inside the source
// path and `--cpu-seconds` as a metadata value. Turning the job into arguments and back has to
// keep each one in its own field.
TEST(ChildArguments, EveryValueArrivesAsGiven) {
    ChildJob job;
    job.request = {"sensevoice",
                   "/tmp/a folder/--output",
                   "Q8_0",
                   "/m/x; rm -rf ~.gguf",
                   {{"general.license", "a=b c"}, {"general.name", "--cpu-seconds"}}};
    // The four numbers differ, so limits that changed places on the way would fail the comparisons
    // below.
    job.limits = {1ull << 33, std::chrono::seconds(301), 1ull << 30, std::chrono::seconds(903)};
    std::vector<std::string> arguments = child_arguments(job);
    ASSERT_EQ(arguments.front(), "--convert-worker");
    auto parsed = parse(arguments);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->request.converter, "sensevoice");
    EXPECT_EQ(parsed->request.source_dir, job.request.source_dir);
    EXPECT_EQ(parsed->request.quantisation, "Q8_0");
    EXPECT_EQ(parsed->request.output, job.request.output);
    EXPECT_EQ(parsed->request.metadata, job.request.metadata);
    EXPECT_EQ(parsed->limits.address_space, job.limits.address_space);
    EXPECT_EQ(parsed->limits.cpu, job.limits.cpu);
    EXPECT_EQ(parsed->limits.file_size, job.limits.file_size);
}

TEST(ChildArguments, IncompleteOrForeignVectorsAreRefused) {
    // The smallest vector these tests accept: it has neither a quantisation nor metadata, so both
    // may be absent. It must parse first, since each refusal below is then owed to the one change
    // made to it.
    const std::vector<std::string> complete{
        "--convert-worker", "--converter", "whisper",       "--source", "/s",          "--output", "/o",
        "--address-space",  "1",           "--cpu-seconds", "1",        "--file-size", "1"};
    ASSERT_TRUE(parse(complete));
    const std::vector<std::vector<std::string>> refused{
        {"--transcribe-worker"},
        std::vector<std::string>(complete.begin(), complete.end() - 1), // a name without its value
        std::vector<std::string>(complete.begin(), complete.end() - 2), // a limit missing
        [&] {
            auto v = complete;
            v.back() = "1x";
            return v;
        }(), // not a number
        [&] {
            // An option the child does not know is refused even though it comes with a value.
            auto v = complete;
            v.push_back("--shell");
            v.push_back("sh");
            return v;
        }(),
        [&] {
            // The option has its value here, but `k` alone is not an acceptable metadata entry.
            auto v = complete;
            v.push_back("--metadata");
            v.push_back("k");
            return v;
        }(),
    };
    for (const auto & arguments : refused)
        EXPECT_FALSE(parse(arguments)) << ::testing::PrintToString(arguments);
}

TEST(ChildMessages, ReportsRoundTripAndForeignLinesAreRefused) {
    for (const ChildMessage & message : {ChildMessage{ProgressMessage{3, 7}}, ChildMessage{DoneMessage{}},
                                         ChildMessage{ErrorMessage{"bad file"}}}) {
        // Encoding ends the line with a newline and decoding expects it without one, so it is
        // taken off in between. Only the kind of message is compared afterwards, not its contents.
        std::string line = encode_message(message);
        ASSERT_EQ(line.back(), '\n');
        line.pop_back();
        auto decoded = decode_message(line);
        ASSERT_TRUE(decoded) << line;
        EXPECT_EQ(decoded->index(), message.index());
    }
    // A newline inside the reason becomes a space; otherwise one error would reach the parent as
    // two lines.
    EXPECT_EQ(encode_message(ErrorMessage{"two\nlines"}), "error two lines\n");
    // Counts must be exactly two numbers, and even a trailing space after `done` makes the line
    // foreign.
    for (const char * line : {"", "progress 1", "progress a b", "progress 1 2 3", "ok", "done "})
        EXPECT_FALSE(decode_message(line)) << line;
}

} // namespace
