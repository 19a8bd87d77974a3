/*
 * Tests the way from a file on disk to a loaded model: the registry lookup, recognising the
 * format, the common keys, the check of a model's roles, and the typed key readers. Most tests
 * write a small file into a temporary directory, then either load it through the public interface
 * for its status or open it as a GgufFile and call the readers directly. LogCapture holds the
 * messages, since several failures share one status and are told apart only by their text.
 */
#include <gtest/gtest.h>

#include "core/gguf_file.h"
#include "core/kv_readers.h"
#include "core/legacy_formats.h"
#include "core/model_load.h"
#include "core/registry.h"
#include "fake_family.h"
#include "log_capture.h"
#include "support/gguf_writer.h"
#include "temp_dir.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

void write_bytes(const std::string & path, const std::vector<uint8_t> & bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> bytes_of(const std::string & text) {
    return {text.begin(), text.end()};
}

// For tests that care about the status alone: whatever model came back is freed before returning.
murmex_status load(const std::string & path) {
    murmex_model * model = nullptr;
    const murmex_status status = murmex_model_load_file(path.c_str(), nullptr, &model);
    murmex_model_free(model);
    return status;
}

// Writes a GGUF file holding what `fill` sets and returns its path. The file lives in `dir`, so
// the directory object must outlive its use. A failed write is recorded without stopping, and the
// test goes on to use the path.
std::string gguf_with(const murmex_test::TempDir & dir, const std::string & name,
                      const std::function<void(test_support::GgufWriter &)> & fill) {
    test_support::GgufWriter writer;
    fill(writer);
    const std::string path = dir.file(name);
    EXPECT_TRUE(writer.write(path).has_value());
    return path;
}

} // namespace

TEST(Registry, NamesAllTwentyOneArchitecturesInOrder) {
    const std::vector<std::string> expected = {
        "parakeet",         "cohere_asr",  "canary",     "qwen3_asr",           "voxtral",
        "voxtral_realtime", "canary_qwen", "whisper",    "moonshine",           "moonshine_streaming",
        "sensevoice",       "funasr_nano", "gigaam",     "granite_speech",      "granite_speech_nar",
        "medasr",           "moss",        "sortformer", "granite_speech5_ctc", "ecapa_tdnn",
        "silero_vad",
    };
    // Order is part of what is checked, as entries are compared by position. Looking up a name
    // must also give the very same pointer as the list, not an equal copy.
    const auto entries = murmex::registry_entries();
    ASSERT_EQ(entries.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(entries[i]->name, expected[i]);
        EXPECT_EQ(murmex::find_arch_ops(expected[i].c_str()), entries[i]);
    }
    // The lookup is case-sensitive and answers null for a null name.
    EXPECT_EQ(murmex::find_arch_ops("Parakeet"), nullptr);
    EXPECT_EQ(murmex::find_arch_ops(nullptr), nullptr);
    EXPECT_EQ(murmex::find_arch_ops("fake_family"), nullptr) << "test families are not in the fixed registry";
}

TEST(ModelLoad, FileEdgeCases) {
    murmex_test::TempDir dir;
    murmex_test::LogCapture log;
    const std::string tiny = dir.file("tiny.bin");
    // Three bytes are too few even for the four-byte magic at the head of a model file.
    write_bytes(tiny, {1, 2, 3});
    EXPECT_EQ(load(tiny), MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(load(dir.file("missing.gguf")), MURMEX_STATUS_FILE_NOT_FOUND);
    murmex_model * model = nullptr;
    // A null path and a null result pointer are both refused as bad arguments; in the second case
    // the file exists, so only the pointer can be the cause.
    EXPECT_EQ(murmex_model_load_file(nullptr, nullptr, &model), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(murmex_model_load_file(tiny.c_str(), nullptr, nullptr), MURMEX_STATUS_INVALID_ARGUMENT);
    const std::string garbage = dir.file("garbage.gguf");
    // The magic is right, so the file is taken for GGUF; the text after it then stands where the
    // version and the counts belong.
    write_bytes(garbage, bytes_of("GGUF this is not a model file at all"));
    EXPECT_EQ(load(garbage), MURMEX_STATUS_GGUF_LOAD_ERROR);

    // A tensor whose element count does not fit 64 bits is refused without overflowing on the way.
    std::string huge("GGUF", 4);
    // Appends the value's bytes as they lie in memory, so the width of each field comes from the
    // type of the argument. The explicit uint32_t and uint64_t are therefore part of the file
    // layout.
    const auto put = [&](auto value) { huge.append(reinterpret_cast<const char *>(&value), sizeof value); };
    put(uint32_t{3});
    put(uint64_t{1}); // tensors
    put(uint64_t{0}); // keys
    // GGUF stores a string as a 64-bit length followed by its bytes without a terminator: length
    // 1, then "w".
    put(uint64_t{1});
    huge += "w";
    // The number of dimensions, followed by each dimension's size. Either size fits in 64 bits,
    // but 2^40 times 2^40 is 2^80 elements.
    put(uint32_t{2});
    put(uint64_t{1} << 40);
    put(uint64_t{1} << 40);
    put(uint32_t{GGML_TYPE_F32});
    put(uint64_t{0});
    const std::string overflowing = dir.file("overflowing.gguf");
    write_bytes(overflowing, bytes_of(huge));
    EXPECT_EQ(load(overflowing), MURMEX_STATUS_GGUF_LOAD_ERROR);
    // The status is the same as for other broken files, so the message is what shows that the
    // element count was the reason.
    EXPECT_TRUE(log.contains("total number of elements in tensor 'w'"));
}

TEST(ModelLoad, OlderFormatsAreSniffedByTheirFirstBytes) {
    const auto sniff = [](const std::vector<uint8_t> & head) {
        return murmex::sniff_legacy_format(head.data(), head.size());
    };
    // Starts with the magic that Whisper's older files share, so the magic alone cannot decide.
    // The next field holds 10, which is also the length of the tag "silero-16k" that follows; both
    // must match for the VAD format.
    std::vector<uint8_t> vad = {0x6C, 0x6D, 0x67, 0x67, 10, 0, 0, 0};
    const auto tag = bytes_of("silero-16k");
    vad.insert(vad.end(), tag.begin(), tag.end());
    EXPECT_EQ(sniff(vad), murmex::LegacyFormat::silero_vad);
    std::vector<uint8_t> other_version = vad;
    // One differing byte in that field is enough to fall back to Whisper, the answer for any other
    // head seen here with this magic.
    other_version[4] = 11;
    EXPECT_EQ(sniff(other_version), murmex::LegacyFormat::whisper);
    EXPECT_EQ(sniff({0x6C, 0x6D, 0x67, 0x67}), murmex::LegacyFormat::whisper) << "ends right after the magic";
    // The head without its last byte, 17 bytes instead of 18: a partly matching tag does not
    // count, and the sniffer must not read past the size it is given.
    EXPECT_EQ(sniff(std::vector<uint8_t>(vad.begin(), vad.end() - 1)), murmex::LegacyFormat::whisper);
    EXPECT_EQ(sniff(bytes_of("GGUF")), murmex::LegacyFormat::none);

    // A file that ends after the magic goes to the Whisper loader, which refuses it.
    murmex_test::TempDir dir;
    murmex_test::LogCapture log;
    const std::string whisper = dir.file("ggml-tiny.bin");
    write_bytes(whisper, {0x6C, 0x6D, 0x67, 0x67});
    EXPECT_EQ(load(whisper), MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("whisper-bin: short read on hparams"));
}

TEST(ModelLoad, CommonKeysAndArchitectureLookup) {
    murmex_test::TempDir dir;
    murmex_test::LogCapture log;
    // A key of the wrong type and a missing key are both load errors. A readable string that names
    // no family, as "Parakeet" with a capital does below, is an unsupported architecture instead.
    EXPECT_EQ(load(gguf_with(dir, "arch-int.gguf", [](auto & w) { w.set_i32("general.architecture", 3); })),
              MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(load(gguf_with(dir, "no-arch.gguf", [](auto & w) { w.set_str("general.name", "x"); })),
              MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(
        load(gguf_with(dir, "capital.gguf", [](auto & w) { w.set_str("general.architecture", "Parakeet"); })),
        MURMEX_STATUS_UNSUPPORTED_ARCH);
    // The variant may be left out, as the plain file further down shows with its empty string, but
    // when present it must be a string.
    EXPECT_EQ(load(gguf_with(dir, "variant-int.gguf",
                             [](auto & w) {
                                 w.set_str("general.architecture", "parakeet");
                                 w.set_i32("stt.variant", 1);
                             })),
              MURMEX_STATUS_GGUF_LOAD_ERROR);
    // A known family that is not built answers with "not implemented" and a line naming it. Every family of
    // the registry is built here, so a registered table without operations stands in for one.
    murmex::ArchOps unbuilt{};
    unbuilt.name = "unbuilt_family";
    {
        murmex::ScopedExtraArch registered{&unbuilt};
        EXPECT_EQ(load(gguf_with(dir, "unbuilt.gguf",
                                 [](auto & w) { w.set_str("general.architecture", "unbuilt_family"); })),
                  MURMEX_STATUS_NOT_IMPLEMENTED);
    }
    EXPECT_TRUE(log.contains("architecture 'unbuilt_family' is known but not built into this library"));

    murmex::GgufFile file;
    const std::string plain = gguf_with(dir, "plain.gguf", [](auto & w) {
        w.set_str("general.architecture", "whisper");
        w.set_str("general.name", "n");
        w.set_u32("stt.whisper.n_layers", 4);
    });
    // Opens the file without loading a model, so the whisper architecture needs only these few
    // keys and no tensors.
    ASSERT_EQ(murmex::GgufFile::open(file, plain.c_str()), MURMEX_STATUS_OK);
    EXPECT_EQ(file.architecture, "whisper");
    EXPECT_EQ(file.variant, "");
    // The two are the architecture and the name; the UINT32 layer count is left out of the map.
    EXPECT_EQ(file.string_kv.size(), 2u) << "only STRING keys";
    murmex::GgufFile none;
    EXPECT_EQ(murmex::GgufFile::open(none, nullptr), MURMEX_STATUS_INVALID_ARGUMENT);
}

TEST(ModelLoad, RoleCheck) {
    struct Row {
        uint32_t roles;
        bool asr_hooks;
        bool diarize_table;
        murmex_status expected;
        const char * fault;
    };
    // By their messages the role bits are 1 for ASR, 2 for DIARIZE, 4 for LANGID and 8 for VAD; 32
    // belongs to none. The rows for 32, 4 and 8 set the ASR hooks too, so that the role bit itself
    // is what fails, not a lack of hooks.
    const std::vector<Row> rows = {
        {0, true, false, MURMEX_STATUS_OK, nullptr},
        {0, false, false, MURMEX_STATUS_NOT_IMPLEMENTED, "serves no role"},
        {32, true, false, MURMEX_STATUS_NOT_IMPLEMENTED, "sets an unknown role bit"},
        {1, false, false, MURMEX_STATUS_NOT_IMPLEMENTED,
         "sets the ASR role without init_context / run hooks"},
        {2, false, true, MURMEX_STATUS_OK, nullptr},
        {2, false, false, MURMEX_STATUS_NOT_IMPLEMENTED, "sets the DIARIZE role without a diarize ops table"},
        {4, true, false, MURMEX_STATUS_NOT_IMPLEMENTED, "sets the LANGID role without a langid ops table"},
        {8, true, false, MURMEX_STATUS_NOT_IMPLEMENTED, "sets the VAD role without a vad ops table"},
    };
    for (const Row & row : rows) {
        SCOPED_TRACE(row.roles);
        murmex_test::LogCapture log;
        murmex::ArchOps ops{};
        ops.name = "tester";
        // The hooks and the table are borrowed from the fake family to give the check something
        // that is not null; what is left out stays null from the initialisation.
        if (row.asr_hooks) {
            ops.init_context = fake_family::ops.init_context;
            ops.run = fake_family::ops.run;
        }
        if (row.diarize_table) {
            ops.diarize = fake_family::ops.diarize;
        }
        // The model points at the local `ops`; being declared later, it is destroyed before it.
        std::unique_ptr<murmex_model> model(new murmex_model());
        model->ops = &ops;
        model->roles = row.roles;
        EXPECT_EQ(murmex::check_model_roles(model.get()), row.expected);
        if (row.fault != nullptr) {
            EXPECT_TRUE(log.contains(std::string("murmex_model_load_file: arch 'tester' ") + row.fault));
        } else if (row.roles == 0) {
            // A model that names no role but has the ASR hooks is given the ASR role, so the check
            // can change the model as well as judge it.
            EXPECT_EQ(model->roles, 1u);
        }
    }
    EXPECT_EQ(murmex::check_model_roles(nullptr), MURMEX_STATUS_NOT_IMPLEMENTED);
}

TEST(KeyReaders, OutcomesAndMessages) {
    murmex_test::TempDir dir;
    murmex_test::LogCapture log;
    // One file with a key of each type, so that a reader can be pointed at a key that exists but
    // has the wrong type.
    const std::string path = gguf_with(dir, "keys.gguf", [](auto & w) {
        w.set_str("general.architecture", "whisper");
        w.set_u32("k.u32", 4294967295u);
        w.set_i32("k.i32", -7);
        w.set_f32("k.f32", 1.5f);
        w.set_bool("k.bool", true);
        w.set_strings("k.strs", {"a", "b"});
        const int32_t ints[] = {1, 2, 3};
        w.set_array("k.ints", ints);
        w.set_bool("stt.capability.translate", true);
        w.set_u32("stt.capability.lang_detect", 1);
    });
    murmex::GgufFile file;
    ASSERT_EQ(murmex::GgufFile::open(file, path.c_str()), MURMEX_STATUS_OK);
    const gguf_context * g = file.gguf;

    int32_t i = 0;
    // The kv_try readers answer 0 for an absent key, 1 for a value read and 2 for a wrong type,
    // and write the output only on 1. Here 4294967295 has all 32 bits set, which as an int32_t is
    // -1.
    EXPECT_EQ(murmex::kv_try_int(g, "k.u32", i), 1);
    EXPECT_EQ(i, -1) << "UINT32 read bit for bit";
    EXPECT_EQ(murmex::kv_try_int(g, "k.i32", i), 1);
    EXPECT_EQ(i, -7);
    EXPECT_EQ(murmex::kv_try_int(g, "k.f32", i), 2);
    EXPECT_EQ(i, -7) << "untouched on a wrong type";
    uint32_t u = 9;
    EXPECT_EQ(murmex::kv_try_u32(g, "k.i32", u), 2);
    EXPECT_EQ(murmex::kv_try_u32(g, "absent", u), 0);
    EXPECT_EQ(u, 9u);
    // The old content shows that a wrong type leaves the vector alone, while the successful read
    // after it replaces the content instead of appending to it.
    std::vector<std::string> strings{"old"};
    EXPECT_EQ(murmex::kv_try_string_array(g, "k.ints", strings), 2);
    EXPECT_EQ(strings, std::vector<std::string>{"old"});
    EXPECT_EQ(murmex::kv_try_string_array(g, "k.strs", strings), 1);
    EXPECT_EQ(strings, (std::vector<std::string>{"a", "b"}));
    std::vector<int32_t> ints;
    EXPECT_EQ(murmex::kv_try_i32_array(g, "k.ints", ints), 1);
    EXPECT_EQ(ints, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(murmex::kv_try_i32_array(g, "k.strs", ints), 2);

    float f = 0;
    EXPECT_EQ(murmex::kv_require_f32(g, "k.f32", "fam", f), MURMEX_STATUS_OK);
    EXPECT_EQ(f, 1.5f);
    // For a required key, absence and a wrong type give one status and one message, where the
    // kv_try readers keep them apart.
    EXPECT_EQ(murmex::kv_require_u32(g, "k.missing", "fam", u), MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("fam: required KV \"k.missing\" missing or wrong type"));
    // Starts as the opposite of the default, so that the value true can only come from the call.
    bool b = false;
    EXPECT_EQ(murmex::kv_optional_bool(g, "absent", "fam", true, b), MURMEX_STATUS_OK);
    EXPECT_TRUE(b);
    // A default stands in for an absent key only; a key that is present with the wrong type is
    // still an error.
    EXPECT_EQ(murmex::kv_optional_bool(g, "k.i32", "fam", true, b), MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("fam: optional KV \"k.i32\" has wrong type"));
    // Stricter than kv_try_int, which accepted this same UINT32 key above.
    EXPECT_EQ(murmex::kv_optional_i32(g, "k.u32", "fam", 5, i), MURMEX_STATUS_GGUF_LOAD_ERROR)
        << "INT32 only";
    std::string s;
    EXPECT_EQ(murmex::kv_optional_string(g, "absent", "fam", "dflt", s), MURMEX_STATUS_OK);
    EXPECT_EQ(s, "dflt");

    murmex_capabilities caps;
    murmex_capabilities_init(&caps);
    // The file stores lang_detect as a UINT32 where a bool is wanted, so reading fails there.
    // Flags already read are not rolled back, so after an error `caps` may be partly filled.
    EXPECT_EQ(murmex::read_capability_flags(g, caps), MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(caps.supports_translate, 1) << "flags before the bad one stay written";
    EXPECT_EQ(murmex::read_capability_flags(nullptr, caps), MURMEX_STATUS_INVALID_ARGUMENT);
}

TEST(KeyReaders, LanguageListsOfTheWrongTypeFail) {
    murmex_test::TempDir dir;
    const std::string path = gguf_with(dir, "langs.gguf", [](auto & w) {
        w.set_str("general.architecture", "whisper");
        w.set_strings("general.languages", {"en"});
        // A single string where a list is wanted, so the second key fails after the first has been
        // read.
        w.set_str("stt.translation.target_languages", "de");
    });
    murmex::GgufFile file;
    ASSERT_EQ(murmex::GgufFile::open(file, path.c_str()), MURMEX_STATUS_OK);
    murmex_model model;
    EXPECT_EQ(murmex::read_language_lists(file.gguf, model), MURMEX_STATUS_GGUF_LOAD_ERROR);
    // The one language from the good list stays in the model although the call failed, so a caller
    // must go by the status, not by the counts.
    EXPECT_EQ(model.capabilities.n_languages, 1);
}
