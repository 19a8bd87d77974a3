/*
 * Reads a SentencePiece model from the test data and compares it piece by piece with a JSON
 * listing, then feeds short broken inputs that must each fail with a message naming the fault.
 * Both tests load files into a string and hand the reader a byte view of it.
 */
#include "model_convert/spm_model.h"
#include "json/reader.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace sonvera::model_convert {
namespace {

const std::filesystem::path spm_data = MODEL_CONVERT_TEST_DATA;

std::string read_spm(const std::filesystem::path & path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The span owns nothing, so the string behind it has to stay alive while the reader works on it.
// Both tests therefore keep the bytes in a named object.
std::span<const std::byte> spm_bytes(std::string_view s) {
    return {reinterpret_cast<const std::byte *>(s.data()), s.size()};
}

// Reference: the sentencepiece library's own reading of the model (tools/reference/checkpoint_fixtures.py).
TEST(SentencePieceModel, ReadsPiecesScoresAndTypesAsSentencePieceDoes) {
    std::string model = read_spm(spm_data / "tokenizer.model");
    auto pieces = read_sentencepiece_model(spm_bytes(model));
    ASSERT_TRUE(pieces) << pieces.error();
    auto expected = json::parse(read_spm(spm_data / "tokenizer.json"));
    ASSERT_TRUE(expected);
    const auto & want = expected->as_array();
    ASSERT_EQ(pieces->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const auto & w = want[i].as_object();
        EXPECT_EQ((*pieces)[i].piece, w.find("piece")->as_string()) << i;
        const auto & score = *w.find("score");
        // A score the JSON holds as anything but a float is expected to be 0.0, so a whole score
        // such as -2 written without a fraction would be compared as 0.0.
        EXPECT_EQ((*pieces)[i].score, score.is_float() ? score.as_float64() : 0.0) << i;
        EXPECT_EQ(static_cast<int>((*pieces)[i].type), static_cast<int>(w.find("type")->as_unsigned())) << i;
    }
}

TEST(SentencePieceModel, DamagedModelsFailWithAnError) {
    std::string model = read_spm(spm_data / "tokenizer.model");
    using namespace std::string_literals;
    struct Case {
        std::string_view name;
        std::string bytes;
        std::string_view error;
    };
    // A protobuf tag is the field number times 8 plus the wire type: 0x0b is field 1 with wire
    // type 3, and 0x0a is field 1 with a length in front. In the last case that length is 2, and
    // the two bytes inside set field 3 to 9, the refused piece type.
    const Case cases[] = {
        {"cut in the middle", model.substr(0, model.size() / 2), "SentencePiece model"},
        {"piece longer than the file", std::string("\x0a\xff\xff\xff\xff\x0f", 6), "reaches past"},
        {"endless varint", std::string(12, '\xff'), "ten bytes"},
        {"group wire type", "\x0b"s, "wire type 3"},
        {"no pieces", ""s, "no pieces"},
        {"unknown piece type", "\x0a\x02\x18\x09"s, "piece type 9"},
    };
    for (const auto & c : cases) {
        auto pieces = read_sentencepiece_model(spm_bytes(c.bytes));
        ASSERT_FALSE(pieces) << c.name;
        EXPECT_NE(pieces.error().find(c.error), std::string::npos) << c.name << ": " << pieces.error();
    }
}

} // namespace
} // namespace sonvera::model_convert
