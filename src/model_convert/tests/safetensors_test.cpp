/*
 * Checks the safetensors reader on a file from the real package, on damaged single files, and on a
 * folder whose index spreads tensors over shards. The helpers build files byte by byte:
 * with_length puts a freely chosen length in front, and safetensors uses it with the true one.
 * Each bad input must fail on opening, before any tensor is read, with a message that contains the
 * expected part.
 */
#include "model_convert/safetensors.h"
#include "temp_dir.h"
#include "json/reader.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace mc = sonvera::model_convert;

namespace {

const std::filesystem::path safetensors_fixtures = MODEL_CONVERT_FIXTURES;

std::string read_file(const std::filesystem::path & path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// An existing file is truncated, so the loops below can reuse one path without bytes left from the
// case before.
void write_file(const std::filesystem::path & path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The length is stated apart from the content so that it can be false: with_length(1000, "{}")
// claims 1000 bytes and is followed by 2. It is written as 8 bytes, lowest first.
std::string with_length(std::uint64_t length, std::string_view rest) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    }
    return out + std::string(rest);
}

// The stated length is true here, so a case built with it fails on its JSON, its offsets or its
// amount of data and not on the header's size.
std::string safetensors(std::string_view header, std::size_t data_bytes) {
    return with_length(header.size(), header) + std::string(data_bytes, '\x01');
}

} // namespace

// Values written by the safetensors package itself (fixture script), read back in every element type.
TEST(Safetensors, ReadsWhatThePackageWrote) {
    auto reader = mc::open_safetensors(safetensors_fixtures / "safetensors" / "mixed.safetensors");
    ASSERT_TRUE(reader) << reader.error();
    auto expected = sonvera::json::parse(read_file(safetensors_fixtures / "safetensors" / "mixed.json"));
    ASSERT_TRUE(expected);
    // Equal counts, together with the lookup of each expected name below, mean that the reader
    // lists no extra tensor.
    ASSERT_EQ((*reader)->tensors().size(), expected->as_object().size());
    for (const auto & member : expected->as_object()) {
        SCOPED_TRACE(member.name);
        const mc::TensorInfo * info = (*reader)->info(member.name);
        ASSERT_NE(info, nullptr);
        std::vector<std::int64_t> shape;
        for (const auto & d : member.value.as_object().find("shape")->as_array()) {
            shape.push_back(static_cast<std::int64_t>(d.as_unsigned()));
        }
        EXPECT_EQ(info->shape, shape);
        auto values = (*reader)->read_f32(member.name);
        ASSERT_TRUE(values) << values.error();
        const auto & want = member.value.as_object().find("values")->as_array();
        ASSERT_EQ(values->size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            // A whole number in the JSON is not parsed as a float, so both kinds are accepted. The
            // reference is narrowed to float and compared exactly, without a tolerance.
            const double w =
                want[i].is_float() ? want[i].as_float64() : static_cast<double>(want[i].as_unsigned());
            EXPECT_EQ((*values)[i], static_cast<float>(w)) << i;
        }
    }
    // The types are checked on their own because read_f32 turns every element type into floats.
    EXPECT_EQ((*reader)->info("bf16")->type, mc::ElementType::BF16);
    EXPECT_EQ((*reader)->info("boolean")->type, mc::ElementType::BOOL);
}

TEST(Safetensors, RefusesDamagedFiles) {
    const std::string good = read_file(safetensors_fixtures / "safetensors" / "mixed.safetensors");
    struct Case {
        const char * what;
        std::string bytes;
        const char * message;
    };
    // The numbers in the messages follow from the rows: a 2 by 2 F32 tensor needs 16 bytes where
    // its offsets span 12; four F32 values end at byte 16 where 8 follow the header; a at 0 to 8
    // and b at 4 to 12 share four bytes. Two dimensions of 2^40 multiply to 2^80, more than 64
    // bits hold. Cutting 3 bytes from the sound file leaves its header whole but its data short.
    const Case cases[] = {
        {"shorter than the length", "abc", "too short"},
        {"header past the end", with_length(1000, "{}"), "claims 1000 bytes"},
        {"huge header", with_length(~0ull, "{}"), "claims"},
        {"not JSON", safetensors("{\"a\":", 0), "not valid JSON"},
        {"offsets disagree with the shape",
         safetensors(R"({"a":{"dtype":"F32","shape":[2,2],"data_offsets":[0,12]}})", 12), "needs 16"},
        {"data past the end", safetensors(R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", 8),
         "ends at byte 16 of 8"},
        {"unknown element type",
         safetensors(R"({"a":{"dtype":"F8_E4M3","shape":[4],"data_offsets":[0,4]}})", 4), "F8_E4M3"},
        {"overlapping tensors",
         safetensors(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                     R"("b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
                     12),
         "overlap"},
        {"shape beyond any size",
         safetensors(R"({"a":{"dtype":"F32","shape":[1099511627776,1099511627776],"data_offsets":[0,4]}})",
                     4),
         "too large"},
        {"negative dimension", safetensors(R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", 4),
         "whole number"},
        {"truncated data", good.substr(0, good.size() - 3), "ends at byte"},
        {"a name twice",
         safetensors(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},)"
                     R"("a":{"dtype":"U8","shape":[1],"data_offsets":[1,2]}})",
                     2),
         "appears twice"},
    };
    TempDir dir;
    for (const auto & c : cases) {
        const auto path = dir.path / "bad.safetensors";
        write_file(path, c.bytes);
        auto reader = mc::open_safetensors(path);
        // ASSERT and not EXPECT, since the next line reads error(), which a successful result does
        // not have.
        ASSERT_FALSE(reader) << c.what;
        EXPECT_NE(reader.error().find(c.message), std::string::npos) << c.what << ": " << reader.error();
    }
}

TEST(Safetensors, ShardedIndexIsCheckedAgainstItsShards) {
    TempDir dir;
    // The three shards stay in place for all cases and just the index changes: x is in a, y in b,
    // and p and q share the third. The last one lets an index list one tensor of a shard and leave
    // out the other.
    write_file(dir.path / "a.safetensors",
               safetensors(R"({"x":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", 4));
    write_file(dir.path / "b.safetensors",
               safetensors(R"({"y":{"dtype":"F16","shape":[2],"data_offsets":[0,4]}})", 4));
    write_file(dir.path / "pq.safetensors",
               safetensors(R"({"p":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},)"
                           R"("q":{"dtype":"U8","shape":[1],"data_offsets":[1,2]}})",
                           2));
    struct Case {
        const char * what;
        const char * index;
        const char * message; // nullptr: opens
    };
    // The index and the shards must agree both ways: a listed tensor has to be in the shard named
    // for it, and a tensor found in a shard has to be listed. A shard name may not lead out of the
    // index's folder, even though "../a.safetensors" ends in a file name that exists.
    const Case cases[] = {
        {"good", R"({"weight_map":{"x":"a.safetensors","y":"b.safetensors"}})", nullptr},
        {"shard outside the folder", R"({"weight_map":{"x":"../a.safetensors"}})", "file beside the index"},
        {"tensor in another shard", R"({"weight_map":{"x":"b.safetensors","y":"b.safetensors"}})",
         "x is missing from shard b"},
        {"shard holds an unlisted tensor", R"({"weight_map":{"p":"pq.safetensors"}})",
         "q, which the index puts"},
        {"tensor missing", R"({"weight_map":{"x":"a.safetensors","y":"b.safetensors","z":"b.safetensors"}})",
         "z is missing"},
        {"no map", R"({"metadata":{}})", "no weight_map"},
    };
    for (const auto & c : cases) {
        // Overwrites the index of the previous case, so the folder holds one index at a time.
        write_file(dir.path / "model.safetensors.index.json", c.index);
        auto reader = mc::open_safetensors_in(dir.path);
        if (c.message == nullptr) {
            ASSERT_TRUE(reader) << reader.error();
            // Both shards are seen through one reader: x from the first and y from the second. y
            // is F16 with 4 bytes of data, which gives two floats.
            EXPECT_EQ((*reader)->tensors().size(), 2u);
            EXPECT_EQ((*reader)->read_f32("y")->size(), 2u);
        } else {
            ASSERT_FALSE(reader) << c.what;
            EXPECT_NE(reader.error().find(c.message), std::string::npos) << c.what << ": " << reader.error();
        }
    }
}
