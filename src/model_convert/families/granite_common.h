#pragma once

// What the Granite Speech converters share: reading the sections of their config.json.

#include "model_convert/config_json.h"
#include "model_convert/gguf_builder.h"

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace sonvera::model_convert {

// The object member `key` of the config's top level (encoder_config, text_config, ...).
std::expected<const json::Value *, std::string> config_section(const JsonFile & file, std::string_view key);

// Integer settings written under our keys: (our key after `prefix`, the member of `section`), each required.
std::expected<void, std::string>
copy_sizes(GgufBuilder & w, const JsonFile & file, const json::Value & section, std::string_view prefix,
           std::initializer_list<std::pair<std::string_view, std::string_view>> keys);

// A Granite text config's rotary base: rope_parameters.rope_theta, else rope_theta, else 10000.
std::expected<double, std::string> granite_rope_theta(const JsonFile & file, const json::Value & text);

// The conformer encoder's keys after `prefix`: n_layers, hidden, n_heads, head_dim (dim_head, else
// hidden / heads); and the block sizes feedforward_mult, conv_kernel_size, conv_expansion, max_pos_emb,
// context_size.
std::expected<void, std::string> granite_encoder_heads(GgufBuilder & w, const JsonFile & file,
                                                       const json::Value & encoder, std::string_view prefix);
std::expected<void, std::string> granite_conformer_sizes(GgufBuilder & w, const JsonFile & file,
                                                         const json::Value & encoder,
                                                         std::string_view prefix);

// The Granite decoder's keys after `prefix`, each group in its order: n_heads, n_kv_heads and head_dim
// (defaults: as many as the query heads, hidden / heads); hidden_act, rms_norm_eps and rope_theta; the
// four multipliers (1 where unset).
std::expected<void, std::string> granite_text_heads(GgufBuilder & w, const JsonFile & file,
                                                    const json::Value & text, std::string_view prefix);
std::expected<void, std::string> granite_text_norms(GgufBuilder & w, const JsonFile & file,
                                                    const json::Value & text, std::string_view prefix);
std::expected<void, std::string> granite_multipliers(GgufBuilder & w, const JsonFile & file,
                                                     const json::Value & text, std::string_view prefix);

} // namespace sonvera::model_convert
