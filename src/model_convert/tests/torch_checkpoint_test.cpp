/*
 * Checks the checkpoint reader and the pickle reader beneath it against JSON files holding the
 * expected values. Good checkpoints are compared tensor by tensor or, for a config, by walking the
 * pickled tree and the JSON together. Damaged archives and hand-written pickles must be refused
 * with an error, and for the pickles and the bad view the text of the message is checked too.
 */
#include "model_convert/pickle_reader.h"
#include "model_convert/torch_checkpoint.h"
#include "json/reader.h"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace sonvera::model_convert {
namespace {

const std::filesystem::path torch_data = MODEL_CONVERT_TEST_DATA;

std::string read_checkpoint(const std::filesystem::path & path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Only a view of the string: the caller keeps the string alive for as long as the bytes are in
// use.
std::span<const std::byte> checkpoint_bytes(std::string_view s) {
    return {reinterpret_cast<const std::byte *>(s.data()), s.size()};
}

// Reference: the values torch.load gives for the same file (tools/reference/checkpoint_fixtures.py).
TEST(TorchCheckpoint, ReadsEveryTensorAsTorchDoesIncludingViewsAndHalfTypes) {
    auto file = FileRange::open(torch_data / "state_dict.pt");
    ASSERT_TRUE(file) << file.error();
    auto reader = TorchCheckpointReader::open(*file);
    ASSERT_TRUE(reader) << reader.error();
    auto expected = json::parse(read_checkpoint(torch_data / "state_dict.json"));
    ASSERT_TRUE(expected);

    ASSERT_EQ(reader->tensors().size(), expected->as_object().size());
    // Tensors are matched to JSON members by position, so the listing has to be in the order in
    // which the reader walks the dicts. The name check below catches a shift between the two.
    size_t i = 0;
    for (const auto & member : expected->as_object()) {
        const TensorInfo & info = reader->tensors()[i];
        EXPECT_EQ(info.name, member.name);
        std::vector<int64_t> shape;
        for (const auto & n : member.value.as_object().find("shape")->as_array())
            shape.push_back(static_cast<int64_t>(n.as_unsigned()));
        EXPECT_EQ(info.shape, shape) << info.name;
        auto values = reader->read_f32(i);
        ASSERT_TRUE(values) << values.error();
        const auto & want = member.value.as_object().find("values")->as_array();
        ASSERT_EQ(values->size(), want.size()) << info.name;
        for (size_t k = 0; k < want.size(); ++k) {
            // The JSON parser keeps floats, negative and non-negative integers apart, and a whole
            // value may arrive as any of them. The value goes through double and is then rounded
            // to float, because read_f32 delivers floats and the comparison is exact.
            double w = want[k].is_float() ? want[k].as_float64()
                       : want[k].kind() == json::Kind::signed_integer
                           ? static_cast<double>(want[k].as_signed())
                           : static_cast<double>(want[k].as_unsigned());
            EXPECT_EQ((*values)[k], static_cast<float>(w)) << info.name << "[" << k << "]";
        }
        ++i;
    }
    // The values were compared after widening to float, which does not show how they are stored,
    // so the two half-width types are checked here by position.
    EXPECT_EQ(reader->tensors()[1].type, ElementType::F16);
    EXPECT_EQ(reader->tensors()[2].type, ElementType::BF16);
}

TEST(TorchCheckpoint, SubtreeNamesTensorsBelowItAndKeepsOtherValues) {
    auto file = FileRange::open(torch_data / "state_dict.pt");
    ASSERT_TRUE(file);
    // Names start below the given subtree: the tensor is "layer.weight", without "state_dict." in
    // front. The root is still the whole pickle, which is why "cfg", a neighbour of "state_dict",
    // can be found from it.
    auto reader = TorchCheckpointReader::open(*file, "state_dict");
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(reader->tensors().front().name, "layer.weight");
    auto * cfg = find_key(std::get<PickleDict>(reader->root().value), "cfg");
    ASSERT_NE(cfg, nullptr);
    auto * n = find_key(std::get<PickleDict>(cfg->value), "n");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(std::get<int64_t>(n->value), 1);

    EXPECT_FALSE(TorchCheckpointReader::open(*file, "no_such_key"));
}

TEST(TorchCheckpoint, DamagedFilesFailWithAnError) {
    auto cut = FileRange::open(torch_data / "past_storage.pt");
    ASSERT_TRUE(cut);
    // A view past its storage is refused when the checkpoint is opened, before anything is read.
    auto reader = TorchCheckpointReader::open(*cut);
    ASSERT_FALSE(reader);
    EXPECT_NE(reader.error().find("reaches past its storage"), std::string::npos) << reader.error();

    // Every truncation of a good checkpoint is refused (or, cut inside a storage, fails on that tensor).
    std::string whole = read_checkpoint(torch_data / "state_dict.pt");
    // Despite its name this is one file, rewritten for each length. The process id keeps test
    // processes that run at the same time from overwriting each other's file.
    auto dir = std::filesystem::temp_directory_path() / ("torch_cut_" + std::to_string(::getpid()));
    // A zip has its directory at the end, so a file that lost only its last byte must fail to open
    // just as an empty one does.
    for (size_t length : {size_t{0}, size_t{21}, whole.size() / 2, whole.size() - 1}) {
        {
            // The inner block closes the stream, so the shortened file is completely written
            // before it is opened for reading.
            std::ofstream out(dir, std::ios::binary | std::ios::trunc);
            out.write(whole.data(), static_cast<std::streamsize>(length));
        }
        auto part = FileRange::open(dir);
        ASSERT_TRUE(part);
        EXPECT_FALSE(TorchCheckpointReader::open(*part)) << length;
    }
    std::filesystem::remove(dir);
}

// The plain value against the JSON omegaconf's own to_container wrote for it.
void expect_same(const PickleValue & ours, const json::Value & want, const std::string & at) {
    // The JSON value picks the branch and the pickled value has to hold the matching alternative.
    // The path in `at` grows with each level, for example "cfg.a[2]", so that a failure says where
    // it happened. A failed ASSERT leaves only the current call, and the callers above go on with
    // their remaining members.
    switch (want.kind()) {
    case json::Kind::object: {
        auto * dict = std::get_if<PickleDict>(&ours.value);
        ASSERT_NE(dict, nullptr) << at;
        // The loop visits only the keys the JSON has, so it is the equal size that rules out extra
        // keys in the pickled dict.
        ASSERT_EQ(dict->items.size(), want.as_object().size()) << at;
        for (const auto & member : want.as_object()) {
            const PickleValue * v = find_key(*dict, member.name);
            ASSERT_NE(v, nullptr) << at << "." << member.name;
            expect_same(*v, member.value, at + "." + member.name);
        }
        break;
    }
    case json::Kind::array: {
        auto * seq = std::get_if<PickleSequence>(&ours.value);
        ASSERT_NE(seq, nullptr) << at;
        ASSERT_EQ(seq->items.size(), want.as_array().size()) << at;
        for (size_t i = 0; i < seq->items.size(); ++i)
            expect_same(*seq->items[i], want.as_array()[i], fmt::format("{}[{}]", at, i));
        break;
    }
    case json::Kind::string:
        // std::get throws when the value holds another type, which ends the test as failed instead
        // of comparing unlike things.
        EXPECT_EQ(std::get<std::string>(ours.value), want.as_string()) << at;
        break;
    case json::Kind::boolean:
        EXPECT_EQ(std::get<bool>(ours.value), want.as_bool()) << at;
        break;
    case json::Kind::null:
        EXPECT_TRUE(std::holds_alternative<PickleNone>(ours.value)) << at;
        break;
    default:
        // Only numbers are left here. The pickled side has a single integer type, int64, while the
        // JSON side has a signed and an unsigned one, so both are brought to int64 before
        // comparing.
        if (want.is_float())
            EXPECT_EQ(std::get<double>(ours.value), want.as_float64()) << at;
        else
            EXPECT_EQ(std::get<int64_t>(ours.value), want.kind() == json::Kind::signed_integer
                                                         ? want.as_signed()
                                                         : static_cast<int64_t>(want.as_unsigned()))
                << at;
    }
}

// Reference: omegaconf's to_container of the config torch.save pickled
// (tools/reference/checkpoint_fixtures.py).
TEST(TorchCheckpoint, ReadsAnOmegaconfConfigAsThePlainDataItHolds) {
    auto file = FileRange::open(torch_data / "dictconfig.pt");
    ASSERT_TRUE(file) << file.error();
    auto reader = TorchCheckpointReader::open(*file, "state_dict");
    ASSERT_TRUE(reader) << reader.error();
    ASSERT_EQ(reader->tensors().size(), 1u);
    EXPECT_EQ(reader->tensors().front().name, "w");
    const PickleValue * cfg = find_key(std::get<PickleDict>(reader->root().value), "cfg");
    ASSERT_NE(cfg, nullptr);
    auto want = json::parse(read_checkpoint(torch_data / "dictconfig.json"));
    ASSERT_TRUE(want);
    expect_same(*cfg, *want, "cfg");
}

TEST(Pickle, RefusesForeignGlobalsAndBadInputWithoutRunningAnything) {
    struct Case {
        std::string_view name, bytes, error;
    };
    using namespace std::string_view_literals;
    // The sv suffix keeps the zero bytes inside a pickle, where a plain C string would end at the
    // first. Some literals are split because a hex escape takes in every hex digit after it:
    // "\x02" directly followed by "c" would be read as one escape.
    const Case cases[] = {
        {"os.system by GLOBAL",
         "\x80\x02"
         "cos\nsystem\nX\x04\x00\x00\x00echo\x85R."sv,
         "refers to os.system, which a checkpoint reader does not load"},
        {"builtins.eval by STACK_GLOBAL",
         "\x80\x04\x8c\x08"
         "builtins\x8c\x04"
         "eval\x93\x8c\x01x\x85R."sv,
         "refers to builtins.eval"},
        {"text longer than the pickle", "\x80\x04\x8d\xff\xff\xff\xff\xff\xff\xff\x7f."sv,
         "reaches past the end"},
        {"no STOP", "\x80\x02}"sv, "without STOP"},
        {"stack underflow", "\x80\x02s."sv, "underflow"},
        {"unknown memo entry", "\x80\x02h\x05."sv, "memo entry 5"},
        {"protocol 1", "\x80\x01N."sv, "protocol 1"},
        {"NEWOBJ of an OrderedDict",
         "\x80\x02"
         "ccollections\nOrderedDict\n)\x81."sv,
         "NEWOBJ of something other than an omegaconf config"},
        {"an omegaconf enum node",
         "\x80\x02"
         "comegaconf.nodes\nEnumNode\n)\x81."sv,
         "refers to omegaconf.nodes.EnumNode"},
        {"a type name called",
         "\x80\x02"
         "c__builtin__\ndict\n)R."sv,
         "cannot be called"},
        {"a config without content",
         "\x80\x02"
         "comegaconf.dictconfig\nDictConfig\n)\x81}b."sv,
         "lacks its content"},
        {"list changed after being stored", "\x80\x02]q\x00]h\x00\x61h\x00K\x01\x61."sv,
         "changed after being stored"},
    };
    for (const auto & c : cases) {
        auto result = read_pickle(checkpoint_bytes(c.bytes));
        // A wrongly accepted pickle stops the test here, because there would be no error text to
        // search below.
        ASSERT_FALSE(result) << c.name;
        EXPECT_NE(result.error().find(c.error), std::string::npos) << c.name << ": " << result.error();
    }
}

TEST(Pickle, RefusesNestingBeyondTheLimit) {
    std::string deep = "\x80\x02";
    // Each "]" pushes an empty list and each "a" appends the top list to the one under it. 100
    // pushes and 99 appends leave a single value on the stack, 100 lists deep, so the pickle is
    // well formed and only its depth can be the reason for refusal.
    for (int i = 0; i < 100; ++i)
        deep += "]";
    for (int i = 0; i < 99; ++i)
        deep += "a";
    deep += ".";
    auto result = read_pickle(checkpoint_bytes(deep));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("nested too deeply"), std::string::npos) << result.error();
}

} // namespace
} // namespace sonvera::model_convert
