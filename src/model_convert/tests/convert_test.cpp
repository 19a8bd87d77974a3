// The entry point's contract: errors are values, nothing is left at the output (nor its partial) on an
// error or a cancel, and a family converter refuses a checkpoint its model file cannot hold.

#include "model_convert/convert.h"
#include "temp_dir.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <gguf.h>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <sstream>

namespace mc = sonvera::model_convert;

namespace {

const std::filesystem::path fixtures = MODEL_CONVERT_FIXTURES;

// An empty std::function converts to false, so a caller that passes no cancel gets a callback that
// says no to every poll. The progress argument is left empty; tests that want progress call
// convert_checkpoint directly.
std::expected<void, std::string> run(const mc::ConvertRequest & request,
                                     const std::function<bool()> & cancelled = {}) {
    return mc::convert_checkpoint(
        request, {}, cancelled ? cancelled : [] { return false; });
}

// The suffix is appended to the whole path, so m.gguf is checked together with m.gguf.partial, not
// m.partial. Both checks are EXPECTs, so a leftover is reported and the caller's loop goes on to
// its next case.
void expect_nothing_at(const std::filesystem::path & out) {
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(out.string() + ".partial")));
}

// A copy of a family's fixture with one text replaced in one of its files.
std::filesystem::path edited_copy(const TempDir & dir, const char * family, const char * file,
                                  const std::string & from, const std::string & to) {
    // The copy always lands in the folder "source" of the given directory, and
    // std::filesystem::copy reports an error on files that already exist there. Each call
    // therefore needs a TempDir of its own.
    const auto copy = dir.path / "source";
    std::filesystem::copy(fixtures / family / "source", copy, std::filesystem::copy_options::recursive);
    // Binary mode matters on both the read and the write, because some of the edited files are
    // archives, pickles or safetensors whose bytes must come through untouched outside the match.
    std::ifstream in(copy / file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // The from text is an ECMAScript regular expression, so literal pipes, dots, brackets and
    // braces in it need escaping. The to text is a format string in which $1 stands for the first
    // captured group. Every match in the file is replaced, so a pattern must be narrow enough to
    // touch only what the case means to change.
    const std::string edited = std::regex_replace(text.str(), std::regex(from), to);
    // Guards against a fixture that was regenerated and no longer holds the pattern: without this
    // the converter would get a valid checkpoint, and the test would fail for a reason that is
    // hard to see.
    EXPECT_NE(edited, text.str()) << "the edit changed nothing in " << file;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller hands the folder to the converter.
    std::ofstream(copy / file, std::ios::binary) << edited;
    return copy;
}

// One tensor as the header will state it. A dimension may be 0, which lets a shape claim millions
// of rows while it takes no bytes in the file.
struct Declared {
    std::string name;
    std::vector<std::int64_t> shape;
};

// A safetensors file of float32 zeros with the given tensors.
void write_zeros(const std::filesystem::path & path, const std::vector<Declared> & tensors) {
    std::vector<std::string> entries;
    std::uint64_t offset = 0;
    for (const auto & t : tensors) {
        // Starts from the four bytes of a float32 and multiplies by each dimension: {32, 32} gives
        // 4096, and {4000000, 0} gives 0.
        std::uint64_t bytes = 4;
        for (auto d : t.shape) {
            bytes *= static_cast<std::uint64_t>(d);
        }
        // Offsets are a begin and end pair counted from the end of the header, and tensors follow
        // each other without gaps. With {32, 16, 0}, {32, 32}, {32, 32} the pairs are [0,0],
        // [0,4096] and [4096,8192]. Doubled braces are fmt's escape for literal ones.
        entries.push_back(fmt::format(R"("{}":{{"dtype":"F32","shape":[{}],"data_offsets":[{},{}]}})", t.name,
                                      fmt::join(t.shape, ","), offset, offset + bytes));
        offset += bytes;
    }
    const std::string header = fmt::format("{{{}}}", fmt::join(entries, ","));
    // A safetensors file opens with the header's size as eight little-endian bytes. Shifting them
    // out one by one gives that order on any host: a size of 600, or 0x258, becomes 0x58, 0x02 and
    // six zero bytes.
    char length[8];
    for (int i = 0; i < 8; ++i) {
        length[i] = static_cast<char>((header.size() >> (8 * i)) & 0xff);
    }
    std::ofstream out(path, std::ios::binary);
    out.write(length, 8);
    // After the loop the offset equals the total data size, so this writes exactly the bytes the
    // last end offset promises.
    out << header << std::string(offset, '\0');
}

} // namespace

// Covers requests refused for their own contents, then the lookups a caller can make before
// converting. Each request differs in one respect from a plausible Whisper one, so that the
// expected message can be tied to that difference.
TEST(ConvertCheckpoint, RefusesBadRequestsWithoutWriting) {
    TempDir dir;
    const auto out = dir.path / "m.gguf";
    const auto whisper = fixtures / "whisper" / "source";
    // The message is a fragment of the expected error, searched for as a substring, so the wording
    // around it is free to change.
    struct Case {
        mc::ConvertRequest request;
        const char * message;
    };
    const Case cases[] = {
        {{"nemo_llm", whisper, "F16", out, {}}, "no converter"},
        {{"whisper", whisper, "Q3_K_S", out, {}}, "unknown quantisation"},
        {{"whisper", dir.path / "absent", "F16", out, {}}, "does not exist"},
        {{"moonshine", whisper, "F16", out, {}}, "does not set"}, // another family's checkpoint
        {{"whisper", whisper, "F16", dir.path / "no-such-folder" / "m.gguf", {}}, "cannot create"},
    };
    for (const auto & c : cases) {
        auto result = run(c.request);
        ASSERT_FALSE(result) << c.message;
        EXPECT_NE(result.error().find(c.message), std::string::npos) << result.error();
        // Checks the path of this request and not the shared one, since the last case writes to a
        // folder that does not exist.
        expect_nothing_at(c.request.output);
    }
    // Converter names are matched with their case, so "Whisper" is unknown although "whisper" has
    // a converter. Asking for the files of a name without a list gives an empty list and not an
    // error, while Whisper's list has config.json first.
    EXPECT_TRUE(mc::has_converter("moonshine_streaming"));
    EXPECT_FALSE(mc::has_converter("Whisper"));
    EXPECT_TRUE(mc::source_files("parakeet_llm").empty());
    EXPECT_EQ(mc::source_files("whisper").front().name, "config.json");
}

TEST(ConvertCheckpoint, CancelMidwayLeavesNothingAndMetadataIsAdded) {
    TempDir dir;
    const auto out = dir.path / "m.gguf";
    // The same request serves the cancelled run and the complete one, so the second run also shows
    // that the first left nothing that blocks the output path. The last member holds extra key and
    // value pairs for the model file.
    mc::ConvertRequest request{"moonshine",
                               fixtures / "moonshine" / "source",
                               "Q8_0",
                               out,
                               {{"general.license", "MIT"}, {"stt.variant", "moonshine-tiny"}}};
    int asked = 0;
    // Says yes on the fifth poll only and no again afterwards, so the converter has to stop at the
    // first yes. If it polled fewer than five times the run would succeed and the next assertion
    // would fail.
    auto cancelled = run(request, [&] { return ++asked == 5; });
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "cancelled");
    expect_nothing_at(out);

    std::vector<mc::ConvertProgress> steps;
    auto done = mc::convert_checkpoint(
        request, [&](const mc::ConvertProgress & p) { steps.push_back(p); }, [] { return false; });
    ASSERT_TRUE(done) << done.error();
    // More than two reports are needed for the first and last to be the ends of a real sequence:
    // it starts at zero tensors done and finishes with done equal to total.
    ASSERT_GT(steps.size(), 2u);
    EXPECT_EQ(steps.front().tensors_done, 0u);
    EXPECT_EQ(steps.back().tensors_done, steps.back().tensors_total);
    // GGUF stores strings as plain bytes, so a search of the raw file finds the added metadata
    // without a parser. For the licence the key is looked for, for the variant the value.
    std::ifstream in(out, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_NE(bytes.str().find("general.license"), std::string::npos);
    EXPECT_NE(bytes.str().find("moonshine-tiny"), std::string::npos);
}

// Each case breaks one thing in an otherwise valid fixture and expects the family's converter to
// name it. To add a case, choose a pattern that matches the fixture and a message fragment that no
// earlier check would produce.
TEST(ConvertCheckpoint, FamiliesRefuseCheckpointsTheirFileCannotHold) {
    struct Case {
        const char * family;
        const char * file;
        const char * from;
        const char * to;
        const char * message;
    };
    // Some edits rest on details of the file. Renaming out_mid to out_mix keeps the length,
    // because a safetensors header is preceded by its byte count. The am.mvn pattern removes the
    // leading negative number of a vector, leaving 55 shifts against 56 scales. A num_blocks of
    // 4000000000 fits an unsigned 32-bit integer but not a signed one. The
    // cross_attention_frequency pattern captures lazily and puts the text back through $1, so only
    // the next num_hidden_layers after it changes.
    const Case cases[] = {
        {"whisper", "tokenizer.json", "<\\|notimestamps\\|>", "<|nots|>", "lacks <|notimestamps|>"},
        {"whisper", "config.json", "\"encoder_layers\": 2", "\"encoder_layers\": \"two\"",
         "not a whole number"},
        {"whisper", "model.safetensors.index.json", "model-00004-of-00004", "../model-00004-of-00004",
         "beside the index"},
        {"moonshine", "config.json", "\"tie_word_embeddings\": true", "\"tie_word_embeddings\": false",
         "untied output head"},
        {"moonshine", "config.json", "\"encoder_hidden_act\": \"gelu\"", "\"encoder_hidden_act\": \"relu\"",
         "only gelu"},
        {"moonshine_streaming", "config.json", "\"num_key_value_heads\": 2", "\"num_key_value_heads\": 1",
         "grouped key/value heads"},
        {"moonshine_streaming", "tokenizer.json", "\"id\": 47", "\"id\": 4700", "no piece for ids [47]"},
        {"sensevoice", "config.yaml", "model: SenseVoiceSmall", "model: Paraformer", "only SenseVoiceSmall"},
        {"sensevoice", "config.yaml", "kernel_size: 5", "kernel_size: 4", "kernel must be odd"},
        {"sensevoice", "config.yaml", "num_blocks: 2", "num_blocks: 1", "layers beyond the configuration"},
        {"sensevoice", "config.yaml", "num_blocks: 2", "num_blocks: 4000000000",
         "layers for a checkpoint of"},
        {"sensevoice", "config.yaml", "window: hamming", "window: hann", "only hamming"},
        {"sensevoice", "am.mvn", "\\[ -[0-9.]+ ", "[ ", "am.mvn holds 55 shifts and 56 scales"},
        {"sensevoice", "am.mvn", "<LearnRateCoef> 0 \\[", "<LearnRateCoef> 0",
         "not followed by a <LearnRateCoef>"},
        {"funasr_nano", "config.yaml", "model: FunASRNano", "model: LLMASR", "only FunASRNano"},
        {"funasr_nano", "config.yaml", "downsample_rate: 1", "downsample_rate: 2", "downsample_rate of 1"},
        {"funasr_nano", "config.yaml", "cmvn_file: null", "cmvn_file: am.mvn", "cmvn_file is not supported"},
        {"funasr_nano", "Qwen3-0.6B/config.json", "\"tie_word_embeddings\": true",
         "\"tie_word_embeddings\": false", "untied"},
        {"funasr_nano", "Qwen3-0.6B/config.json", "\"vocab_size\": 108", "\"vocab_size\": 107",
         "108 rows for vocab_size 107"},
        {"funasr_nano", "Qwen3-0.6B/tokenizer.json", "<\\|im_end\\|>", "<|im_stop|>",
         "lacks the chat pieces"},
        // Granite Speech families
        {"granite_speech", "config.json", "\"window_size\": 15", "\"window_size\": 20", "3 learned queries"},
        {"granite_speech", "config.json", "\"vocab_size\": 37", "\"vocab_size\": 38", "tokenizer pieces"},
        {"granite_speech", "model.safetensors", "encoder\\.out_mid\\.bias", "encoder.out_mix.bias",
         "not know: model.encoder.out_mix.bias"},
        {"granite_speech", "tokenizer.json", "\"id\": 36", "\"id\": 40", "ids have gaps"},
        {"granite_speech", "config.json", "\"cross_attention_frequency\": 2,([\\s\\S]*?)\"num_hidden_layers\": 1",
         "\"cross_attention_frequency\": 2,$1\"num_hidden_layers\": 2", "leaves projector blocks without"},
        {"medasr", "config.json", "\"attention_bias\": false", "\"attention_bias\": true",
         "biases are not supported"},
        {"granite_speech5_ctc", "config.json", "\"num_key_value_heads\": 2", "\"num_key_value_heads\": 1",
         "grouped key/value heads"},
        {"granite_speech5_ctc", "preprocessor_config.json", "\"delta_win_length\": 3",
         "\"delta_win_length\": 5", "three-frame delta"},
        {"granite_speech_nar", "config.json", "\"vocab_size\": 24", "\"vocab_size\": 25", "24 pieces"},
        // GigaAM: names in the checkpoint's pickle, edited to the same length.
        {"gigaam", "v3_rnnt.ckpt", "mel_scale\\.fb", "mel_scale.fc",
         "holds no front end buffer preprocessor.featurizer.0.mel_scale.fb"},
        {"gigaam", "v3_rnnt.ckpt", "vocabulary", "vocabularx", "decoding lists no characters"},
        {"gigaam", "v3_rnnt.ckpt", "layers\\.0\\.feed_forward1\\.linear1\\.weight",
         "layers.0.conv.batch_norm.running_mean", "holds a batch norm"},
        {"gigaam", "v3_rnnt.ckpt", "pre_encode\\.conv\\.0\\.weight", "pre_encode.out.weight_xy",
         "2-D subsampling"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(std::string(c.family) + " " + c.message);
        // Made anew inside the loop, because edited_copy cannot copy over the previous case's
        // files.
        TempDir dir;
        const auto source = edited_copy(dir, c.family, c.file, c.from, c.to);
        const auto out = dir.path / "m.gguf";
        auto result = run({c.family, source, "F16", out, {}});
        // An ASSERT ends the whole test, so a case that converts by mistake hides the cases after
        // it; the trace above tells which one it was.
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(c.message), std::string::npos) << result.error();
        expect_nothing_at(out);
    }
}

// Sizes read from tensor shapes are bounded before anything is sized by them: an empty embedding that
// claims millions of rows is refused, not allocated for.
TEST(ConvertCheckpoint, WhisperSizesAreBoundedBeforeUse) {
    TempDir dir;
    const auto source = dir.path / "source";
    std::filesystem::create_directory(source);
    // The configuration and tokenizer files are the fixture's own, so that reading them succeeds
    // and the refusal has to come from the tensor shapes.
    for (const char * file : {"config.json", "generation_config.json", "tokenizer.json"}) {
        std::filesystem::copy_file(fixtures / "whisper" / "source" / file, source / file);
    }
    // The first pass claims 4000000 token rows with an ordinary 16 mel bands; the second has an
    // ordinary 56 rows and 1 << 30, or 1073741824, bands. The shift is done in 64 bits.
    for (auto [rows, mels, message] : {std::tuple{std::int64_t{4000000}, std::int64_t{16}, "4000000 tokens"},
                                       std::tuple{std::int64_t{56}, std::int64_t{1} << 30, "mel bands"}}) {
        // One TempDir is enough here, since opening the file for writing truncates what the
        // previous pass left. The zero in the first and last shapes brings their byte counts to 0,
        // so the file holds only the four small tensors, 11776 bytes of data, whatever the shapes
        // claim.
        write_zeros(source / "model.safetensors", {{"model.encoder.conv1.weight", {32, mels, 0}},
                                                   {"model.encoder.layers.0.fc1.weight", {32, 32}},
                                                   {"model.decoder.layers.0.fc1.weight", {32, 32}},
                                                   {"model.encoder.embed_positions.weight", {12, 32}},
                                                   {"model.decoder.embed_positions.weight", {16, 32}},
                                                   {"model.decoder.embed_tokens.weight", {rows, 0}}});
        const auto out = dir.path / "m.gguf";
        auto result = run({"whisper", source, "F16", out, {}});
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(message), std::string::npos) << result.error();
        expect_nothing_at(out);
    }
}

// Configs saved before transformers 5 keep the rotary settings at the top level; Moonshine base's 0.62
// would otherwise become the default 0.9.
TEST(ConvertCheckpoint, OlderConfigsKeepTheirRotarySettings) {
    for (const char * family : {"moonshine", "moonshine_streaming"}) {
        SCOPED_TRACE(family);
        TempDir dir;
        // The pattern runs to the first closing brace, so it relies on rope_parameters holding no
        // nested object. Setting it to null as well as adding the top-level key leaves the
        // converter only the older place to read from.
        const auto source = edited_copy(dir, family, "config.json", "\"rope_parameters\": \\{[^}]*\\}",
                                        "\"partial_rotary_factor\": 0.62, \"rope_parameters\": null");
        const auto out = dir.path / "m.gguf";
        auto result = run({family, source, "F32", out, {}});
        ASSERT_TRUE(result) << result.error();
        // The first member is no_alloc and the second the optional ggml context: only keys and
        // tensor descriptions are read, no tensor data.
        gguf_init_params params{true, nullptr};
        // The deleter type is a function pointer, so gguf_free has to be passed as a value too. A
        // file that cannot be read gives a null pointer, which the assertion below catches.
        std::unique_ptr<gguf_context, decltype(&gguf_free)> ctx(gguf_init_from_file(out.c_str(), params),
                                                                gguf_free);
        ASSERT_TRUE(ctx);
        const std::string key = std::string("stt.") + family + ".partial_rotary_factor";
        // A missing key comes back as a negative id, and that must be ruled out before the id is
        // used to read a value. For the first family the key is
        // stt.moonshine.partial_rotary_factor.
        const int64_t id = gguf_find_key(ctx.get(), key.c_str());
        ASSERT_GE(id, 0);
        EXPECT_FLOAT_EQ(gguf_get_val_f32(ctx.get(), id), 0.62f);
    }
}

// The families whose fixture folders are not named after their converters (Canary, Cohere), and Qwen3-ASR,
// the two Voxtral families and MOSS on their maker layouts, with MOSS's tokenizer that the prompt encoder
// cannot split as the Python converter's tokenizers library would. Archive edits keep every length, so the
// tar stays whole and only the configuration changes.
TEST(ConvertCheckpoint, MakerLayoutsRefuseWhatTheirFileCannotHold) {
    // The converter names the family in the request and the fixture names the folder, as one
    // converter may have several layouts: qwen3_asr is tried on qwen3_asr and on
    // qwen3_asr_package.
    struct Case {
        const char * converter;
        const char * fixture;
        const char * file;
        const char * from;
        const char * to;
        const char * message;
    };
    // In the .nemo edits "true " carries a trailing space to be as long as "false", and wpe and
    // canaryX match the lengths of agg and canary2. Elsewhere the lengths may change: 4800 puts a
    // token id past 48 rows, the asterisk in A*== is outside the base64 alphabet, and (?: drops
    // the case-insensitive flag from the split pattern.
    const Case cases[] = {
        {"canary", "canary_nemo", "canary-tiny.nemo", "learn_positional_encodings: false",
         "learn_positional_encodings: true ", "learnt decoder positions"},
        {"canary", "canary_nemo", "canary-tiny.nemo", "type: agg", "type: wpe", "tokenizer type \"wpe\""},
        {"canary", "canary_nemo", "canary-tiny.nemo", "prompt_format: canary2", "prompt_format: canaryX",
         "prompt format \"canaryX\""},
        {"cohere_asr", "cohere", "config.json", "\"tie_word_embeddings\": true",
         "\"tie_word_embeddings\": false", "untied"},
        {"cohere_asr", "cohere_spm", "config.json", "\"vocab_size\": 48", "\"vocab_size\": 47",
         "tokenizer.model holds 48 pieces, the model 47"},
        {"qwen3_asr", "qwen3_asr", "config.json", "\"tie_word_embeddings\": true",
         "\"tie_word_embeddings\": false", "untied"},
        {"qwen3_asr", "qwen3_asr_package", "tokenizer_config.json", "<\\|audio_end\\|>", "<|audio_fin|>",
         "lacks the audio pieces <|audio_end|>"},
        {"qwen3_asr", "qwen3_asr_package", "vocab.json", "\"assistant\": 31", "\"assistant\": 4800",
         "beyond the embedding's 48 rows"},
        {"voxtral", "voxtral", "config.json", "\"activation_function\": \"gelu\"",
         "\"activation_function\": \"relu\"", "only gelu"},
        {"voxtral", "voxtral", "tekken.json", "\"rank\": 1, \"token_str\": \"<s>\"",
         "\"rank\": 9, \"token_str\": \"<s>\"", "ranks are not 0, 1, 2"},
        {"voxtral", "voxtral", "tekken.json", "\"token_bytes\": \"AA==\"", "\"token_bytes\": \"A*==\"",
         "rank 0 has no valid base64"},
        {"voxtral_realtime", "voxtral_realtime", "processor_config.json", "\"feature_size\": 16",
         "\"feature_size\": 20", "mel bands of 16 kHz"},
        {"moss", "moss", "config.json", "\"projector_hidden_act\": \"silu\"",
         "\"projector_hidden_act\": \"gelu\"", "only silu"},
        {"moss", "moss", "tokenizer.json",
         "\"Regex\": \"\\(\\?i:", "\"Regex\": \"(?:", "does not split as Qwen2"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + c.message);
        TempDir dir;
        const auto source = edited_copy(dir, c.fixture, c.file, c.from, c.to);
        const auto out = dir.path / "m.gguf";
        auto result = run({c.converter, source, "F16", out, {}});
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(c.message), std::string::npos) << result.error();
        expect_nothing_at(out);
    }
}

// A vocabulary without merges writes no merges key, as the Python writer drops an empty list (the files
// would differ otherwise; a full-size run found it).
TEST(ConvertCheckpoint, GraniteSpeechWithoutMergesWritesNoMergesKey) {
    TempDir dir;
    // Merges are stored as a list of pairs, so the list ends where an inner bracket is followed by
    // the outer one. The lazy match stops at the first such place and does not run on into later
    // arrays.
    const auto source = edited_copy(dir, "granite_speech", "tokenizer.json",
                                    "\"merges\": \\[[\\s\\S]*?\\]\\s*\\]", "\"merges\": []");
    const auto out = dir.path / "m.gguf";
    auto result = run({"granite_speech", source, "F32", out, {}});
    ASSERT_TRUE(result) << result.error();
    gguf_init_params params{true, nullptr};
    std::unique_ptr<gguf_context, decltype(&gguf_free)> ctx(gguf_init_from_file(out.c_str(), params),
                                                            gguf_free);
    ASSERT_TRUE(ctx);
    // A negative id means the key is absent. The tokens check beside it shows that the vocabulary
    // was still written, so the missing merges key is not the result of a missing tokenizer.
    EXPECT_LT(gguf_find_key(ctx.get(), "tokenizer.ggml.merges"), 0);
    EXPECT_GE(gguf_find_key(ctx.get(), "tokenizer.ggml.tokens"), 0);
}
