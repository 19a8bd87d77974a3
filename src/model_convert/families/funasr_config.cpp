/*
 * Turns a FunASR folder's config.yaml and model.pt into checked settings, rename rules and a list
 * of tensors to write. A family's builder reads the config first, takes its sections, and reads
 * the encoder and front-end settings from them, with defaults standing in for absent keys. The
 * encoder settings then go into opening the checkpoint, where the layer counts are compared with
 * the renamed tensors. The resulting checkpoint object carries the shared reader and the
 * name-to-index map that the missing-tensor check and the tensor plan work from. Failures come
 * back as strings through std::expected, so a caller has to test one step before using its value
 * in the next.
 */
#include "model_convert/families/funasr_config.h"

#include "model_convert/file_reader.h"
#include "model_convert/torch_checkpoint.h"
#include "model_convert/yaml_subset.h"

#include <algorithm>
#include <bit>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <set>

namespace sonvera::model_convert {
namespace {

using FunasrConfigError = std::unexpected<std::string>;

// 64 MiB, the size bound passed to read_text_file for config.yaml.
constexpr std::uint64_t max_config_file = 64ull << 20;

// Typed reads that keep the first error, so a run of them is checked once.
struct Reader {
    // Held by reference, so the JsonFile has to outlive the Reader.
    const JsonFile & file;
    std::string error;

    // A failed read yields 0 here, not the fallback, so `error` must be checked before the number
    // is used, above all as a divisor or a size.
    std::int64_t integer(const json::Value & object, std::string_view key, std::int64_t fallback) {
        return keep(int_member_or(file, object, key, fallback), std::int64_t{0});
    }
    // A failed read yields the fallback, so a caller testing for an unsupported value falls
    // through to its later check of `error`.
    bool flag(const json::Value & object, std::string_view key, bool fallback) {
        return keep(bool_member_or(file, object, key, fallback), fallback);
    }
    std::string text(const json::Value & object, std::string_view key, std::string_view fallback) {
        return keep(string_member_or(file, object, key, fallback), std::string(fallback));
    }

private:
    // Later errors are dropped once one is stored, so the message names the first bad key in
    // reading order.
    template <typename T> T keep(std::expected<T, std::string> v, T fallback) {
        if (!v && error.empty())
            error = v.error();
        return v ? *v : fallback;
    }
};

// The values in order, each fitting a 32-bit field.
std::expected<std::vector<std::uint32_t>, std::string>
to_u32s(std::initializer_list<std::pair<std::string_view, std::int64_t>> sizes) {
    // Output positions match the input list, since the callers unpack the result by index; the
    // first value that does not fit ends the conversion.
    std::vector<std::uint32_t> out;
    for (auto [name, value] : sizes) {
        auto u = to_u32(value, fmt::format("config.yaml: {}", name));
        if (!u)
            return FunasrConfigError(u.error());
        out.push_back(*u);
    }
    return out;
}

// Builds our layer names from the two counts. With n_blocks 50 and tp_blocks 20 it gives
// enc.encoders0.0, enc.encoders.0 to 48 and enc.tp_encoders.0 to 19, which is 70 names.
std::expected<std::vector<std::string>, std::string> sanm_layers(const SanmEncoder & e,
                                                                 std::size_t checkpoint_tensors) {
    // The counts come straight from the config and may be near 2^32, so they are bounded before
    // the loops allocate a string per layer. The sum is taken in 64 bits so that it cannot wrap.
    if (std::uint64_t{e.n_blocks} + e.tp_blocks > checkpoint_tensors)
        return FunasrConfigError(fmt::format("config.yaml: {} + {} layers for a checkpoint of {} tensors", e.n_blocks,
                                 e.tp_blocks, checkpoint_tensors));
    std::vector<std::string> layers{"enc.encoders0.0"};
    // One short of n_blocks, because the first block lives in the encoders0 stack and the
    // numbering of `encoders` starts again at 0.
    for (std::uint32_t i = 0; i + 1 < e.n_blocks; ++i)
        layers.push_back(fmt::format("enc.encoders.{}", i));
    for (std::uint32_t i = 0; i < e.tp_blocks; ++i)
        layers.push_back(fmt::format("enc.tp_encoders.{}", i));
    return layers;
}

// Catches a config that declares fewer layers than the checkpoint holds; the surplus would
// otherwise be carried along as tensors that no configured layer uses.
std::expected<void, std::string> refuse_layers_beyond(const SanmEncoder & e,
                                                      const std::vector<std::string> & layers,
                                                      const std::map<std::string, std::size_t> & ours) {
    const std::set<std::string> known(layers.begin(), layers.end());
    std::set<std::string> beyond;
    for (const auto & entry : ours) {
        const std::string & name = entry.first;
        // For enc.encoders.49.attn.out.weight the dots are at 3 and 12, so the stack is "encoders"
        // and the layer name, cut at the third dot, is enc.encoders.49. A name such as
        // enc.after_norm.weight gives the stack "after_norm" and is passed over.
        const size_t first = name.find('.'), second = name.find('.', first + 1);
        if (first == std::string::npos || second == std::string::npos || name.substr(0, first) != "enc")
            continue;
        const std::string_view stack = std::string_view(name).substr(first + 1, second - first - 1);
        if (stack == "encoders0" || stack == "encoders" || stack == "tp_encoders") {
            std::string layer = name.substr(0, name.find('.', second + 1));
            if (!known.contains(layer))
                beyond.insert(std::move(layer));
        }
    }
    // The set has already merged the several tensors of one layer, so a layer is listed once.
    if (!beyond.empty())
        return FunasrConfigError(fmt::format("layers beyond the configuration's {} + {}: {}", e.n_blocks, e.tp_blocks,
                                 fmt::join(beyond, ", ")));
    return {};
}

} // namespace

std::expected<JsonFile, std::string> read_funasr_config(const std::filesystem::path & dir) {
    auto text = read_text_file(dir / "config.yaml", max_config_file);
    if (!text)
        return FunasrConfigError(text.error());
    auto root = read_yaml_subset(*text);
    if (!root) {
        // The reader names the file NeMo keeps; this one is FunASR's.
        std::string error = root.error();
        if (constexpr std::string_view nemo_name = "model_config.yaml"; error.starts_with(nemo_name))
            error.replace(0, nemo_name.size(), "config.yaml");
        return FunasrConfigError(error);
    }
    // The section and key lookups that follow work on a mapping, so a bare list or scalar at the
    // top is turned away here.
    if (!root->is_object())
        return FunasrConfigError("config.yaml does not hold a mapping");
    return JsonFile{"config.yaml", std::move(*root)};
}

// An absent key reads as the empty string and so is refused like a wrong class name. The defaults
// used by the section readers belong to particular classes, which is why a builder calls this
// before them.
std::expected<void, std::string>
require_classes(const JsonFile & config,
                std::initializer_list<std::pair<const char *, const char *>> classes) {
    for (auto [key, name] : classes) {
        auto v = string_member_or(config, config.root, key, "");
        if (!v)
            return FunasrConfigError(v.error());
        if (*v != name)
            return FunasrConfigError(fmt::format("config.yaml: {} is {:?}; only {} is supported", key, *v, name));
    }
    return {};
}

std::expected<const json::Value *, std::string> optional_config_section(const JsonFile & config,
                                                               std::string_view key) {
    // Static, so that the returned pointer stays valid after the call. In the other case the
    // pointer leads into `config`, which must outlive its use.
    static const json::Value empty = json::Value::object();
    const json::Value * v = member(config.root, key);
    if (!v)
        return &empty;
    // A key that is present with something other than a mapping is an error, not a reason to fall
    // back on the defaults.
    if (!v->is_object())
        return FunasrConfigError(fmt::format("config.yaml: {} is not a mapping", key));
    return v;
}

std::expected<SanmEncoder, std::string> read_sanm_encoder(const JsonFile & config, const json::Value & enc) {
    Reader r{config, {}};
    // If the read itself failed, text() returned "sanm" and the error waits in the Reader for the
    // check below.
    if (r.text(enc, "selfattention_layer_type", "sanm") != "sanm" && r.error.empty())
        return FunasrConfigError("config.yaml: only the sanm self-attention is supported");
    if (!r.flag(enc, "normalize_before", true))
        return FunasrConfigError("config.yaml: only encoders that normalise before each block are supported");
    // A braced list is evaluated left to right, so the first bad key here is the one reported. The
    // keys are matched exactly as spelled, and a changed spelling would quietly select the
    // default.
    const std::int64_t values[] = {r.integer(enc, "output_size", 256),   r.integer(enc, "attention_heads", 4),
                                   r.integer(enc, "linear_units", 2048), r.integer(enc, "num_blocks", 6),
                                   r.integer(enc, "tp_blocks", 0),       r.integer(enc, "kernel_size", 11),
                                   r.integer(enc, "sanm_shfit", 0)};
    if (!r.error.empty())
        return FunasrConfigError(r.error);
    auto v = to_u32s({{"output_size", values[0]},
                      {"attention_heads", values[1]},
                      {"linear_units", values[2]},
                      {"num_blocks", values[3]},
                      {"tp_blocks", values[4]},
                      {"kernel_size", values[5]},
                      {"sanm_shfit", values[6]}});
    if (!v)
        return FunasrConfigError(v.error());
    // Filled by position: the order of `values`, of the to_u32s list and of SanmEncoder's fields
    // must stay the same.
    const SanmEncoder e{(*v)[0], (*v)[1], (*v)[2], (*v)[3], (*v)[4], (*v)[5], (*v)[6]};
    // sanm_layers names enc.encoders0.0 whatever the count, so zero blocks cannot be represented.
    if (e.n_blocks < 1)
        return FunasrConfigError("config.yaml: num_blocks must be at least 1");
    // An odd width has a centre frame with equal context on both sides, 11 being 5 + 1 + 5. A
    // width of 0 is refused by the same test.
    if (e.kernel_size % 2 == 0)
        return FunasrConfigError("the memory block's kernel must be odd");
    return e;
}

std::expected<WavFrontend, std::string> read_wav_frontend(const JsonFile & config, const json::Value & fe) {
    Reader r{config, {}};
    const std::string window = r.text(fe, "window", "hamming");
    if (r.error.empty() && window != "hamming")
        return FunasrConfigError(fmt::format("config.yaml: window {:?}; only hamming is supported", window));
    for (auto key : {"snip_edges", "upsacle_samples"})
        if (!r.flag(fe, key, true))
            return FunasrConfigError(fmt::format("config.yaml: {} false is not supported", key));
    const std::int64_t fs = r.integer(fe, "fs", 16000);
    const std::int64_t ms[] = {r.integer(fe, "frame_length", 25), r.integer(fe, "frame_shift", 10)};
    if (!r.error.empty())
        return FunasrConfigError(r.error);
    // Frame sizes are given in milliseconds and must come out as whole samples: 16000 Hz with 25
    // and 10 ms gives 400 and 160, while 22050 x 25 leaves a remainder of 250 and is refused. The
    // bounds are tested before the product, which then stays below about 2.2e15 and fits 64 bits.
    if (fs <= 0 || fs > (std::int64_t{1} << 31) ||
        std::any_of(std::begin(ms), std::end(ms),
                    [&](std::int64_t m) { return m <= 0 || m > 1000000 || fs * m % 1000; }))
        return FunasrConfigError("config.yaml: the frames are not a whole number of samples");
    const std::int64_t mels = r.integer(fe, "n_mels", 80), lfr_m = r.integer(fe, "lfr_m", 1),
                       lfr_n = r.integer(fe, "lfr_n", 1);
    if (!r.error.empty())
        return FunasrConfigError(r.error);
    auto v = to_u32s({{"n_mels", mels},
                      {"lfr_m", lfr_m},
                      {"lfr_n", lfr_n},
                      {"fs", fs},
                      {"frame_length", fs * ms[0] / 1000},
                      {"frame_shift", fs * ms[1] / 1000}});
    if (!v)
        return FunasrConfigError(v.error());
    // Also positional; d_input stays 0 until the product below is known.
    WavFrontend f{(*v)[0], (*v)[1], (*v)[2], (*v)[3], (*v)[4], (*v)[5], 0};
    // 80 mel bins with 7 stacked frames make an input 560 wide.
    auto d_input = to_u32(std::int64_t{f.num_mels} * f.lfr_m, "config.yaml: n_mels x lfr_m");
    if (!d_input)
        return FunasrConfigError(d_input.error());
    f.d_input = *d_input;
    // input_size sits at the top level of the config, not in the front end's section, and is a
    // cross-check whose absence is accepted.
    if (member(config.root, "input_size")) {
        auto n = int_member(config, config.root, "input_size");
        if (!n)
            return FunasrConfigError(n.error());
        if (*n != f.d_input)
            return FunasrConfigError(fmt::format("config.yaml: input_size {} is not n_mels x lfr_m = {}", *n, f.d_input));
    }
    // write_wav_frontend rounds the window up to a power of two, and 2^31 is the largest one a
    // 32-bit value holds; std::bit_ceil is undefined beyond it.
    if (f.win_length > (1u << 31))
        return FunasrConfigError("config.yaml: frame_length is too long");
    return f;
}

// The window, upscale_samples and snip_edges values are written as constants because
// read_wav_frontend refuses configs that say otherwise.
void write_wav_frontend(GgufBuilder & w, const WavFrontend & f, std::string_view normalize) {
    const std::string p = "stt.frontend.";
    w.string(p + "type", "kaldi_fbank_lfr");
    w.u32(p + "num_mels", f.num_mels);
    w.u32(p + "sample_rate", f.sample_rate);
    // The next power of two at or above the window: 400 samples give 512, and 512 stays 512.
    w.u32(p + "n_fft", std::bit_ceil(f.win_length));
    w.u32(p + "win_length", f.win_length);
    w.u32(p + "hop_length", f.hop_length);
    w.string(p + "window", "hamming");
    w.string(p + "normalize", normalize);
    w.string(p + "fbank_style", "kaldi_htk");
    w.f32(p + "dither", 0.0f);
    w.boolean(p + "upscale_samples", true);
    w.boolean(p + "snip_edges", true);
    w.u32(p + "lfr_m", f.lfr_m);
    w.u32(p + "lfr_n", f.lfr_n);
}

void add_sanm_rules(std::vector<std::string> & t, std::string_view prefix) {
    const std::pair<const char *, const char *> layer[] = {
        {"norm1", "norm_attn"},
        {"norm2", "norm_ffn"},
        {"self_attn.linear_out", "attn.out"},
        {"self_attn.linear_q_k_v", "attn.qkv"},
        {"feed_forward.w_1", "ffn.fc1"},
        {"feed_forward.w_2", "ffn.fc2"},
    };
    for (const char * stack : {"encoders0", "encoders", "tp_encoders"}) {
        for (auto [src, dst] : layer)
            for (const char * leaf : {"weight", "bias"}) {
                t.push_back(fmt::format("{}{}.{{i}}.{}.{}", prefix, stack, src, leaf));
                t.push_back(fmt::format("enc.{}.{{i}}.{}.{}", stack, dst, leaf));
            }
        // Apart from the leaf loop because the memory kernel has a weight rule and no bias rule.
        t.push_back(fmt::format("{}{}.{{i}}.self_attn.fsmn_block.weight", prefix, stack));
        t.push_back(fmt::format("enc.{}.{{i}}.attn.fsmn.weight", stack));
    }
    for (const char * norm : {"after_norm", "tp_norm"})
        for (const char * leaf : {"weight", "bias"}) {
            t.push_back(fmt::format("{}{}.{}", prefix, norm, leaf));
            t.push_back(fmt::format("enc.{}.{}", norm, leaf));
        }
}

std::expected<FunasrCheckpoint, std::string>
open_funasr_checkpoint(const std::filesystem::path & path, const NameMap & names, const SanmEncoder & e) {
    auto file = FileRange::open(path);
    if (!file)
        return FunasrConfigError(file.error());
    auto reader = TorchCheckpointReader::open(*file);
    if (!reader)
        return FunasrConfigError(reader.error());
    FunasrCheckpoint c;
    // Shared, because plan_tensors passes this pointer to read_tensor for the tensors it plans.
    c.model = std::make_shared<const TorchCheckpointReader>(std::move(*reader));
    auto renamed = rename_all(names, tensor_names(*c.model));
    if (!renamed)
        return FunasrConfigError(renamed.error());
    auto layers = sanm_layers(e, c.model->tensors().size());
    if (!layers)
        return FunasrConfigError(layers.error());
    c.layers = std::move(*layers);
    // The lookup is dereferenced without a test, relying on r.source being one of the names this
    // same reader listed.
    for (const Renamed & r : *renamed)
        c.index_of[r.target] = *c.model->find(r.source);
    // Needs both c.layers and c.index_of filled, so it comes last.
    if (auto ok = refuse_layers_beyond(e, c.layers, c.index_of); !ok)
        return FunasrConfigError(ok.error());
    return c;
}

// index_of is an ordered map, which makes the order of the plan the sorted order of our names,
// independent of the checkpoint's own order.
std::vector<PlannedTensor> plan_tensors(const FunasrCheckpoint & c,
                                        std::initializer_list<std::string_view> vectors) {
    std::vector<PlannedTensor> planned;
    for (const auto & [name, index] : c.index_of) {
        const auto & s = c.model->tensors()[index].shape;
        const bool vector = s.size() < 2 || std::find(vectors.begin(), vectors.end(), name) != vectors.end();
        // The suffix is tested first, so an FSMN kernel is a convolution whatever its rank and
        // even if it is listed in `vectors`.
        const TensorKind kind = name.ends_with("fsmn.weight") ? TensorKind::conv
                                : vector                      ? TensorKind::vector
                                                              : TensorKind::matrix;
        planned.push_back({name, s, kind, read_tensor(c.model, index)});
    }
    return planned;
}

std::expected<void, std::string> require_ours(const FunasrCheckpoint & c,
                                              const std::vector<std::string> & ours) {
    // Holds views into `ours`, which outlives the message built from them.
    std::vector<std::string_view> missing;
    for (const auto & name : ours)
        if (!c.index_of.contains(name) && missing.size() < 20)
            missing.push_back(name);
    if (!missing.empty())
        return FunasrConfigError(fmt::format("source lacks tensors: {}", fmt::join(missing, ", ")));
    return {};
}

} // namespace sonvera::model_convert
