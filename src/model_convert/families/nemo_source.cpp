/*
 * Finds the single .nemo archive in a folder and opens it in stages: the archive, its
 * configuration, then its weights, with the first failure returned as text. The rest is naming
 * help for code that converts such models. One function appends rename patterns to a flat list in
 * which a source text is directly followed by its target, so callers must read the list in pairs.
 * The other reduces a config's file reference to a bare member name.
 */
#include "model_convert/families/nemo_source.h"

#include <fmt/format.h>

#include <utility>

namespace sonvera::model_convert {

std::expected<NemoSource, std::string> open_nemo_source(const std::filesystem::path & source_dir) {
    std::filesystem::path found;
    std::error_code ec;
    for (const auto & entry : std::filesystem::directory_iterator(source_dir, ec)) {
        if (entry.path().extension() != ".nemo")
            continue;
        if (!found.empty())
            return std::unexpected(fmt::format("{} holds more than one .nemo archive", source_dir.string()));
        found = entry.path();
    }
    // A folder that can't be opened gives an empty loop, so this test has to come before the one
    // for an empty result, which would otherwise blame a missing archive.
    if (ec)
        return std::unexpected(fmt::format("cannot list {}: {}", source_dir.string(), ec.message()));
    if (found.empty())
        return std::unexpected(fmt::format("{} holds no .nemo archive", source_dir.string()));
    auto archive = open_nemo_archive(found);
    if (!archive)
        return std::unexpected(archive.error());
    auto config = read_nemo_config(*archive);
    if (!config)
        return std::unexpected(config.error());
    if (!config->is_object())
        return std::unexpected("model_config.yaml is not a mapping");
    auto weights = open_nemo_weights(*archive);
    if (!weights)
        return std::unexpected(weights.error());
    // The archive is moved out here, after the configuration and the weights have both been opened
    // from it.
    return NemoSource{found, std::move(*archive), JsonFile{"model_config.yaml", std::move(*config)},
                      std::make_shared<const TorchCheckpointReader>(std::move(*weights))};
}

void add_fastconformer_rules(std::vector<std::string> & t) {
    for (auto [src, dst] :
         {std::pair{"encoder.pre_encode.conv.{i}.weight", "enc.pre_encode.conv.{i}.weight"},
          std::pair{"encoder.pre_encode.conv.{i}.bias", "enc.pre_encode.conv.{i}.bias"},
          std::pair{"encoder.pre_encode.out.weight", "enc.pre_encode.out.weight"},
          std::pair{"encoder.pre_encode.out.bias", "enc.pre_encode.out.bias"},
          std::pair{"encoder.layers.{i}.self_attn.pos_bias_u", "enc.blocks.{i}.attn.pos_bias_u"},
          std::pair{"encoder.layers.{i}.self_attn.pos_bias_v", "enc.blocks.{i}.attn.pos_bias_v"}}) {
        t.emplace_back(src);
        t.emplace_back(dst);
    }
    const std::pair<const char *, const char *> blocks[] = {
        {"norm_feed_forward1", "norm_ff1"},          {"feed_forward1.linear1", "ff1.linear1"},
        {"feed_forward1.linear2", "ff1.linear2"},    {"norm_self_att", "norm_attn"},
        {"self_attn.linear_q", "attn.linear_q"},     {"self_attn.linear_k", "attn.linear_k"},
        {"self_attn.linear_v", "attn.linear_v"},     {"self_attn.linear_out", "attn.linear_out"},
        {"self_attn.linear_pos", "attn.linear_pos"}, {"norm_conv", "norm_conv"},
        {"conv.pointwise_conv1", "conv.pointwise1"}, {"conv.depthwise_conv", "conv.depthwise"},
        {"conv.pointwise_conv2", "conv.pointwise2"}, {"conv.batch_norm", "conv.bn"},
        {"norm_feed_forward2", "norm_ff2"},          {"feed_forward2.linear1", "ff2.linear1"},
        {"feed_forward2.linear2", "ff2.linear2"},    {"norm_out", "norm_out"},
    };
    // Crosses the 18 names with four leaves into 72 pairs. Only batch_norm is expected to use the
    // running statistics; for example encoder.layers.3.conv.batch_norm.running_mean maps to
    // enc.blocks.3.conv.bn.running_mean.
    for (auto [src, dst] : blocks)
        for (auto leaf : {"weight", "bias", "running_mean", "running_var"}) {
            t.push_back(fmt::format("encoder.layers.{{i}}.{}.{}", src, leaf));
            t.push_back(fmt::format("enc.blocks.{{i}}.{}.{}", dst, leaf));
        }
}

std::string nemo_member_name(std::string_view reference) {
    // The prefix goes first, then any directories: "nemo:a/b_tokenizer.model" gives
    // "b_tokenizer.model". A reference with neither is returned unchanged.
    if (reference.starts_with("nemo:"))
        reference.remove_prefix(5);
    if (auto slash = reference.rfind('/'); slash != std::string_view::npos)
        reference.remove_prefix(slash + 1);
    return std::string(reference);
}

} // namespace sonvera::model_convert
