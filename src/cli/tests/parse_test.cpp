/*
 * Tests the command-line parser through its public entry point, without starting the program.
 * Small helpers wrap a list of C strings: `parse` gives the raw outcome, `parsed` expects a record
 * and `fails` asks whether an error came back. The cases cover where each option lands, which
 * values are kept or converted, which inputs are refused with a usage line, and how help competes
 * with an error.
 */
#include "cli/parse.h"

#include <gtest/gtest.h>

#include <vector>

using namespace sonvera::cli;

namespace {

ParseOutcome parse(std::vector<const char *> arguments) {
    return parse_command_line(arguments);
}

// Reports the parser's text as a test failure and then returns an empty record, so the caller's
// comparison still runs instead of throwing on the wrong alternative.
CliArgs parsed(std::vector<const char *> arguments) {
    auto outcome = parse(std::move(arguments));
    if (auto * error = std::get_if<ParseError>(&outcome))
        ADD_FAILURE() << error->text;
    return std::holds_alternative<CliArgs>(outcome) ? std::get<CliArgs>(outcome) : CliArgs{};
}

bool fails(std::vector<const char *> arguments) {
    return std::holds_alternative<ParseError>(parse(std::move(arguments)));
}

} // namespace

TEST(CommandLine, NoArgumentsGiveTheEmptyRecord) {
    EXPECT_EQ(parsed({}), CliArgs{});
    EXPECT_FALSE(headless_job_requested(parsed({"--json", "--debug"})));
}

TEST(CommandLine, EveryOptionLandsInItsField) {
    // Mixes attached and separate values. The device index is the largest 64-bit number, 2^64 - 1,
    // so a narrowing on the way would show.
    const CliArgs args =
        parsed({"--start-hidden", "--no-tray", "--toggle-transcription", "--toggle-post-process", "--cancel",
                "--debug", "--transcribe-file", "a b.wav", "--model=x=y", "--device-index",
                "18446744073709551615", "--list-devices", "--list-models", "--repeat", "+3", "--json"});
    EXPECT_TRUE(args.start_hidden && args.no_tray && args.toggle_transcription && args.toggle_post_process &&
                args.cancel && args.debug && args.list_devices && args.list_models && args.json);
    EXPECT_EQ(args.transcribe_file, "a b.wav");
    EXPECT_EQ(args.model, "x=y");
    EXPECT_EQ(args.device_index, UINT64_MAX);
    EXPECT_EQ(args.repeat, 3u);
    EXPECT_TRUE(headless_job_requested(args));
}

TEST(CommandLine, ValuesAsGiven) {
    EXPECT_EQ(parsed({"--repeat", "0"}).repeat, 0u);
    EXPECT_EQ(parsed({"--repeat=007"}).repeat, 7u);
    // An empty attached value is a present value, distinct from an option that was not given.
    EXPECT_EQ(parsed({"--model="}).model, "");
    EXPECT_EQ(parsed({"--transcribe-file", "-"}).transcribe_file, "-");
    // A path is raw bytes, not text.
    EXPECT_EQ(parsed({"--transcribe-file", "\xff\xfe.wav"}).transcribe_file, "\xff\xfe.wav");
}

TEST(CommandLine, Refusals) {
    // Among these rows, "--list" shows that shortened names do not match, "--repeat=+" has no
    // digits after the sign, and "--model" followed by "--json" shows that a following option is
    // not taken as a value.
    const std::vector<std::vector<const char *>> refused = {
        {"--transcribe-worker"},
        {"--debug", "--transcribe-worker"},
        {"--transcribe-worker=1"},
        {"--list"},
        {"--modl", "m"},
        {"--json=true"},
        {"--json="},
        {"--repeat", "-1"},
        {"--repeat=-1"},
        {"--repeat=+"},
        {"--repeat="},
        {"--repeat= 3"},
        {"--repeat=3x"},
        {"--repeat=18446744073709551616"},
        {"--device-index", "x"},
        {"--model"},
        {"--model", "--json"},
        {"--model", "\xff"},
        {"-j"},
        {"-"},
        {"file.wav"},
        {"--", "--json"},
        {"--model", "a", "--model", "b"},
    };
    for (const auto & arguments : refused) {
        SCOPED_TRACE(arguments.empty() ? "" : arguments.front());
        const auto outcome = parse(arguments);
        ASSERT_TRUE(std::holds_alternative<ParseError>(outcome));
        const std::string & text = std::get<ParseError>(outcome).text;
        EXPECT_TRUE(text.starts_with("error: "));
        EXPECT_NE(text.find("\n\nUsage: sonvera [OPTIONS]\n"), std::string::npos) << text;
    }
}

TEST(CommandLine, HelpWinsOnlyWhereItStands) {
    // Arguments are read in order, so help ends the walk before "--bogus" is reached, while the
    // reverse order fails first.
    EXPECT_TRUE(std::holds_alternative<HelpRequested>(parse({"--json", "-h", "--bogus"})));
    EXPECT_TRUE(fails({"--bogus", "--help"}));
    const std::string text = std::get<HelpRequested>(parse({"--help"})).text;
    EXPECT_TRUE(text.starts_with("Sonvera - Speech to Text\n\nUsage: sonvera [OPTIONS]\n\nOptions:\n"));
    for (const char * line : {"--device-index <N>  ", "--model <MODEL>  ", "--repeat <N>  ", "--json  ",
                              "Emit --transcribe-file results as JSON\n", "-h, --help"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(text.find("--version"), std::string::npos);
}
