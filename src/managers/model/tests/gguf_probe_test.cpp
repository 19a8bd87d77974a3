/*
 * Checks the reading of GGUF metadata at two levels: probe_gguf_metadata on files, and
 * parse_gguf_metadata on byte strings put together by hand. The fixture makes the files in a
 * TempDir, either well formed through GgufWriter, as raw bytes, or by patching a number into a
 * good file. The tests keep two bad results apart: a readable header with an unknown or absent
 * architecture still yields its other values, while a refused file must pass expect_empty.
 */
#include "managers/model/gguf_probe.h"

#include "model_test_support.h"
#include "support/gguf_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace sonvera::models {
namespace {

using testing::TempDir;

class GgufProbe : public ::testing::Test {
protected:
    // The default name is the same each time, so a second call in one test overwrites the first
    // file unless it passes another name.
    fs::path write(const test_support::GgufWriter & writer, const std::string & name = "m.gguf") {
        const fs::path path = dir.path() / name;
        auto written = writer.write(path.string());
        EXPECT_TRUE(written) << written.error();
        return path;
    }
    fs::path raw(std::string_view bytes) {
        const fs::path path = dir.path() / "raw.gguf";
        testing::write_file(path, bytes);
        return path;
    }
    // Opening for both reading and writing keeps the rest of the file; output alone would truncate
    // it. The value is written in the host's byte order, which matches GGUF on little-endian
    // machines.
    static void patch_u32(const fs::path & path, std::streamoff offset, std::uint32_t value) {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(offset);
        f.write(reinterpret_cast<const char *>(&value), 4);
    }
    TempDir dir;
};

// Unreadable differs from Unknown: it says that the header could not be used at all, so no field
// may be left half filled.
void expect_empty(const GgufMetadata & m) {
    EXPECT_EQ(m.architecture_status, ArchitectureStatus::Unreadable);
    EXPECT_FALSE(m.name);
    EXPECT_FALSE(m.architecture);
    EXPECT_FALSE(m.languages);
    EXPECT_FALSE(m.streaming);
}

TEST_F(GgufProbe, ReadsTheSevenKeys) {
    test_support::GgufWriter w;
    // The alignment and the token list are not reported. They stand in front to show that the
    // reader steps over keys it does not need.
    w.set_u32("general.alignment", 32);
    w.set_strings("tokenizer.ggml.tokens", {"a", "b", "c"});
    // The probe returns the name with its spaces; trimming is left to the code that uses it.
    w.set_str("general.name", "  My Model ");
    w.set_str("general.architecture", "whisper");
    w.set_str("stt.variant", "large-v3");
    w.set_strings("general.languages", {"en", "de"});
    // A flag may be stored as a number: u32 here, i8 below and a real bool in the next test. A
    // string or a u16 leaves the field unset.
    w.set_u32("stt.capability.streaming", 1);
    w.set_str("stt.capability.translate", "true");
    w.set_i8("stt.capability.lang_detect", 0);
    const float values[4] = {1, 2, 3, 4};
    w.add_tensor("t", GGML_TYPE_F32, {4}, values);
    const GgufMetadata m = probe_gguf_metadata(write(w));
    EXPECT_EQ(m.architecture_status, ArchitectureStatus::Known);
    EXPECT_EQ(m.name, "  My Model ");
    EXPECT_EQ(m.architecture, "whisper");
    EXPECT_EQ(m.variant, "large-v3");
    EXPECT_EQ(m.languages, (std::vector<std::string>{"en", "de"}));
    EXPECT_EQ(m.streaming, true);
    EXPECT_FALSE(m.translate); // a string is not a flag
    EXPECT_EQ(m.lang_detect, false);
}

TEST_F(GgufProbe, TypesAndArchitectures) {
    {
        test_support::GgufWriter w;
        // Architecture names are compared with regard to case, so "Whisper" is not the known
        // "whisper". The keys of a wrong type below are left unset without spoiling the valid
        // streaming flag.
        w.set_str("general.architecture", "Whisper");
        w.set_bool("stt.capability.streaming", true);
        w.set_u16("stt.capability.translate", 1); // not a flag type
        const std::int32_t numbers[2] = {1, 2};
        w.set_array("general.languages", numbers);
        w.set_u32("general.name", 5);
        const GgufMetadata m = probe_gguf_metadata(write(w));
        EXPECT_EQ(m.architecture_status, ArchitectureStatus::Unknown);
        EXPECT_EQ(m.streaming, true);
        EXPECT_FALSE(m.translate);
        EXPECT_FALSE(m.languages);
        EXPECT_FALSE(m.name);
    }
    {
        test_support::GgufWriter w;
        w.set_str("other.key", "v");
        // A header with no architecture at all counts as Unknown, not Unreadable.
        const GgufMetadata m = probe_gguf_metadata(write(w, "none.gguf"));
        EXPECT_EQ(m.architecture_status, ArchitectureStatus::Unknown);
        EXPECT_FALSE(m.name);
        EXPECT_FALSE(m.architecture);
    }
    {
        test_support::GgufWriter w;
        w.set_str("general.architecture", "llama");
        EXPECT_EQ(probe_gguf_metadata(write(w, "llama.gguf")).architecture_status,
                  ArchitectureStatus::Unknown);
    }
}

TEST_F(GgufProbe, RefusesBrokenHeaders) {
    expect_empty(probe_gguf_metadata(dir.path() / "missing.gguf"));
    expect_empty(probe_gguf_metadata(raw("GGU")));
    // Has the full 24 bytes of a header, so only the wrong magic can be the reason for refusal.
    // The next input has the right magic but stops after 16 bytes, before the key/value count.
    expect_empty(probe_gguf_metadata(raw(std::string("GGML\x03\0\0\0", 8) + std::string(16, '\0'))));
    expect_empty(probe_gguf_metadata(raw(std::string("GGUF\x03\0\0\0", 8) + std::string(8, '\0'))));
    expect_empty(probe_gguf_metadata(dir.path())); // a folder

    test_support::GgufWriter w;
    w.set_str("general.architecture", "whisper");
    const fs::path path = write(w);
    // The version is at offset 4, right after the magic. Versions 1 and 4 are refused on either
    // side of the accepted 2 and 3.
    for (std::uint32_t version : {1u, 4u}) {
        patch_u32(path, 4, version);
        expect_empty(probe_gguf_metadata(path));
    }
    // Makes the file readable again, so that the refusal after the next patch can only come from
    // the count.
    patch_u32(path, 4, 2);
    EXPECT_EQ(probe_gguf_metadata(path).architecture_status, ArchitectureStatus::Known);
    // The count follows the magic, the version and the 8-byte tensor count: 4 + 4 + 8 = 16. Its
    // high half stays zero.
    patch_u32(path, 16, 1'000'001); // key/value count (low half)
    expect_empty(probe_gguf_metadata(path));
}

// With no writer on the pipe, an ordinary blocking open for reading would wait for good, so a
// regression shows up as a hanging test.
TEST_F(GgufProbe, AFifoIsNotWaitedOn) {
    const fs::path fifo = dir.path() / "pipe.gguf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    expect_empty(probe_gguf_metadata(fifo));
}

TEST_F(GgufProbe, ReadsPastTheFirstBlockUpToTheLimit) {
    {
        // A vocabulary of about 1 MiB before the name: read again with larger buffers.
        test_support::GgufWriter w;
        // Each token takes an 8-byte length and 8 characters, so the list comes to 1,600,000 bytes
        // ahead of the two keys that are wanted.
        w.set_strings("tokenizer.ggml.tokens", std::vector<std::string>(100'000, "token-xx"));
        w.set_str("general.name", "Late Name");
        w.set_str("general.architecture", "parakeet");
        const GgufMetadata m = probe_gguf_metadata(write(w));
        EXPECT_EQ(m.name, "Late Name");
        EXPECT_EQ(m.architecture_status, ArchitectureStatus::Known);
    }
    {
        // One string past 16 MiB before the keys: never read that far.
        test_support::GgufWriter w;
        // 17 MiB is 17,825,792 bytes, past the limit of 16,777,216.
        w.set_str("blob", std::string(17 << 20, 'z'));
        w.set_str("general.name", "Too Late");
        expect_empty(probe_gguf_metadata(write(w, "big.gguf")));
    }
}

TEST_F(GgufProbe, StoredArraysAreLimited) {
    test_support::GgufWriter w;
    // The limit applies to arrays that are kept. The 100,000 tokens of the test above are only
    // stepped over and pass, while 5000 languages make the whole header unreadable and 4096 are
    // still accepted.
    w.set_strings("general.languages", std::vector<std::string>(5000, "en"));
    expect_empty(probe_gguf_metadata(write(w)));

    test_support::GgufWriter ok;
    ok.set_strings("general.languages", std::vector<std::string>(4096, "en"));
    EXPECT_EQ(probe_gguf_metadata(write(ok, "ok.gguf")).languages->size(), 4096u);
}

TEST(GgufParse, WalksUntrustedBytes) {
    auto bytes = [](std::string s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    // Magic, version 3 and a tensor count of zero, 16 bytes in all. The key/value count is missing
    // on purpose, as each case's body begins with its own.
    const std::string header = std::string("GGUF\x03\0\0\0", 8) + std::string(8, '\0');
    auto u64 = [](std::uint64_t v) { return std::string(reinterpret_cast<const char *>(&v), 8); };
    auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); };
    // A key as GGUF stores it: an 8-byte length and then the characters. The u32 after it in the
    // cases is the value's type.
    const std::string key = u64(4) + "abcd";

    struct Case {
        std::string body;
        GgufParse::Outcome outcome;
    };
    // Failed means that more bytes would not help, because a type is invalid or a length is over
    // its limit. Shortage means that the input is acceptable so far but ends too early, so a
    // larger read could succeed. The 1 MiB string is within the limit and falls short; the one of
    // 64 MiB plus one byte is refused outright.
    const Case cases[] = {
        {u64(1) + key + u32(13), GgufParse::Outcome::Failed},                               // unknown type
        {u64(1) + key + u32(9) + u32(9) + u64(1), GgufParse::Outcome::Failed},              // array of arrays
        {u64(1) + key + u32(9) + u32(13) + u64(1), GgufParse::Outcome::Failed},             // unknown element
        {u64(1) + key + u32(9) + u32(0) + u64((1u << 24) + 1), GgufParse::Outcome::Failed}, // too many
        {u64(1) + key + u32(8) + u64((64ull << 20) + 1), GgufParse::Outcome::Failed},       // string too long
        {u64(1) + u64(~0ull), GgufParse::Outcome::Failed},                                  // key too long
        {u64(1) + key + u32(8) + u64(1ull << 20), GgufParse::Outcome::Shortage}, // runs past the end
        {u64(2) + key + u32(0) + "\x01", GgufParse::Outcome::Shortage},          // fewer pairs than said
        {u64(1) + key + u32(12) + u64(0), GgufParse::Outcome::Done},
    };
    for (const Case & c : cases) {
        const auto input = bytes(header + c.body);
        EXPECT_EQ(parse_gguf_metadata(input).outcome, c.outcome) << c.body.size();
    }
    const auto short_input = bytes(header + u64(1) + key + u32(8) + u64(1ull << 20));
    // The parser reports the total size it needs, not just the missing part. The input is 16 + 8 +
    // 12 + 4 + 8 = 48 bytes and the string would follow directly, so needed is 48 + 1,048,576 =
    // 1,048,624.
    EXPECT_EQ(parse_gguf_metadata(short_input).needed, short_input.size() + (1u << 20));
}

} // namespace
} // namespace sonvera::models
