// GigaAM from the gigaam package's checkpoint: torch.save of "cfg" (its omegaconf training config) and
// "state_dict". The model file takes the one-dimensional subsampling (two stride-2 Conv1d) and a channel
// layer norm in the convolution module; the 2-D subsampling and a batch norm there are refused. The LSTM's
// weight_ih and weight_hh become Wx and Wh with their two biases summed, the CTC head stays the 1 x 1
// convolution it is, and the front end's window and mel filterbank are the ones the checkpoint's own
// MelSpectrogram holds, so no torchaudio arithmetic has to be repeated here.

#include "model_convert/config_json.h"
#include "model_convert/families/builders.h"
#include "model_convert/families/sources.h"
#include "model_convert/file_range.h"
#include "model_convert/name_map.h"
#include "model_convert/pickle_json.h"
#include "model_convert/torch_checkpoint.h"
#include "model_convert/try_assign.h"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace sonvera::model_convert {
namespace {

using GigaamError = std::unexpected<std::string>;

// These two buffers have no rename rule. frontend_tensors checks and plans them under names of its
// own, and names() hands them to name_map_of next to the rules.
constexpr std::string_view window_name = "preprocessor.featurizer.0.spectrogram.window";
constexpr std::string_view filterbank_name = "preprocessor.featurizer.0.mel_scale.fb";

// Module names inside one encoder layer, the checkpoint's on the left and the model file's on the
// right. The table is read twice, by rule_texts for renaming and by build_gigaam for the list of
// required tensors, so a row added here also becomes mandatory, weight and bias, in each layer.
// The batch_norm row leads to ln because the layer norm sits under that name in the checkpoint.
constexpr std::pair<const char *, const char *> block_rules[] = {
    {"norm_feed_forward1", "norm_ff1"},
    {"feed_forward1.linear1", "ff1.linear1"},
    {"feed_forward1.linear2", "ff1.linear2"},
    {"norm_conv", "norm_conv"},
    {"conv.pointwise_conv1", "conv.pointwise1"},
    {"conv.depthwise_conv", "conv.depthwise"},
    {"conv.batch_norm", "conv.ln"},
    {"conv.pointwise_conv2", "conv.pointwise2"},
    {"norm_self_att", "norm_attn"},
    {"self_attn.linear_q", "attn.linear_q"},
    {"self_attn.linear_k", "attn.linear_k"},
    {"self_attn.linear_v", "attn.linear_v"},
    {"self_attn.linear_out", "attn.linear_out"},
    {"norm_feed_forward2", "norm_ff2"},
    {"feed_forward2.linear1", "ff2.linear1"},
    {"feed_forward2.linear2", "ff2.linear2"},
    {"norm_out", "norm_out"},
};
constexpr const char * leaves[] = {"weight", "bias"};

enum class HeadKind { rnnt, ctc };

// Each pair is a source pattern and its target. The doubled braces survive fmt::format as a
// literal {i} or {j}, the placeholder for the index: norm_out with weight gives
// encoder.layers.{i}.norm_out.weight to enc.blocks.{i}.norm_out.weight. The lists are function
// statics, so the returned reference stays valid after the call.
const std::vector<std::pair<std::string, std::string>> & rule_texts(HeadKind kind) {
    static const auto make = [](HeadKind k) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const char * leaf : leaves) {
            out.emplace_back(fmt::format("encoder.pre_encode.conv.{{j}}.{}", leaf),
                             fmt::format("enc.pre_encode.conv.{{j}}.{}", leaf));
            for (const auto & [src, dst] : block_rules) {
                out.emplace_back(fmt::format("encoder.layers.{{i}}.{}.{}", src, leaf),
                                 fmt::format("enc.blocks.{{i}}.{}.{}", dst, leaf));
            }
        }
        // Everything past this branch belongs to the transducer head, so a CTC checkpoint gets no
        // rules for a predictor or a joint.
        if (k == HeadKind::ctc) {
            out.emplace_back("head.decoder_layers.0.weight", "head.ctc.weight");
            out.emplace_back("head.decoder_layers.0.bias", "head.ctc.bias");
            return out;
        }
        out.emplace_back("head.decoder.embed.weight", "pred.embed.weight");
        // These four are plain strings that never pass through fmt::format, hence the single
        // braces. weight_ih_l0 becomes pred.lstm.0.Wx.
        out.emplace_back("head.decoder.lstm.weight_ih_l{i}", "pred.lstm.{i}.Wx");
        out.emplace_back("head.decoder.lstm.weight_hh_l{i}", "pred.lstm.{i}.Wh");
        // The two bias targets are only stepping stones: build_gigaam looks them up by these
        // names, plans their sum as pred.lstm.{i}.bias and drops both, so renaming them here means
        // changing them there too.
        out.emplace_back("head.decoder.lstm.bias_ih_l{i}", "pred.lstm.{i}.bias_ih");
        out.emplace_back("head.decoder.lstm.bias_hh_l{i}", "pred.lstm.{i}.bias_hh");
        for (const auto & [src, dst] : {std::pair{"enc", "enc"}, {"pred", "pred"}, {"joint_net.1", "out"}}) {
            for (const char * leaf : leaves) {
                out.emplace_back(fmt::format("head.joint.{}.{}", src, leaf),
                                 fmt::format("joint.{}.{}", dst, leaf));
            }
        }
        return out;
    };
    static const auto rnnt = make(HeadKind::rnnt);
    static const auto ctc = make(HeadKind::ctc);
    return kind == HeadKind::ctc ? ctc : rnnt;
}

// Both maps are built on the first call, whichever head is asked for, and are shared by later
// conversions in the same process.
const NameMap & names(HeadKind kind) {
    static const NameMap rnnt = name_map_of(rule_texts(HeadKind::rnnt), {window_name, filterbank_name});
    static const NameMap ctc = name_map_of(rule_texts(HeadKind::ctc), {window_name, filterbank_name});
    return kind == HeadKind::ctc ? ctc : rnnt;
}

// Takes the name from the model file, after renaming. The rank test has to come first: the bias of
// a convolution also matches the name tests below, but with one dimension it must stay a vector.
// Of the weights, enc.blocks.0.conv.pointwise1.weight ends up as conv and
// enc.blocks.0.ff1.linear1.weight as matrix.
TensorKind gigaam_kind_of(std::string_view name, const std::vector<std::int64_t> & shape) {
    if (shape.size() < 2 || name.starts_with("frontend.")) {
        return TensorKind::vector;
    }
    // The CTC head is a convolution whose name carries no .conv. part, so it is listed by its full
    // name.
    if (name.starts_with("enc.pre_encode.") || name.find(".conv.") != std::string_view::npos ||
        name == "head.ctc.weight") {
        return TensorKind::conv;
    }
    return TensorKind::matrix;
}

// The package names its checkpoints after the model (v3_ctc.ckpt); a folder holds one.
std::expected<std::filesystem::path, std::string> checkpoint_path(const std::filesystem::path & dir) {
    std::filesystem::path found;
    std::error_code ec;
    for (const auto & entry : std::filesystem::directory_iterator(dir, ec)) {
        // The comparison is exact, so a file ending in .CKPT is passed over.
        if (entry.path().extension() != ".ckpt")
            continue;
        if (!found.empty())
            return GigaamError(fmt::format("{} holds more than one .ckpt checkpoint", dir.string()));
        found = entry.path();
    }
    // A folder that cannot be opened yields an empty iteration with ec set, so this test stands
    // before the one for an empty result. The other way round, an unreadable folder would be
    // reported as one without a checkpoint.
    if (ec)
        return GigaamError(fmt::format("cannot list {}: {}", dir.string(), ec.message()));
    if (found.empty())
        return GigaamError(fmt::format("{} holds no .ckpt checkpoint", dir.string()));
    return found;
}

// A root that is not a dictionary and a dictionary without cfg end in the same message. The
// JsonFile is named after the key, as there is no config file on disk to name.
std::expected<JsonFile, std::string> read_cfg(const TorchCheckpointReader & reader) {
    const auto * root = std::get_if<PickleDict>(&reader.root().value);
    const PickleValue * cfg = root ? find_key(*root, "cfg") : nullptr;
    if (cfg == nullptr)
        return GigaamError("the checkpoint holds no cfg beside its state_dict");
    JsonFile file{"cfg", {}};
    MODEL_CONVERT_TRY_ASSIGN(file.root, pickle_to_json(*cfg));
    if (!file.root.is_object())
        return GigaamError("the checkpoint's cfg is not a mapping");
    return file;
}

// The result is a non-owning pointer to a value inside the given object, so the parsed cfg has to
// outlive it and stay unchanged. A missing key and a value of another type are refused alike.
std::expected<const json::Value *, std::string> gigaam_section(const json::Value & object, std::string_view key) {
    const json::Value * v = member(object, key);
    if (v == nullptr || !v->is_object())
        return GigaamError(fmt::format("cfg does not set {} as a mapping", key));
    return v;
}

// The front end's sizes, filled as the package fills them.
struct Frontend {
    std::int64_t sample_rate = 0, features = 0, n_fft = 0, win_length = 0, hop_length = 0;
};

// sample_rate is read first because three defaults derive from it: a 25 ms transform and window
// and a 10 ms hop. At 16000 Hz that makes n_fft and win_length 400 and hop_length 160. sample_rate
// and features have no default.
std::expected<Frontend, std::string> gigaam_read_frontend(const JsonFile & cfg, const json::Value & pre) {
    Frontend f;
    MODEL_CONVERT_TRY_ASSIGN(f.sample_rate, int_member(cfg, pre, "sample_rate"));
    MODEL_CONVERT_TRY_ASSIGN(f.features, int_member(cfg, pre, "features"));
    MODEL_CONVERT_TRY_ASSIGN(f.n_fft, int_member_or(cfg, pre, "n_fft", f.sample_rate / 40));
    MODEL_CONVERT_TRY_ASSIGN(f.win_length, int_member_or(cfg, pre, "win_length", f.sample_rate / 40));
    MODEL_CONVERT_TRY_ASSIGN(f.hop_length, int_member_or(cfg, pre, "hop_length", f.sample_rate / 100));
    return f;
}

// Writes a shape the way Python prints a tuple, with the trailing comma for a single dimension:
// {400} gives (400,) and {201, 64} gives (201, 64).
std::string shape_text(const std::vector<std::int64_t> & shape) {
    return shape.size() == 1 ? fmt::format("({},)", shape[0]) : fmt::format("({})", fmt::join(shape, ", "));
}

// The window and the filterbank ([bins, mels] in the buffer, [mels, bins] in our file).
std::expected<std::vector<PlannedTensor>, std::string> frontend_tensors(const SharedCheckpoint & ckpt,
                                                                        const Frontend & f) {
    // Both names are tried before failing, so one message can list both buffers.
    std::vector<std::string> missing;
    for (auto name : {window_name, filterbank_name})
        if (!ckpt->find(name))
            missing.emplace_back(name);
    if (!missing.empty())
        return GigaamError("the checkpoint holds no front end buffer " +
                     fmt::format("{}", fmt::join(missing, ", ")));
    // The buffers come from the checkpoint while the sizes come from cfg, so they are compared
    // before either is written. The window must have exactly win_length values, even where n_fft
    // is larger.
    const auto & window = shape_of(*ckpt, window_name);
    if (window != std::vector<std::int64_t>{f.win_length})
        return GigaamError(fmt::format("front end window shape {} != ({},)", shape_text(window), f.win_length));
    // A real transform has n_fft / 2 + 1 distinct bins, so n_fft 400 gives 201, and with 64
    // features the buffer must be (201, 64).
    const std::int64_t bins = f.n_fft / 2 + 1;
    const auto & bank = shape_of(*ckpt, filterbank_name);
    if (bank != std::vector<std::int64_t>{bins, f.features})
        return GigaamError(
            fmt::format("front end filterbank shape {} != ({}, {})", shape_text(bank), bins, f.features));
    const auto mels = static_cast<std::size_t>(f.features);
    // Turns [bins, mels] into [mels, bins]. mels is captured by value so that the callable does
    // not depend on this call's locals. The number of rows follows from the element count, which
    // the shape check above ties to bins * mels. With 201 bins and 64 mels, bin 2 of mel 3 moves
    // from index 2 * 64 + 3 = 131 to 3 * 201 + 2 = 605.
    auto transposed = [mels](std::vector<float> & values) {
        const std::size_t rows = values.size() / mels;
        std::vector<float> out(values.size());
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t m = 0; m < mels; ++m)
                out[m * rows + r] = values[r * mels + m];
        values = std::move(out);
    };
    std::vector<PlannedTensor> out;
    out.push_back(
        {"frontend.window", window, TensorKind::vector, read_tensor(ckpt, *ckpt->find(window_name))});
    // Planned with its transposed shape, which has to agree with what the transposed callable
    // produces. The kind is vector despite the two dimensions, in line with the frontend. test in
    // gigaam_kind_of.
    out.push_back({"frontend.mel_filterbank",
                   {f.features, bins},
                   TensorKind::vector,
                   read_tensor(ckpt, *ckpt->find(filterbank_name), transposed)});
    return out;
}

// Keeps the list's order. A missing decoding, one that is not a mapping, and one without a
// vocabulary all give the first message. An empty list passes here and is judged only by the class
// count check in build_gigaam.
std::expected<std::vector<std::string>, std::string> gigaam_read_vocabulary(const JsonFile & cfg) {
    const json::Value * decoding = member(cfg.root, "decoding");
    const json::Value * list = decoding && decoding->is_object() ? member(*decoding, "vocabulary") : nullptr;
    if (list == nullptr)
        return GigaamError("the checkpoint's decoding lists no characters (a SentencePiece vocabulary is not "
                     "supported by the GigaAM model file)");
    if (!list->is_array())
        return GigaamError("cfg sets decoding.vocabulary to something other than a list");
    std::vector<std::string> out;
    for (const json::Value & piece : list->as_array()) {
        if (!piece.is_string())
            return GigaamError("cfg's decoding.vocabulary holds something other than texts");
        out.push_back(piece.as_string());
    }
    return out;
}

struct Encoder {
    std::int64_t n_layers = 0, d_model = 0, n_heads = 0, ff_factor = 0, conv_kernel = 0, subsampling = 0,
                 subs_kernel = 0, pos_emb_max_len = 0, feat_in = 0;
    std::string attention;
};

// ConfigReader stores a failure in r.error instead of returning it, so the fields are read in one
// run and the error is tested once, before any of the values is used.
std::expected<Encoder, std::string> read_encoder(const JsonFile & cfg, const json::Value & enc) {
    ConfigReader r{cfg, {}};
    Encoder e;
    e.n_layers = r.integer(enc, "n_layers");
    e.d_model = r.integer(enc, "d_model");
    e.n_heads = r.integer(enc, "n_heads");
    e.ff_factor = r.integer_or(enc, "ff_expansion_factor", 4);
    e.conv_kernel = r.integer(enc, "conv_kernel_size");
    e.subsampling = r.integer_or(enc, "subsampling_factor", 4);
    e.subs_kernel = r.integer(enc, "subs_kernel_size");
    e.pos_emb_max_len = r.integer_or(enc, "pos_emb_max_len", 5000);
    e.feat_in = r.integer(enc, "feat_in");
    e.attention = r.text_or(enc, "self_attention_model", "rotary");
    if (!r.error.empty())
        return GigaamError(r.error);
    // Tensor names are built per layer: bounded well above any real encoder.
    if (e.n_layers < 0 || e.n_layers > 4096)
        return GigaamError(fmt::format("cfg sets {} encoder layers", e.n_layers));
    return e;
}

} // namespace

// Works in three stages: open the checkpoint and read cfg, plan the tensors while checking them
// against the sizes cfg sets, then fill the builder with metadata and tensors. A failure at any
// stage returns its text, so the caller never receives a half-filled builder.
std::expected<GgufBuilder, std::string> build_gigaam(const std::filesystem::path & dir, FileType file_type) {
    std::filesystem::path path;
    MODEL_CONVERT_TRY_ASSIGN(path, checkpoint_path(dir));
    auto file = FileRange::open(path);
    if (!file)
        return GigaamError(file.error());
    auto reader = TorchCheckpointReader::open(*file, "state_dict");
    if (!reader)
        return GigaamError(reader.error());
    JsonFile cfg;
    MODEL_CONVERT_TRY_ASSIGN(cfg, read_cfg(*reader));
    // The reader is moved from here, so read_cfg has to run before this line. Ownership is shared
    // because the tensor sources planned below hold on to the checkpoint after this function has
    // returned.
    const SharedCheckpoint ckpt = std::make_shared<const TorchCheckpointReader>(std::move(*reader));

    const json::Value *pre_cfg = nullptr, *enc_cfg = nullptr, *head = nullptr;
    MODEL_CONVERT_TRY_ASSIGN(pre_cfg, gigaam_section(cfg.root, "preprocessor"));
    MODEL_CONVERT_TRY_ASSIGN(enc_cfg, gigaam_section(cfg.root, "encoder"));
    MODEL_CONVERT_TRY_ASSIGN(head, gigaam_section(cfg.root, "head"));
    Frontend front;
    MODEL_CONVERT_TRY_ASSIGN(front, gigaam_read_frontend(cfg, *pre_cfg));
    std::vector<PlannedTensor> planned;
    MODEL_CONVERT_TRY_ASSIGN(planned, frontend_tensors(ckpt, front));
    std::vector<std::string> vocabulary;
    MODEL_CONVERT_TRY_ASSIGN(vocabulary, gigaam_read_vocabulary(cfg));

    const std::vector<std::string> sources = tensor_names(*ckpt);
    // The module is called batch_norm whichever norm it holds, so its name settles nothing. The
    // running_mean buffer does, since a layer norm keeps no running statistics. This and the next
    // test come before renaming, so the message names the real cause rather than an unknown
    // tensor.
    if (std::ranges::any_of(sources,
                            [](const auto & n) { return n.ends_with("conv.batch_norm.running_mean"); }))
        return GigaamError("the convolution module holds a batch norm; the model file takes a layer norm");
    if (std::ranges::any_of(sources, [](const auto & n) { return n.starts_with("encoder.pre_encode.out."); }))
        return GigaamError("2-D subsampling is not supported by the GigaAM model file");
    // The mere presence of joint selects the transducer. A joint that is not a mapping still takes
    // that path and is then refused by gigaam_section.
    const HeadKind kind = member(*head, "joint") != nullptr ? HeadKind::rnnt : HeadKind::ctc;
    std::vector<Renamed> renamed;
    MODEL_CONVERT_TRY_ASSIGN(renamed, rename_all(names(kind), sources));
    Encoder enc;
    MODEL_CONVERT_TRY_ASSIGN(enc, read_encoder(cfg, *enc_cfg));

    std::vector<std::string> need;
    // The two convolutions sit at indices 0 and 2 of their sequence, so the names skip 1.
    for (int j : {0, 2})
        for (const char * leaf : leaves)
            need.push_back(fmt::format("enc.pre_encode.conv.{}.{}", j, leaf));
    // The list grows with the layer count from cfg, not with what the checkpoint holds, so a cfg
    // that promises more layers than were saved is caught. 16 layers ask for 16 * 17 * 2 = 544
    // names.
    for (std::int64_t i = 0; i < enc.n_layers; ++i)
        for (const auto & [src, dst] : block_rules)
            for (const char * leaf : leaves)
                need.push_back(fmt::format("enc.blocks.{}.{}.{}", i, dst, leaf));
    // This reader serves both head kinds and is used again while the head's metadata is written,
    // so its error is tested at both places.
    ConfigReader r{cfg, {}};
    std::int64_t classes = 0, pred_layers = 0;
    const json::Value *decoder = nullptr, *joint = nullptr;
    if (kind == HeadKind::ctc) {
        need.insert(need.end(), {"head.ctc.weight", "head.ctc.bias"});
        classes = r.integer(*head, "num_classes");
    } else {
        MODEL_CONVERT_TRY_ASSIGN(decoder, gigaam_section(*head, "decoder"));
        MODEL_CONVERT_TRY_ASSIGN(joint, gigaam_section(*head, "joint"));
        pred_layers = r.integer(*decoder, "pred_rnn_layers");
        classes = r.integer(*joint, "num_classes");
        // The range is looked at only after clean reads. For a CTC head pred_layers stays 0, which
        // makes the LSTM loop below do nothing.
        if (r.error.empty() && (pred_layers < 0 || pred_layers > 64))
            return GigaamError(fmt::format("cfg sets {} prediction layers", pred_layers));
    }
    if (!r.error.empty())
        return GigaamError(r.error);

    // The rest keep their checkpoint shapes; each LSTM layer's two biases become one.
    std::vector<std::string> summed;
    // PyTorch's LSTM adds bias_ih and bias_hh inside each gate, so only their sum affects the
    // result and one vector can replace the pair: 0.25 and -0.75 become -0.5.
    for (std::int64_t i = 0; i < pred_layers; ++i) {
        const std::string ih = fmt::format("pred.lstm.{}.bias_ih", i),
                          hh = fmt::format("pred.lstm.{}.bias_hh", i);
        const auto source_of = [&](const std::string & target) -> const Renamed * {
            auto it = std::ranges::find(renamed, target, &Renamed::target);
            return it == renamed.end() ? nullptr : &*it;
        };
        const Renamed *a = source_of(ih), *b = source_of(hh);
        if (a == nullptr || b == nullptr)
            return GigaamError(fmt::format("source lacks tensors: {}", a == nullptr ? ih : hh));
        // The lookups are dereferenced untested because the source names were taken from this same
        // checkpoint. The shape comparison that follows is what lets the summing loop index y by
        // the size of x.
        const std::size_t ia = *ckpt->find(a->source), ib = *ckpt->find(b->source);
        if (shape_of(*ckpt, a->source) != shape_of(*ckpt, b->source))
            return GigaamError(fmt::format("{} and {} differ in shape", a->source, b->source));
        // The sum is computed when the source is called, not here. The lambda therefore captures
        // the checkpoint and both indices by value, and no pointer into renamed.
        planned.push_back({fmt::format("pred.lstm.{}.bias", i), shape_of(*ckpt, a->source),
                           TensorKind::vector,
                           [ckpt, ia, ib]() -> std::expected<std::vector<float>, std::string> {
                               auto x = ckpt->read_f32(ia);
                               auto y = ckpt->read_f32(ib);
                               if (!x || !y)
                                   return GigaamError(x ? y.error() : x.error());
                               for (std::size_t k = 0; k < x->size(); ++k)
                                   (*x)[k] += (*y)[k];
                               return x;
                           }});
        // The halves are only noted here and erased after the loop, since a and b point into
        // renamed. Left in place, they would be written to the model file next to their sum.
        summed.insert(summed.end(), {ih, hh});
    }
    std::erase_if(renamed,
                  [&](const Renamed & t) { return std::ranges::find(summed, t.target) != summed.end(); });
    if (kind == HeadKind::rnnt) {
        // The LSTM bias is absent from this list because the loop above has already insisted on
        // both halves and planned the sum itself, outside renamed.
        need.push_back("pred.embed.weight");
        for (std::int64_t i = 0; i < pred_layers; ++i)
            for (const char * n : {"Wx", "Wh"})
                need.push_back(fmt::format("pred.lstm.{}.{}", i, n));
        for (const char * p : {"enc", "pred", "out"})
            for (const char * leaf : leaves)
                need.push_back(fmt::format("joint.{}.{}", p, leaf));
    }
    if (auto ok = require_targets(renamed, need); !ok)
        return GigaamError(ok.error());
    // The size is cast to signed so that classes of 0 compares as -1 instead of wrapping around.
    // 33 characters need 34 classes.
    if (static_cast<std::int64_t>(vocabulary.size()) != classes - 1)
        return GigaamError(fmt::format("{} characters for {} classes (the blank is the last class)",
                                 vocabulary.size(), classes));
    for (const Renamed & t : renamed) {
        const std::size_t index = *ckpt->find(t.source);
        const auto & shape = ckpt->tensors()[index].shape;
        planned.push_back({t.target, shape, gigaam_kind_of(t.target, shape), read_tensor(ckpt, index)});
    }
    // Front end, summed biases and renamed tensors were appended in that order. Sorting by name
    // makes the order in the file independent of it and of the checkpoint's own order.
    std::ranges::sort(planned, {}, &PlannedTensor::name);

    GgufBuilder w(file_type);
    w.string("general.architecture", "gigaam");
    // vocabulary is moved away here, so its size had to be checked earlier.
    w.tokens(std::move(vocabulary), std::nullopt, std::nullopt, "char");
    w.string("stt.gigaam.head_kind", kind == HeadKind::ctc ? "ctc" : "rnnt");
    const std::string e = "stt.gigaam.encoder.";
    // d_ff is not a cfg key but a product: a d_model of 768 with the default factor of 4 gives
    // 3072.
    if (auto ok = set_sizes(w, {{e + "n_layers", enc.n_layers},
                                {e + "d_model", enc.d_model},
                                {e + "n_heads", enc.n_heads},
                                {e + "d_ff", enc.d_model * enc.ff_factor},
                                {e + "conv_kernel", enc.conv_kernel},
                                {e + "subsampling_factor", enc.subsampling},
                                {e + "subs_kernel_size", enc.subs_kernel},
                                {e + "pos_emb_max_len", enc.pos_emb_max_len},
                                {e + "feat_in", enc.feat_in}});
        !ok)
        return GigaamError(ok.error());
    w.string(e + "self_attention_model", enc.attention);
    w.string(e + "conv_norm_type", "layer_norm");
    std::expected<void, std::string> heads;
    if (kind == HeadKind::ctc) {
        heads = set_sizes(w, {{"stt.gigaam.head.feat_in", r.integer(*head, "feat_in")},
                              {"stt.gigaam.head.num_classes", classes}});
    } else {
        heads = set_sizes(w, {{"stt.gigaam.predictor.hidden", r.integer(*decoder, "pred_hidden")},
                              {"stt.gigaam.predictor.n_layers", pred_layers},
                              {"stt.gigaam.predictor.vocab", r.integer(*decoder, "num_classes")},
                              {"stt.gigaam.joint.hidden", r.integer(*joint, "joint_hidden")},
                              {"stt.gigaam.joint.num_classes", classes}});
    }
    // The reads through r sit inside the set_sizes arguments, so set_sizes has already run with
    // whatever a failed read gave back. Testing r.error before heads reports the key at fault
    // rather than a consequence of it.
    if (!r.error.empty())
        return GigaamError(r.error);
    if (!heads)
        return GigaamError(heads.error());
    // Written as a constant, not read from cfg. The same goes for the front end entries from
    // window to log_clamp_max, except f_max, which is half the sample rate.
    if (kind == HeadKind::rnnt)
        w.string("stt.gigaam.joint.activation", "relu");
    const std::string f = "stt.frontend.";
    w.string(f + "type", "log_mel");
    if (auto ok = set_sizes(w, {{f + "num_mels", front.features},
                                {f + "sample_rate", front.sample_rate},
                                {f + "n_fft", front.n_fft},
                                {f + "win_length", front.win_length},
                                {f + "hop_length", front.hop_length}});
        !ok)
        return GigaamError(ok.error());
    w.string(f + "window", "hann");
    w.string(f + "normalize", "none");
    w.f32(f + "dither", 0.0f);
    w.f32(f + "pre_emphasis", 0.0f);
    w.f32(f + "f_min", 0.0f);
    // Halved as a double so that an odd rate keeps its fraction: 11025 gives 5512.5, where integer
    // division would give 5512.
    w.f32(f + "f_max", static_cast<float>(static_cast<double>(front.sample_rate) / 2));
    w.boolean(f + "center", false);
    w.string(f + "mel_norm", "none");
    w.f32(f + "log_clamp_min", 1e-9f);
    w.f32(f + "log_clamp_max", 1e9f);
    // Shape and source are moved into the builder, which leaves planned spent after this loop.
    for (auto & t : planned)
        if (auto ok = w.tensor(t.name, std::move(t.shape), t.kind, std::move(t.source)); !ok)
            return GigaamError(ok.error());
    return w;
}

} // namespace sonvera::model_convert
