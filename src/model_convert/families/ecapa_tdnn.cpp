// ECAPA-TDNN language identifier: speechbrain's embedding model and Xvector classifier (one hidden
// block), as the VoxLingua107 recipe publishes them. Every batch norm is folded into a per-channel
// scale and shift; the pooling's norm into `fc`, the classifier's norms into the linear layers after
// them; the feature-aggregation and pooling weights are split in three along their inputs. The folds are
// computed in float64, as tools/convert/ecapa_tdnn.py does, and rounded to float32 at the end.

#include "model_convert/families/ecapa_tdnn.h"

#include "model_convert/families/sources.h"
#include "model_convert/file_reader.h"
#include "model_convert/torch_checkpoint.h"
#include "model_convert/utf8_append.h"

#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <map>

namespace sonvera::model_convert {
namespace {

using EcapaTdnnError = std::unexpected<std::string>;

// The VoxLingua107 recipe's settings; the sizes themselves come from the weights.
constexpr uint32_t n_fft = 400, hop_length = 160, win_length = 400, sample_rate = 16000, res2net_scale = 8;
// Nothing here computes with these four values; they are written to the metadata as they stand, so
// a change reaches the reader of the file but no tensor.
constexpr float log_clamp_min = 1e-10f, top_db = 80.0f, asp_eps = 1e-12f, leaky_slope = 0.01f;
// Added to the running variance under the square root in `fold`, as PyTorch does by default. It
// changes the stored numbers, and it keeps the scale finite for a channel whose variance is 0: the
// divisor is then about 0.00316.
constexpr double bn_eps = 1e-5;
// One entry per layer, in the order `build_ecapa_tdnn` fills `channels` and `kernels`: blocks 0 to
// 3, then the aggregation. The three arrays must keep the same length.
const std::vector<int32_t> dilations = {1, 2, 3, 4, 1};

// A Python string literal as repr() writes it.
std::expected<std::string, std::string> python_literal(std::string_view text) {
    // The length test comes first, so a lone quote character is refused before it can count as
    // both the opening and the closing quote. repr() switches to double quotes when the text holds
    // an apostrophe, hence the two accepted marks.
    if (text.size() < 2 || (text[0] != '\'' && text[0] != '"') || text.back() != text[0])
        return EcapaTdnnError(fmt::format("label {} is not a quoted text", text));
    std::string_view body = text.substr(1, text.size() - 2);
    std::string out;
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '\\') {
            out += body[i];
            continue;
        }
        // Steps from the backslash to the character after it. The closing quote is already cut
        // off, so a body that ends in a single backslash has nothing left to escape.
        if (++i >= body.size())
            return EcapaTdnnError(fmt::format("label {} ends in an escape", text));
        const char e = body[i];
        const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
        if (digits) {
            uint32_t cp = 0;
            if (body.size() - i - 1 < digits ||
                std::from_chars(body.data() + i + 1, body.data() + i + 1 + digits, cp, 16).ptr !=
                    body.data() + i + 1 + digits ||
                cp > 0x10FFFF)
                return EcapaTdnnError(fmt::format("label {} has a bad escape", text));
            append_utf8(out, cp);
            // Leaves `i` on the last digit, since the loop's own increment moves past it. For
            // \xe9, `i` goes from the x to the 9, and the next round starts after it.
            i += digits;
            continue;
        }
        switch (e) {
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case '\\':
        case '\'':
        case '"':
            out += e;
            break;
        // repr() writes no other escapes than the ones above, so anything else means the text did
        // not come from it. Failing is better than storing a label with a stray backslash.
        default:
            return EcapaTdnnError(fmt::format("label {} has an unknown escape", text));
        }
    }
    return out;
}

// The result is a view into the caller's buffer, so it must not outlive it. Stripping '\r' matters
// for files with CRLF line ends, because the label reader splits at '\n' alone.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The tensors of one speechbrain state dict, read as float64.
class StateDict {
public:
    explicit StateDict(SharedCheckpoint checkpoint, std::string file)
        : checkpoint_(std::move(checkpoint)), file_(std::move(file)) {}

    // Lets the builder detect layers it cannot export, where a missing name is the expected case
    // and not an error.
    bool has(std::string_view name) const { return checkpoint_->find(name).has_value(); }
    // Takes the shape from the tensor's description without reading its values, so the geometry
    // can be worked out before any weights are loaded.
    std::expected<std::vector<int64_t>, std::string> shape(std::string_view name) const {
        const TensorInfo * info = checkpoint_->info(name);
        if (!info)
            return EcapaTdnnError(fmt::format("{} lacks {}", file_, name));
        return info->shape;
    }
    // Widening float32 to float64 is exact, so rounding enters in the later arithmetic alone. No
    // result is kept in this class: each call asks the checkpoint again, and two sources that need
    // the same tensor both read it.
    std::expected<std::vector<double>, std::string> values(std::string_view name) const {
        auto index = checkpoint_->find(name);
        if (!index)
            return EcapaTdnnError(fmt::format("{} lacks {}", file_, name));
        auto f = checkpoint_->read_f32(*index);
        if (!f)
            return EcapaTdnnError(f.error());
        return std::vector<double>(f->begin(), f->end());
    }

private:
    SharedCheckpoint checkpoint_;
    std::string file_;
};

using State = std::shared_ptr<const StateDict>;

// The directory is dropped from the path, and the bare file name is kept for the messages about
// missing tensors.
std::expected<State, std::string> open_state(const std::filesystem::path & path) {
    auto file = FileRange::open(path);
    if (!file)
        return EcapaTdnnError(file.error());
    auto reader = TorchCheckpointReader::open(*file);
    if (!reader)
        return EcapaTdnnError(reader.error());
    return std::make_shared<const StateDict>(
        std::make_shared<const TorchCheckpointReader>(std::move(*reader)), path.filename().string());
}

using Values = std::vector<double>;
using Compute = std::function<std::expected<Values, std::string>()>;

// Wraps a float64 computation as a source for the builder. Nothing is computed here; the work
// happens when the returned function is called, and its result is rounded to float32 there, after
// all folding is done. An error passes through unchanged.
TensorSource as_source(Compute compute) {
    return [compute = std::move(compute)]() -> std::expected<std::vector<float>, std::string> {
        auto v = compute();
        if (!v)
            return EcapaTdnnError(v.error());
        return std::vector<float>(v->begin(), v->end());
    };
}

// Stands for y = scale * x + shift, with one entry per channel in both vectors.
struct Fold {
    Values scale, shift;
};

// The eval-mode batch norm at `prefix` as (scale, shift).
std::expected<Fold, std::string> fold(const StateDict & s, const std::string & prefix) {
    auto gamma = s.values(prefix + ".weight");
    auto beta = s.values(prefix + ".bias");
    auto mean = s.values(prefix + ".running_mean");
    auto var = s.values(prefix + ".running_var");
    for (auto * v : {&gamma, &beta, &mean, &var})
        if (!*v)
            return EcapaTdnnError(v->error());
    const size_t n = gamma->size();
    // The loop below indexes all four vectors by the length of the weight, so they have to agree
    // before it starts.
    if (beta->size() != n || mean->size() != n || var->size() != n)
        return EcapaTdnnError(fmt::format("batch norm {} has parts of different sizes", prefix));
    Fold f{Values(n), Values(n)};
    for (size_t i = 0; i < n; ++i) {
        // A batch norm computes gamma * (x - mean) / sqrt(var + eps) + beta; multiplied out, the
        // factor of x is the scale and the rest is the shift, which is why the scale comes first.
        // With gamma 2, beta 1, mean 3 and var 4 the scale is about 1 and the shift about -2, so x
        // = 5 gives 3 either way.
        f.scale[i] = (*gamma)[i] / std::sqrt((*var)[i] + bn_eps);
        f.shift[i] = (*beta)[i] - (*mean)[i] * f.scale[i];
    }
    return f;
}

// Declares tensors in order; the first failure is kept and reported at the end.
struct Writer {
    // Held by reference, so the builder has to outlive the writer.
    GgufBuilder & w;
    // Empty means that nothing has failed yet. Once set it is not replaced, so the message names
    // the first cause and not what followed from it.
    std::string error;

    // Does nothing after a failure, which keeps tensors with placeholder sizes from `dim` out of
    // the builder.
    void tensor(const std::string & name, std::vector<int64_t> shape, TensorKind kind, Compute compute) {
        if (!error.empty())
            return;
        if (auto ok = w.tensor(name, std::move(shape), kind, as_source(std::move(compute))); !ok)
            error = ok.error();
    }
    // On failure it records the error and returns 1, so that callers can go on deriving sizes
    // without a test after every call. The value means something only while `error` is empty;
    // check that before using it in a decision.
    int64_t dim(const StateDict & s, const std::string & name, size_t d) {
        auto shape = s.shape(name);
        if (!shape || shape->size() <= d) {
            if (error.empty())
                error = shape ? fmt::format("{} has too few dimensions", name) : shape.error();
            return 1;
        }
        return (*shape)[d];
    }
};

// A weight [out, in, k] as [k, out, in] (a convolution) or [out, in] (k = 1).
Compute conv_kernel(State s, std::string name, int64_t out, int64_t in, int64_t k) {
    // The captures are copies because the function runs long after this call has returned; the
    // shared state keeps the checkpoint alive until then.
    return [s, name, out, in, k]() -> std::expected<Values, std::string> {
        auto v = s->values(name);
        if (!v)
            return v;
        // The index arithmetic below relies on this product. It also catches a kernel wider than
        // the caller assumed: passing k = 1 for a weight of width 3 fails here.
        if (v->size() != static_cast<size_t>(out * in * k))
            return EcapaTdnnError(fmt::format("{} has {} values, not {} x {} x {}", name, v->size(), out, in, k));
        Values t(v->size());
        // Moves the kernel axis from last to first. With out 2, in 3 and k 5, the element o = 1, i
        // = 0, j = 2 moves from (1 * 3 + 0) * 5 + 2 = 17 to (2 * 2 + 1) * 3 + 0 = 15. For k = 1
        // both formulas give o * in + i, so the data keeps its order.
        for (int64_t o = 0; o < out; ++o)
            for (int64_t i = 0; i < in; ++i)
                for (int64_t j = 0; j < k; ++j)
                    t[static_cast<size_t>((j * out + o) * in + i)] =
                        (*v)[static_cast<size_t>((o * in + i) * k + j)];
        return t;
    };
}

// Columns [from, from + width) of a [rows, cols] matrix (cols = total width, a kernel-1 conv weight).
Compute columns(State s, std::string name, int64_t rows, int64_t cols, int64_t from, int64_t width) {
    return [s, name, rows, cols, from, width]() -> std::expected<Values, std::string> {
        auto v = s->values(name);
        if (!v)
            return v;
        // There is no kernel factor in the product, so a weight with a kernel wider than 1 is
        // refused here.
        if (v->size() != static_cast<size_t>(rows * cols))
            return EcapaTdnnError(fmt::format("{} is not {} x {}", name, rows, cols));
        Values out;
        out.reserve(static_cast<size_t>(rows * width));
        // Rows stay whole and in order, each cut to the wanted range. For 2 rows of 6 columns,
        // from 2 and width 2, the flat indices taken are 2, 3, 8 and 9.
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t c = from; c < from + width; ++c)
                out.push_back((*v)[static_cast<size_t>(r * cols + c)]);
        return out;
    };
}

Compute plain(State s, std::string name) {
    return [s, name] { return s->values(name); };
}

// Scale and shift are declared as two tensors with a source each, so the fold is computed once for
// either of them.
Compute fold_part(State s, std::string prefix, bool scale) {
    return [s, prefix, scale]() -> std::expected<Values, std::string> {
        auto f = fold(*s, prefix);
        if (!f)
            return EcapaTdnnError(f.error());
        return scale ? f->scale : f->shift;
    };
}

// W diag(scale) and W shift + b: a linear layer [out, in] after the batch norm at `norm`.
Compute folded_weight(State ws, std::string weight, State ns, std::string norm) {
    // The norm runs before the layer, so its scale acts on the inputs: W (s * x + t) + b = (W
    // diag(s)) x + (W t + b). That multiplies columns of W, not rows. `folded_bias` supplies the
    // second term, and the two must be built from the same norm.
    return [ws, weight, ns, norm]() -> std::expected<Values, std::string> {
        auto w = ws->values(weight);
        auto f = fold(*ns, norm);
        if (!w || !f)
            return EcapaTdnnError(w ? f.error() : w.error());
        const size_t in = f->scale.size();
        // The zero test has to precede the remainder, which would otherwise divide by zero.
        if (in == 0 || w->size() % in != 0)
            return EcapaTdnnError(fmt::format("{} does not match the norm {}", weight, norm));
        // The weight is stored row by row, so the remainder is the column, that is, the input
        // channel. With 3 inputs, element 4 is row 1, column 1 and takes scale[1].
        for (size_t i = 0; i < w->size(); ++i)
            (*w)[i] *= f->scale[i % in];
        return w;
    };
}

Compute folded_bias(State ws, std::string weight, std::string bias, State ns, std::string norm) {
    // Reads the weight afresh and uses it unscaled, because the shift is already in the norm's
    // output units. With row [1, 2], scale [10, 1], shift [3, 4] and bias 5, the new bias is 3 + 8
    // + 5 = 16 and the folded row is [10, 2]. Input [1, 1] then gives 12 + 16 = 28, the same as 13
    // + 2 * 5 + 5.
    return [ws, weight, bias, ns, norm]() -> std::expected<Values, std::string> {
        auto w = ws->values(weight);
        auto b = ws->values(bias);
        auto f = fold(*ns, norm);
        if (!w || !b || !f)
            return EcapaTdnnError(!w ? w.error() : !b ? b.error() : f.error());
        const size_t in = f->shift.size(), out = b->size();
        if (w->size() != in * out)
            return EcapaTdnnError(fmt::format("{} does not match the norm {}", weight, norm));
        for (size_t o = 0; o < out; ++o) {
            double sum = 0;
            for (size_t i = 0; i < in; ++i)
                sum += (*w)[o * in + i] * f->shift[i];
            (*b)[o] += sum;
        }
        return b;
    };
}

} // namespace

std::expected<LanguageLabels, std::string> read_label_encoder(std::string_view text) {
    // Keyed by index, so the lines may come in any order and are walked in ascending order
    // afterwards.
    std::map<int64_t, std::pair<std::string, std::string>> entries;
    while (!text.empty()) {
        // On a last line without a newline the search gives npos; substr then takes the whole
        // rest, and the text becomes empty, which ends the loop.
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.starts_with('='))
            break; // speechbrain's extras ('starting_index' => 0) follow the separator
        // Searches from the right, so a label that itself contains the arrow stays in one piece.
        // Lines without an arrow, such as blank ones, are skipped.
        size_t arrow = line.rfind("=>");
        if (arrow == std::string_view::npos)
            continue;
        auto label = python_literal(trim(line.substr(0, arrow)));
        if (!label)
            return EcapaTdnnError(fmt::format("label_encoder.txt: {}", label.error()));
        std::string_view index_text = trim(line.substr(arrow + 2));
        int64_t index = 0;
        // The parse must use up the whole text: "12a" stops early and an empty index reports an
        // error, and both are refused, as is a negative number.
        auto [p, ec] = std::from_chars(index_text.data(), index_text.data() + index_text.size(), index);
        if (ec != std::errc{} || p != index_text.data() + index_text.size() || index < 0)
            return EcapaTdnnError(fmt::format("label_encoder.txt: bad index {:?}", index_text));
        // A label such as 'en: English' gives code "en" and name "English". Without a colon,
        // substr with npos takes the whole label as the code, and an empty name is replaced by the
        // code.
        size_t colon = label->find(':');
        std::string code(trim(std::string_view(*label).substr(0, colon)));
        std::string name(colon == std::string::npos ? "" : trim(std::string_view(*label).substr(colon + 1)));
        // A repeated index overwrites the entry before it, so the last line wins.
        entries[index] = {code, name.empty() ? code : name};
    }
    LanguageLabels labels;
    int64_t expected = 0;
    for (auto & [index, entry] : entries) {
        // The keys are sorted and unique, so counting along finds any gap: for 0, 1, 3 the third
        // key meets an expected 2. The position in the output vectors therefore equals the
        // classifier's output index. A text without entries yields empty lists and no error.
        if (index != expected++)
            return EcapaTdnnError(fmt::format("label_encoder.txt: label indices are not 0..{}", entries.size() - 1));
        labels.codes.push_back(std::move(entry.first));
        labels.names.push_back(std::move(entry.second));
    }
    return labels;
}

std::vector<double> speechbrain_filterbank(size_t n_mels, size_t n_fft, double rate) {
    const size_t n_stft = n_fft / 2 + 1;
    auto to_mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
    const double f_max = std::floor(rate / 2);
    const double lo = to_mel(0.0), hi = to_mel(f_max);
    // The points are evenly spaced in mel from 0 to f_max and turned back into Hz. Filter m is
    // centred on point m + 1, so two more points than filters are needed for the lower and upper
    // ends.
    std::vector<double> hz(n_mels + 2);
    for (size_t i = 0; i < hz.size(); ++i)
        hz[i] = 700.0 * (std::pow(10.0, (lo + (hi - lo) * double(i) / double(n_mels + 1)) / 2595.0) - 1.0);
    std::vector<double> matrix(n_mels * n_stft);
    for (size_t m = 0; m < n_mels; ++m) {
        // The distance to the lower neighbour serves for both sides, so each triangle is symmetric
        // in Hz and its upper foot need not meet the next centre. Using the upper neighbour's
        // distance would give a different filterbank from speechbrain's.
        const double central = hz[m + 1], band = hz[m + 1] - hz[m];
        for (size_t k = 0; k < n_stft; ++k) {
            // Bin k lies at f_max * k / (n_stft - 1) Hz, which is 40 Hz per bin for 16 kHz and an
            // FFT of 400. The slope is -1 at the lower foot, 0 at the centre and 1 at the upper
            // foot. With centre 100 and band 40, bin 2 at 80 Hz has slope -0.5 and weight 0.5.
            const double slope = (f_max * double(k) / double(n_stft - 1) - central) / band;
            matrix[m * n_stft + k] = std::max(0.0, std::min(slope + 1.0, 1.0 - slope));
        }
    }
    return matrix;
}

std::expected<GgufBuilder, std::string> build_ecapa_tdnn(const std::filesystem::path & dir,
                                                         FileType file_type) {
    auto embedding_state = open_state(dir / "embedding_model.ckpt");
    if (!embedding_state)
        return EcapaTdnnError(embedding_state.error());
    auto classifier_state = open_state(dir / "classifier.ckpt");
    if (!classifier_state)
        return EcapaTdnnError(classifier_state.error());
    auto label_text = read_text_file(dir / "label_encoder.txt", 16u << 20);
    if (!label_text)
        return EcapaTdnnError(label_text.error());
    auto labels = read_label_encoder(*label_text);
    if (!labels)
        return EcapaTdnnError(labels.error());
    // The tensor sources keep the two state dicts open until the file is written.
    const State e = *embedding_state, c = *classifier_state;

    GgufBuilder w(file_type);
    Writer out{w, {}};
    // Geometry from the weights' shapes.
    const int64_t C = out.dim(*e, "blocks.0.conv.conv.weight", 0);
    // Convolution weights are [out, in, kernel], so the input side of the first layer is the
    // number of mel bands.
    const int64_t n_mels = out.dim(*e, "blocks.0.conv.conv.weight", 1);
    std::vector<int32_t> channels, kernels;
    // Block 0 is a single convolution and has no tdnn1, hence the separate name for it.
    for (int i = 0; i < 4; ++i)
        channels.push_back(static_cast<int32_t>(out.dim(
            *e, i == 0 ? "blocks.0.conv.conv.weight" : fmt::format("blocks.{}.tdnn1.conv.conv.weight", i),
            0)));
    channels.push_back(static_cast<int32_t>(out.dim(*e, "mfa.conv.conv.weight", 0)));
    kernels.push_back(static_cast<int32_t>(out.dim(*e, "blocks.0.conv.conv.weight", 2)));
    for (int i = 1; i <= 3; ++i)
        kernels.push_back(static_cast<int32_t>(
            out.dim(*e, fmt::format("blocks.{}.res2net_block.blocks.0.conv.conv.weight", i), 2)));
    // The aggregation's kernel width is not read from its shape; `columns` refuses the weight
    // later if it is not 1.
    kernels.push_back(1);
    const int64_t se = out.dim(*e, "blocks.1.se_block.conv1.conv.weight", 0);
    const int64_t attention = out.dim(*e, "asp.tdnn.conv.conv.weight", 0);
    const int64_t embedding_dim = out.dim(*e, "fc.conv.weight", 0);
    const int64_t hidden = out.dim(*c, "DNN.block_0.linear.w.weight", 0);
    const int64_t L = static_cast<int64_t>(labels->codes.size());
    const int64_t outputs = out.dim(*c, "out.w.weight", 0);
    // Has to come before the sizes are compared or written: after a failed lookup they may be the
    // placeholder 1, and the label check would then report a misleading mismatch.
    if (!out.error.empty())
        return EcapaTdnnError(out.error);
    if (outputs != L)
        return EcapaTdnnError(fmt::format("the classifier has {} outputs for {} labels", outputs, L));
    // No tensor below would carry such a layer, so going on would write a model that lacks part of
    // the network. The same holds for the second hidden block tested next.
    for (int i = 1; i <= 3; ++i)
        if (e->has(fmt::format("blocks.{}.shortcut.conv.weight", i)))
            return EcapaTdnnError(
                "blocks with a shortcut convolution (channels changing between blocks) are not supported");
    if (c->has("DNN.block_1.linear.w.weight"))
        return EcapaTdnnError("classifiers with more than one hidden block are not supported");

    w.string("general.architecture", "ecapa_tdnn");
    w.u32("stt.frontend.sample_rate", sample_rate);
    w.u32("stt.frontend.n_fft", n_fft);
    w.u32("stt.frontend.hop_length", hop_length);
    w.u32("stt.frontend.win_length", win_length);
    w.u32("stt.frontend.num_mels", static_cast<uint32_t>(n_mels));
    w.string("stt.frontend.window", "hamming_periodic");
    w.string("stt.frontend.pad_mode", "constant");
    w.f32("stt.frontend.log_clamp_min", log_clamp_min);
    w.f32("stt.frontend.top_db", top_db);
    w.string("stt.frontend.normalize", "sentence_mean");
    w.i32_array("stt.ecapa_tdnn.channels", channels);
    w.i32_array("stt.ecapa_tdnn.kernel_sizes", kernels);
    w.i32_array("stt.ecapa_tdnn.dilations", dilations);
    w.u32("stt.ecapa_tdnn.res2net_scale", res2net_scale);
    w.u32("stt.ecapa_tdnn.se_channels", static_cast<uint32_t>(se));
    w.u32("stt.ecapa_tdnn.attention_channels", static_cast<uint32_t>(attention));
    w.f32("stt.ecapa_tdnn.asp_eps", asp_eps);
    w.u32("stt.ecapa_tdnn.embedding_dim", static_cast<uint32_t>(embedding_dim));
    w.u32("stt.ecapa_tdnn.classifier_hidden", static_cast<uint32_t>(hidden));
    w.f32("stt.ecapa_tdnn.classifier_leaky_slope", leaky_slope);
    w.string_array("stt.langid.labels.codes", labels->codes);
    w.string_array("stt.langid.labels.names", labels->names);

    // Must equal the bin count that `speechbrain_filterbank` derives for itself, 400 / 2 + 1 =
    // 201, since the declared shape and the computed values meet only when the source runs.
    const int64_t n_stft = n_fft / 2 + 1;
    out.tensor("frontend.mel_filterbank", {n_mels, n_stft}, TensorKind::vector,
               [n_mels] { return speechbrain_filterbank(static_cast<size_t>(n_mels), n_fft, sample_rate); });
    // A TDNN block (conv, ReLU, BN): its weight, bias and folded norm.
    auto unit = [&](const std::string & name, const std::string & src, bool conv, const std::string & norm) {
        const std::string weight = src + ".conv.conv.weight";
        const int64_t o = out.dim(*e, weight, 0), i = out.dim(*e, weight, 1), k = out.dim(*e, weight, 2);
        // Only real convolutions get the kernel-first layout. The others are stored as plain
        // matrices, and passing 1 instead of k makes the size check refuse a wider kernel.
        if (conv)
            out.tensor(name + ".weight", {k, o, i}, TensorKind::conv, conv_kernel(e, weight, o, i, k));
        else
            out.tensor(name + ".weight", {o, i}, TensorKind::matrix, conv_kernel(e, weight, o, i, 1));
        out.tensor(name + ".bias", {o}, TensorKind::vector, plain(e, src + ".conv.conv.bias"));
        // This norm stays as separate tensors because the ReLU lies between it and the
        // convolution, so it cannot be merged into the weight before it.
        out.tensor(norm + ".bn.scale", {o}, TensorKind::vector, fold_part(e, src + ".norm.norm", true));
        out.tensor(norm + ".bn.shift", {o}, TensorKind::vector, fold_part(e, src + ".norm.norm", false));
    };
    unit("blk.0.conv", "blocks.0", true, "blk.0");
    for (int n = 1; n <= 3; ++n) {
        const std::string b = fmt::format("blocks.{}", n), blk = fmt::format("blk.{}", n);
        unit(blk + ".tdnn1", b + ".tdnn1", false, blk + ".tdnn1");
        // A scale of 8 gives j from 0 to 6, seven convolutions for eight channel groups, as the
        // first group of a Res2Net block passes through without one.
        for (uint32_t j = 0; j + 1 < res2net_scale; ++j)
            unit(fmt::format("{}.res2.{}.conv", blk, j), fmt::format("{}.res2net_block.blocks.{}", b, j),
                 true, fmt::format("{}.res2.{}", blk, j));
        unit(blk + ".tdnn2", b + ".tdnn2", false, blk + ".tdnn2");
        for (auto k : {"1", "2"}) {
            const std::string weight = fmt::format("{}.se_block.conv{}.conv.weight", b, k);
            const int64_t o = out.dim(*e, weight, 0), i = out.dim(*e, weight, 1);
            out.tensor(fmt::format("{}.se.c{}.weight", blk, k), {o, i}, TensorKind::matrix,
                       conv_kernel(e, weight, o, i, 1));
            out.tensor(fmt::format("{}.se.c{}.bias", blk, k), {o}, TensorKind::vector,
                       plain(e, fmt::format("{}.se_block.conv{}.conv.bias", b, k)));
        }
    }
    // The aggregation's inputs are blocks 1, 2, 3 in order.
    const int64_t mfa_out = out.dim(*e, "mfa.conv.conv.weight", 0),
                  mfa_in = out.dim(*e, "mfa.conv.conv.weight", 1);
    // Multiplying the joined inputs by the whole matrix equals adding the products of its three
    // column ranges, which start at 0, C and 2C. The parts can thus be applied without joining the
    // blocks' outputs first. The bias belongs to the sum and is stored once.
    for (int k = 0; k < 3; ++k)
        out.tensor(fmt::format("mfa.w{}.weight", k + 1), {mfa_out, C}, TensorKind::matrix,
                   columns(e, "mfa.conv.conv.weight", mfa_out, mfa_in, k * C, C));
    out.tensor("mfa.bias", {mfa_out}, TensorKind::vector, plain(e, "mfa.conv.conv.bias"));
    out.tensor("mfa.bn.scale", {mfa_out}, TensorKind::vector, fold_part(e, "mfa.norm.norm", true));
    out.tensor("mfa.bn.shift", {mfa_out}, TensorKind::vector, fold_part(e, "mfa.norm.norm", false));
    // The pooling's attention input: frames, their mean, their deviation.
    const int64_t asp_in = out.dim(*e, "asp.tdnn.conv.conv.weight", 1);
    // The order is the order of the inputs along the weight's columns; swapping two names would
    // attach the wrong weights without any size error.
    const char * parts[] = {"x", "mean", "std"};
    // Each part is 3 * C wide because the frames here are the aggregated features of three blocks.
    for (int k = 0; k < 3; ++k)
        out.tensor(fmt::format("asp.tdnn.{}.weight", parts[k]), {attention, 3 * C}, TensorKind::matrix,
                   columns(e, "asp.tdnn.conv.conv.weight", attention, asp_in, k * 3 * C, 3 * C));
    out.tensor("asp.tdnn.bias", {attention}, TensorKind::vector, plain(e, "asp.tdnn.conv.conv.bias"));
    out.tensor("asp.tdnn.bn.scale", {attention}, TensorKind::vector,
               fold_part(e, "asp.tdnn.norm.norm", true));
    out.tensor("asp.tdnn.bn.shift", {attention}, TensorKind::vector,
               fold_part(e, "asp.tdnn.norm.norm", false));
    const int64_t attn_out = out.dim(*e, "asp.conv.conv.weight", 0),
                  attn_in = out.dim(*e, "asp.conv.conv.weight", 1);
    out.tensor("asp.attn.weight", {attn_out, attn_in}, TensorKind::matrix,
               conv_kernel(e, "asp.conv.conv.weight", attn_out, attn_in, 1));
    out.tensor("asp.attn.bias", {attn_out}, TensorKind::vector, plain(e, "asp.conv.conv.bias"));
    // fc(asp_bn(p)) = (W diag(s)) p + (W t + b)
    const int64_t fc_in = out.dim(*e, "fc.conv.weight", 1);
    // The weight and the bias below must name the same norm, since each holds one half of the
    // fold. With both in place the norm itself is not exported.
    out.tensor("fc.weight", {embedding_dim, fc_in}, TensorKind::matrix,
               folded_weight(e, "fc.conv.weight", e, "asp_bn.norm"));
    out.tensor("fc.bias", {embedding_dim}, TensorKind::vector,
               folded_bias(e, "fc.conv.weight", "fc.conv.bias", e, "asp_bn.norm"));
    // LeakyReLU, BN, Linear, LeakyReLU, BN, Linear: each norm folds into the linear layer after it.
    const int64_t l1_in = out.dim(*c, "DNN.block_0.linear.w.weight", 1);
    out.tensor("cls.l1.weight", {hidden, l1_in}, TensorKind::matrix,
               folded_weight(c, "DNN.block_0.linear.w.weight", c, "norm.norm"));
    out.tensor("cls.l1.bias", {hidden}, TensorKind::vector,
               folded_bias(c, "DNN.block_0.linear.w.weight", "DNN.block_0.linear.w.bias", c, "norm.norm"));
    // The norm folded here is the hidden block's own, which acts on the output of `cls.l1`, so its
    // size has to match `hidden`.
    out.tensor("cls.out.weight", {L, hidden}, TensorKind::matrix,
               folded_weight(c, "out.w.weight", c, "DNN.block_0.norm.norm"));
    out.tensor("cls.out.bias", {L}, TensorKind::vector,
               folded_bias(c, "out.w.weight", "out.w.bias", c, "DNN.block_0.norm.norm"));
    // Catches failures since the first check, from the lookups and from the declarations.
    // Mismatches found inside a source do not show up here but when that source is run.
    if (!out.error.empty())
        return EcapaTdnnError(out.error);
    return w;
}

} // namespace sonvera::model_convert
