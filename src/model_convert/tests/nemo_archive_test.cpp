/*
 * Checks the YAML reader and the archive reader, against reference files and against small inputs
 * made in place. The YAML tests compare the parsed value with the same document as JSON, or look
 * for a part of the error message. The archive tests open a tar, plain or gzipped, and then ask it
 * for its configuration and weights. Broken tars are built by tar_header and tar_of, and written
 * to a TempFile, since the reader takes a path.
 */
#include "model_convert/nemo_archive.h"
#include "model_convert/yaml_subset.h"
#include "json/reader.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>
#include <zlib.h>

namespace sonvera::model_convert {
namespace {

const std::filesystem::path data_dir = MODEL_CONVERT_TEST_DATA;
const std::filesystem::path fixture_dir = std::filesystem::path(MODEL_CONVERT_TEST_DATA) / ".." / "fixtures" / "sortformer";

std::string slurp(const std::filesystem::path & path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Reserves a name and not a file: nothing exists until write() or another writer creates it, and
// the destructor removes it. The process id keeps parallel test processes apart, but two objects
// with the same tag in one process share a path.
struct TempFile {
    std::filesystem::path path;
    explicit TempFile(std::string_view tag)
        : path(std::filesystem::temp_directory_path() /
               (std::string(tag) + "_" + std::to_string(::getpid()))) {}
    ~TempFile() { std::filesystem::remove(path); }
    void write(std::string_view bytes) const {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), std::streamsize(bytes.size()));
    }
};

// One ustar header; `size` may claim more than the data that follows.
std::string tar_header(std::string_view name, uint64_t size, char type = '0') {
    std::string h(512, '\0');
    std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
    std::snprintf(h.data() + 100, 8, "%07o", 0644);
    // Numbers in a tar header are octal text. Eleven digits and the closing NUL fill the field: 5
    // becomes 00000000005.
    std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
    h[156] = type;
    // The magic with its NUL, then the version "00". Joined in one literal, \0 and the zeros would
    // be read as a single octal escape.
    std::memcpy(h.data() + 257,
                "ustar\0"
                "00",
                8);
    // The checksum counts its own field as eight spaces, so the field is blanked before the sum
    // and filled in after it. Any byte changed later makes the header invalid.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    // Six digits and a NUL take seven bytes; the eighth keeps its space, which is the usual form
    // of this field.
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    return h;
}

std::string tar_of(std::string_view name, std::string_view data) {
    std::string t = tar_header(name, data.size()) + std::string(data);
    // Data is padded to whole blocks of 512: the 5 bytes of "a: 1\n" after the header make 517,
    // rounded up to 1024. The 1024 zero bytes added next are the two empty blocks that end a tar,
    // 2048 bytes in all.
    t.resize((t.size() + 511) / 512 * 512, '\0');
    return t + std::string(1024, '\0');
}

// Reference: PyYAML's reading of the text OmegaConf wrote (tools/reference/nemo_fixtures.py).
TEST(YamlSubset, ReadsWhatOmegaConfWritesAsPyYamlDoes) {
    auto value = read_yaml_subset(slurp(data_dir / "yaml_subset.yaml"));
    ASSERT_TRUE(value) << value.error();
    auto expected = json::parse(slurp(data_dir / "yaml_subset.json"));
    ASSERT_TRUE(expected);
    EXPECT_EQ(*value, *expected);
}

// Hand-written configurations (FunASR's config.yaml) comment their sections; PyYAML reads these as shown.
TEST(YamlSubset, CommentsAfterAKeyOrAValueAreSkipped) {
    auto value =
        read_yaml_subset("# model\nenc:  # the stack\n    n: 2 # layers\n    items: # sizes\n    - 1\n");
    ASSERT_TRUE(value) << value.error();
    auto expected = json::parse(R"({"enc": {"n": 2, "items": [1]}})");
    ASSERT_TRUE(expected);
    EXPECT_EQ(*value, *expected);
}

TEST(YamlSubset, RefusesWhatItDoesNotReadWithTheLine) {
    struct Case {
        std::string_view text, error;
    };
    // Each text has one fault, and its expected string is just a part of the message, so the
    // wording around it may change.
    const Case cases[] = {
        {"a: 1\nb: &anchor 2\n", "line 2"},
        {"a: [1, 2]\n", "flow collections"},
        {"a: 1\na: 2\n", "given twice"},
        {"a: 'open\n", "unterminated"},
        {"a:\n\tb: 1\n", "tab"},
        {"a: 1\n  b: 2\n", "unexpected indentation"},
    };
    for (const auto & c : cases) {
        auto value = read_yaml_subset(c.text);
        ASSERT_FALSE(value) << c.text;
        EXPECT_NE(value.error().find(c.error), std::string::npos) << c.text << ": " << value.error();
    }
}

// Reference: the archive NeMo's save_to wrote, and OmegaConf's reading of its configuration.
TEST(NemoArchive, ReadsTheConfigurationAndWeightsNemoSaved) {
    auto archive = open_nemo_archive(fixture_dir / "source" / "model.nemo");
    ASSERT_TRUE(archive) << archive.error();
    auto config = read_nemo_config(*archive);
    ASSERT_TRUE(config) << config.error();
    auto expected = json::parse(slurp(fixture_dir / "config.json"));
    ASSERT_TRUE(expected);
    EXPECT_EQ(*config, *expected);

    auto weights = open_nemo_weights(*archive);
    ASSERT_TRUE(weights) << weights.error();
    auto index = weights->find("encoder.pre_encode.out.weight");
    ASSERT_TRUE(index);
    auto values = weights->read_f32(*index);
    ASSERT_TRUE(values) << values.error();
    // Compares the number of values with the tensor's shape; the values themselves are not checked
    // here.
    EXPECT_EQ(values->size(), weights->tensors()[*index].element_count());
}

TEST(NemoArchive, ReadsAGzipArchiveAsThePlainOne) {
    TempFile gz("nemo_gz");
    std::string plain = slurp(fixture_dir / "source" / "model.nemo");
    gzFile out = gzopen(gz.path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(gzwrite(out, plain.data(), static_cast<unsigned>(plain.size())), int(plain.size()));
    // Closing writes out what zlib still holds and the gzip trailer, so it has to come before the
    // file is opened for reading.
    gzclose(out);

    auto archive = open_nemo_archive(gz.path);
    ASSERT_TRUE(archive) << archive.error();
    auto text = read_member_text(*archive, "model_config.yaml");
    ASSERT_TRUE(text) << text.error();
    EXPECT_NE(text->find("sortformer_modules:"), std::string::npos);
    EXPECT_TRUE(open_nemo_weights(*archive));

    // The compressed bytes are read before write() truncates the same path. Half of them still
    // begin with a valid gzip header, so the failure comes while inflating.
    std::string cut = slurp(gz.path);
    gz.write(std::string_view(cut).substr(0, cut.size() / 2));
    auto truncated = open_nemo_archive(gz.path);
    ASSERT_FALSE(truncated);
    EXPECT_NE(truncated.error().find("gzip stream ends early"), std::string::npos) << truncated.error();
}

TEST(NemoArchive, DamagedTarsFailWithAClearError) {
    std::string bad_sum = tar_of("model_config.yaml", "a: 1\n");
    // The name's first letter changes from 'm' to 'M' after the sum was stored, which leaves the
    // header's bytes 32 below it.
    bad_sum[0] = 'M';
    struct Case {
        std::string_view name;
        std::string bytes;
        std::string_view error;
    };
    // Every row but the checksum one has a header with a correct checksum, so the error is about
    // the name, the size or the missing end and not about the header.
    const Case cases[] = {
        {"member climbing out", tar_of("./../../etc/model_config.yaml", "a: 1\n"),
         "climbs out of the archive"},
        {"absolute member", tar_of("/tmp/model_config.yaml", "a: 1\n"), "absolute name"},
        {"size beyond the file", tar_header("model_weights.ckpt", 1ull << 40) + std::string(1024, '\0'),
         "reaches past the archive's end"},
        {"damaged checksum", bad_sum, "damaged tar header"},
        {"no end marker", tar_header("a", 0), "without its end marker"},
    };
    TempFile file("nemo_bad");
    for (const auto & c : cases) {
        file.write(c.bytes);
        auto archive = open_nemo_archive(file.path);
        ASSERT_FALSE(archive) << c.name;
        EXPECT_NE(archive.error().find(c.error), std::string::npos) << c.name << ": " << archive.error();
    }

    // A sound tar with no weights opens; the missing member is reported when the weights are asked
    // for.
    file.write(tar_of("model_config.yaml", "a: 1\n"));
    auto archive = open_nemo_archive(file.path);
    ASSERT_TRUE(archive) << archive.error();
    auto weights = open_nemo_weights(*archive);
    ASSERT_FALSE(weights);
    EXPECT_NE(weights.error().find("no model_weights.ckpt"), std::string::npos);
}

} // namespace
} // namespace sonvera::model_convert
