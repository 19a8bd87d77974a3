/*
 * Loads a Whisper model from the older single-file format and gives it the same hyperparameters,
 * vocabulary and tensor names as a GGUF model. The header supplies the sizes; what the format does
 * not store, such as special token ids, suppression lists and frontend settings, is derived or
 * filled in from constants. Tensors are handled in two passes: Mapper first creates empty tensors
 * under the family names and notes where their bytes lie, then, once the backend buffer exists,
 * the data is streamed into those slots. The loader fails if an expected tensor is missing or an
 * unknown one is left over.
 */
#include "arch/whisper/legacy_bin.h"
#include "arch/whisper/whisper.h"

#include "core/log.h"
#include "core/repacked_weights.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace murmex::whisper {
namespace {

const char * const legacy_tag = "whisper-bin";

// The order is part of the format: the code at position i belongs to token sot + 1 + i. Reordering
// or inserting entries would attach the wrong language to a token, so new codes may only go at the
// end.
constexpr const char * language_codes[] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar", "sv",  "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",  "da", "hu", "ta", "no", "th", "ur",  "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv",  "bn", "sr", "az", "sl", "kn", "et",  "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",  "gl", "mr", "pa", "si", "km", "sn",  "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",  "lo", "uz", "fo", "ht", "ps", "tk",  "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue",
};

// Copied to hp.suppress_tokens for multilingual files. The ids refer to the multilingual
// vocabulary and mean other pieces in the English one, hence the second list. Control tokens are
// not included, because their ids depend on the file; fill_hparams appends them.
constexpr int32_t suppress_multilingual[] = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,
    59,    60,    61,    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,
    893,   902,   918,   922,   931,   1350,  1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,
    3846,  3961,  4183,  4667,  6585,  6647,  7273,  9061,  9383,  10428, 10929, 11938, 12033, 12331,
    12562, 13793, 14157, 14635, 15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130,
    26161, 26435, 28279, 29464, 31650, 32302, 32470, 36865, 42863, 47425, 49870, 50254,
};

constexpr int32_t suppress_english[] = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,
    59,    60,    61,    62,    63,    90,    91,    92,    93,    357,   366,   438,   532,   685,
    705,   796,   930,   1058,  1220,  1267,  1279,  1303,  1343,  1377,  1391,  1635,  1782,  1875,
    2162,  2361,  2488,  3467,  4008,  4211,  4600,  4808,  5299,  5855,  6329,  7203,  9609,  9959,
    10563, 10786, 11420, 11709, 11907, 13163, 13697, 13700, 14808, 15306, 16410, 16791, 17992, 19203,
    19510, 20724, 22305, 22935, 27007, 30109, 30420, 33409, 34949, 40283, 40493, 40549, 47282, 49146,
};

// The format stores no model name, so the encoder depth identifies the family. An unknown depth
// still yields the plain name and does not stop the load.
std::string variant_name(const BinFile & bin) {
    const BinHeader & h = bin.header;
    std::string name;
    switch (h.n_audio_layer) {
    case 4:
        name = "whisper-tiny";
        break;
    case 6:
        name = "whisper-base";
        break;
    case 12:
        name = "whisper-small";
        break;
    case 24:
        name = "whisper-medium";
        break;
    case 32:
        // The decoder depth has to be tested before the mel count, since the turbo model also has
        // 128 mel bins and would otherwise be named as the full large-v3.
        name = h.n_text_layer == 4 ? "whisper-large-v3-turbo"
               : h.n_mels == 128   ? "whisper-large-v3"
                                   : "whisper-large";
        break;
    default:
        name = "whisper";
    }
    if (!bin.is_multilingual) {
        name += ".en";
    }
    return name;
}

// Anchors from which the other control token ids are counted. `base` is the first id after the
// language tokens, the translate token in multilingual files.
struct SpecialIds {
    int32_t eot = 0;
    int32_t sot = 0;
    int32_t base = 0;
};

// The end of the vocabulary is fixed: six control tokens from `base` on and 1501 timestamps, 1507
// ids in all. A multilingual size of 51865 thus gives eot 50257, sot 50258 and base 50358; with
// 51866, one more language moves base to 50359. Sizes below 51865 take the English ids 50256,
// 50257 and 50357.
SpecialIds special_ids(const BinFile & bin) {
    SpecialIds s;
    const bool english = bin.header.n_vocab < 51865;
    s.eot = english ? 50256 : 50257;
    s.sot = s.eot + 1;
    s.base = english ? 50357 : bin.header.n_vocab - 1507;
    return s;
}

// Sets the fields that read_keys would take from GGUF metadata. Strings such as the activation and
// window names must stay within what check accepts there, because this path runs check_geometry
// only.
void fill_hparams(const BinFile & bin, const SpecialIds & s, HParams & hp) {
    const BinHeader & h = bin.header;
    hp.enc_n_layers = h.n_audio_layer;
    hp.enc_d_model = h.n_audio_state;
    hp.enc_n_heads = h.n_audio_head;
    // The header has no feed-forward width; Whisper uses four times the model width, so 512 gives
    // 2048.
    hp.enc_ffn_dim = 4 * h.n_audio_state;
    hp.num_mel_bins = h.n_mels;
    hp.max_source_positions = h.n_audio_ctx;
    hp.enc_activation = "gelu";
    hp.dec_n_layers = h.n_text_layer;
    hp.dec_d_model = h.n_text_state;
    hp.dec_n_heads = h.n_text_head;
    hp.dec_ffn_dim = 4 * h.n_text_state;
    hp.max_target_positions = h.n_text_ctx;
    hp.vocab_size = h.n_vocab;
    hp.dec_activation = "gelu";
    hp.tie_word_embeddings = true;
    hp.scale_embedding = false;
    hp.decoder_start_token_id = hp.sot_token_id = s.sot;
    // For a multilingual vocabulary of 51865, base is 50358 and this id is 50363, with the first
    // timestamp right after it at 50364.
    hp.no_timestamps_token_id = s.base + 5;
    hp.prev_sot_token_id = s.base + 3;
    // -1 marks the task tokens as absent for English-only models, which check_geometry allows for
    // these two ids.
    hp.transcribe_token_id = bin.is_multilingual ? s.base + 1 : -1;
    hp.translate_token_id = bin.is_multilingual ? s.base : -1;
    if (bin.is_multilingual) {
        hp.suppress_tokens.assign(std::begin(suppress_multilingual), std::end(suppress_multilingual));
    } else {
        hp.suppress_tokens.assign(std::begin(suppress_english), std::end(suppress_english));
    }
    // These control tokens must not appear in a transcript. The end token is left out of the list,
    // because the decoder needs it to finish, and so is the no-timestamps token at base + 5.
    for (const int32_t id : {s.sot, s.base, s.base + 1, s.base + 2, s.base + 3, s.base + 4}) {
        hp.suppress_tokens.push_back(id);
    }
    hp.begin_suppress_tokens = {220, s.eot};
    hp.fe_type = "mel";
    hp.num_mels = h.n_mels;
    hp.sample_rate = 16000;
    hp.n_fft = 400;
    hp.win_length = 400;
    hp.hop_length = 160;
    hp.window = "hann_periodic";
    hp.normalize = "whisper_logmel";
    hp.dither = 0.0f;
    hp.pre_emphasis = 0.0f;
    hp.f_min = 0.0f;
    hp.f_max = 8000.0f;
    hp.pad_mode = "reflect";
    hp.center = true;
    hp.mel_norm = "slaney";
    hp.chunk_length = 30;
    // 30 seconds at 16000 Hz are 480000 samples, and at hop 160 these give the 3000 frames below.
    // The three values have to change together or check_geometry refuses the model.
    hp.n_samples = 480000;
    hp.nb_max_frames = 3000;
    hp.cap_lang_detect = hp.cap_translate = bin.is_multilingual;
    hp.cap_timestamps = true;
}

// Loads the file's ordinary pieces first and then adds the control pieces by id. The ids come from
// the same SpecialIds as the hyperparameters, so text and numbers agree.
murmex_status build_vocab(const BinFile & bin, const SpecialIds & s, WhisperModel & model) {
    murmex_status status = model.vocab.load_raw_vocab(bin.vocab, -1, s.eot, s.eot, -1);
    if (status != MURMEX_STATUS_OK) {
        return status;
    }
    Tokenizer & t = model.vocab;
    t.add_piece("<|endoftext|>", s.eot);
    t.add_piece("<|startoftranscript|>", s.sot);
    t.add_piece("<|startofprev|>", s.base + 3);
    t.add_piece("<|nospeech|>", s.base + 4);
    t.add_piece("<|notimestamps|>", s.base + 5);
    if (bin.is_multilingual) {
        t.add_piece("<|translate|>", s.base);
        t.add_piece("<|transcribe|>", s.base + 1);
        // The smaller count keeps the loop inside the table when a file claims more languages than
        // there are codes. load_whisper_bin applies the same limit, so its language list matches
        // the pieces added here.
        const int32_t n =
            std::min<int32_t>(bin.num_languages, static_cast<int32_t>(std::size(language_codes)));
        for (int32_t i = 0; i < n; ++i) {
            t.add_piece(std::string("<|") + language_codes[i] + "|>", s.sot + 1 + i);
        }
    }
    // Adds 1501 timestamps from 0.00 to 30.00 in steps of 0.02 seconds; i = 75 gives "<|1.50|>".
    // The last one has id base + 1506, which for a vocabulary of 51865 is 50358 + 1506 = 51864,
    // the final id.
    for (int32_t i = 0; i <= 1500; ++i) {
        char piece[32];
        std::snprintf(piece, sizeof piece, "<|%.2f|>", i * 0.02);
        t.add_piece(piece, s.base + 6 + i);
    }
    return MURMEX_STATUS_OK;
}

// Gathers what the mapping steps share. The index, slots and consumed set are references, so they
// must outlive the mapper, and the index points into the BinFile's tensor list, which must not
// change meanwhile.
struct Mapper {
    ggml_context * ctx;
    const std::unordered_map<std::string, const BinTensor *> & index;
    std::vector<StreamSlot> & slots;
    std::unordered_set<std::string> & consumed;

    // Creates the tensor named `family` with the type the file gives it, queues its byte range for
    // streaming and marks the file's name as used. No data is read here, and the new tensor has no
    // storage yet.
    murmex_status map(const std::string & file_name, const std::string & family, bool flatten) {
        const auto it = index.find(file_name);
        if (it == index.end()) {
            log(MURMEX_LOG_ERROR,
                "%s: missing tensor \"%s\" (canonical \"%s\") — .bin is incomplete or not a whisper model",
                legacy_tag, file_name.c_str(), family.c_str());
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        const BinTensor & t = *it->second;
        const auto type = static_cast<ggml_type>(t.ttype);
        ggml_tensor * dst = nullptr;
        if (flatten) {
            // Multiplying all four dimensions works because unused ones are 1. A bias stored as 1
            // x 512 becomes a vector of 512 with the same bytes.
            dst = ggml_new_tensor_1d(ctx, type, t.ne[0] * t.ne[1] * t.ne[2] * t.ne[3]);
        } else {
            dst = ggml_new_tensor(ctx, type, static_cast<int>(t.n_dims), t.ne);
        }
        if (dst == nullptr) {
            log(MURMEX_LOG_ERROR, "%s: ggml_new_tensor failed for \"%s\"", legacy_tag, family.c_str());
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        ggml_set_name(dst, family.c_str());
        slots.push_back({dst, t.offset, t.nbytes});
        consumed.insert(file_name);
        return MURMEX_STATUS_OK;
    }

    // Both patterns must contain exactly one %d, which receives the block number. Block 3 turns
    // "encoder.blocks.%d.attn.key.weight" into "encoder.blocks.3.attn.key.weight".
    murmex_status map_block(const char * file_pattern, const char * family_pattern, int block) {
        char file_name[160];
        char family[160];
        std::snprintf(file_name, sizeof file_name, file_pattern, block);
        std::snprintf(family, sizeof family, family_pattern, block);
        return map(file_name, family, false);
    }
};

// Walks the fixed name tables, once for the stem and once per layer for the blocks, and stops at
// the first tensor the file lacks. A renamed or added weight needs an entry here, or the load
// fails.
murmex_status map_all(Mapper & m, const BinHeader & h) {
    static const struct {
        const char * file;
        const char * family;
        // Set for the convolution biases, which are turned into plain vectors.
        bool flatten;
    } stem[] = {
        {"encoder.positional_embedding", "enc.pos_emb.weight", false},
        {"encoder.conv1.weight", "enc.conv.0.weight", false},
        {"encoder.conv1.bias", "enc.conv.0.bias", true},
        {"encoder.conv2.weight", "enc.conv.1.weight", false},
        {"encoder.conv2.bias", "enc.conv.1.bias", true},
        {"encoder.ln_post.weight", "enc.final_norm.weight", false},
        {"encoder.ln_post.bias", "enc.final_norm.bias", false},
        {"decoder.positional_embedding", "dec.pos_emb.weight", false},
        {"decoder.token_embedding.weight", "dec.token_embd.weight", false},
        {"decoder.ln.weight", "dec.final_norm.weight", false},
        {"decoder.ln.bias", "dec.final_norm.bias", false},
    };
    // The 15 rows match the factor for encoder layers in the context size in load_whisper_bin.
    // There is no bias for the key, as Whisper's key projection has none.
    static const char * const encoder_block[][2] = {
        {"attn_ln.weight", "norm_attn.weight"}, {"attn_ln.bias", "norm_attn.bias"},
        {"attn.query.weight", "attn.q.weight"}, {"attn.query.bias", "attn.q.bias"},
        {"attn.key.weight", "attn.k.weight"},   {"attn.value.weight", "attn.v.weight"},
        {"attn.value.bias", "attn.v.bias"},     {"attn.out.weight", "attn.out.weight"},
        {"attn.out.bias", "attn.out.bias"},     {"mlp_ln.weight", "norm_ffn.weight"},
        {"mlp_ln.bias", "norm_ffn.bias"},       {"mlp.0.weight", "ffn.fc1.weight"},
        {"mlp.0.bias", "ffn.fc1.bias"},         {"mlp.2.weight", "ffn.fc2.weight"},
        {"mlp.2.bias", "ffn.fc2.bias"},
    };
    // The 24 rows match the factor for decoder layers in the same context size. Self- and
    // cross-attention each lack a key bias.
    static const char * const decoder_block[][2] = {
        {"attn_ln.weight", "norm_self.weight"},
        {"attn_ln.bias", "norm_self.bias"},
        {"attn.query.weight", "self_attn.q.weight"},
        {"attn.query.bias", "self_attn.q.bias"},
        {"attn.key.weight", "self_attn.k.weight"},
        {"attn.value.weight", "self_attn.v.weight"},
        {"attn.value.bias", "self_attn.v.bias"},
        {"attn.out.weight", "self_attn.out.weight"},
        {"attn.out.bias", "self_attn.out.bias"},
        {"cross_attn_ln.weight", "norm_cross.weight"},
        {"cross_attn_ln.bias", "norm_cross.bias"},
        {"cross_attn.query.weight", "cross_attn.q.weight"},
        {"cross_attn.query.bias", "cross_attn.q.bias"},
        {"cross_attn.key.weight", "cross_attn.k.weight"},
        {"cross_attn.value.weight", "cross_attn.v.weight"},
        {"cross_attn.value.bias", "cross_attn.v.bias"},
        {"cross_attn.out.weight", "cross_attn.out.weight"},
        {"cross_attn.out.bias", "cross_attn.out.bias"},
        {"mlp_ln.weight", "norm_ffn.weight"},
        {"mlp_ln.bias", "norm_ffn.bias"},
        {"mlp.0.weight", "ffn.fc1.weight"},
        {"mlp.0.bias", "ffn.fc1.bias"},
        {"mlp.2.weight", "ffn.fc2.weight"},
        {"mlp.2.bias", "ffn.fc2.bias"},
    };
    murmex_status status = MURMEX_STATUS_OK;
    for (const auto & e : stem) {
        if ((status = m.map(e.file, e.family, e.flatten)) != MURMEX_STATUS_OK) {
            return status;
        }
    }
    for (int i = 0; i < h.n_audio_layer; ++i) {
        for (const auto & e : encoder_block) {
            // The %d survives the joining and is filled in later by map_block, so the table
            // entries themselves must not contain a percent sign.
            const std::string file = std::string("encoder.blocks.%d.") + e[0];
            const std::string family = std::string("enc.blocks.%d.") + e[1];
            if ((status = m.map_block(file.c_str(), family.c_str(), i)) != MURMEX_STATUS_OK) {
                return status;
            }
        }
    }
    for (int i = 0; i < h.n_text_layer; ++i) {
        for (const auto & e : decoder_block) {
            const std::string file = std::string("decoder.blocks.%d.") + e[0];
            const std::string family = std::string("dec.blocks.%d.") + e[1];
            if ((status = m.map_block(file.c_str(), family.c_str(), i)) != MURMEX_STATUS_OK) {
                return status;
            }
        }
    }
    return MURMEX_STATUS_OK;
}

} // namespace

// The caller receives the model only at the very end. Until then a unique_ptr owns it, so each
// early return destroys whatever has been built so far.
murmex_status load_whisper_bin(const char * path, const murmex_model_load_params & params,
                               murmex_model ** out) {
    // Cleared before anything can fail, so a caller that ignores the status finds a null pointer
    // and not a stale one.
    if (out != nullptr) {
        *out = nullptr;
    }
    if (path == nullptr || out == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const int64_t start = ggml_time_us();
    BinFile bin;
    murmex_status status = read_whisper_bin(path, bin);
    if (status != MURMEX_STATUS_OK) {
        return status;
    }
    auto model = std::make_unique<WhisperModel>();
    model->ops = &ops;
    model->roles = MURMEX_ROLE_ASR;
    model->variant = variant_name(bin);
    const SpecialIds ids = special_ids(bin);
    HParams & hp = model->hparams;
    fill_hparams(bin, ids, hp);
    // The geometry check comes first, so token ids that lie outside the header's vocabulary size
    // are refused before build_vocab adds pieces under them.
    if ((status = check_geometry(hp)) != MURMEX_STATUS_OK ||
        (status = build_vocab(bin, ids, *model)) != MURMEX_STATUS_OK) {
        return status;
    }

    set_default_capabilities(*model);
    std::vector<std::string> languages;
    // The names and token ids are filled in step, so an index into one is valid for the other.
    // Language i gets the same id as its piece in build_vocab.
    if (bin.is_multilingual) {
        const int32_t n =
            std::min<int32_t>(bin.num_languages, static_cast<int32_t>(std::size(language_codes)));
        for (int32_t i = 0; i < n; ++i) {
            languages.emplace_back(language_codes[i]);
            model->language_names.emplace_back(language_codes[i]);
            model->language_token_ids.push_back(ids.sot + 1 + i);
        }
    } else {
        // Withdraws what set_default_capabilities may have granted: an English-only vocabulary has
        // no language or translate tokens. language_token_ids gets no entry here either.
        model->capabilities.supports_language_detect = 0;
        model->capabilities.supports_translate = 0;
        languages.emplace_back("en");
        model->language_names.emplace_back("en");
    }
    model->set_languages(std::move(languages));

    // Counts descriptors: 24 per decoder layer, 15 per encoder layer, and 111 that cover the 11
    // stem tensors and the two frontend tensors with room to spare. Four layers on each side give
    // 96 + 60 + 111 = 267. Raise it along with the tables in map_all.
    const size_t n_tensors =
        24 * static_cast<size_t>(hp.dec_n_layers) + 15 * static_cast<size_t>(hp.enc_n_layers) + 111;
    ggml_init_params ctx_params{ggml_tensor_overhead() * n_tensors, nullptr, true};
    model->weight_ctx = ggml_init(ctx_params);
    if (model->weight_ctx == nullptr) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    std::unordered_map<std::string, const BinTensor *> index;
    for (const BinTensor & t : bin.tensors) {
        // Two records under one name would leave it unclear which data counts, so the load fails
        // and does not pick one.
        if (!index.emplace(t.name, &t).second) {
            log(MURMEX_LOG_ERROR, "%s: duplicate tensor \"%s\" in .bin", legacy_tag, t.name.c_str());
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
    }
    // A real transform of n_fft samples has n_fft / 2 + 1 frequency bins: 400 gives 201.
    const int64_t bins = hp.n_fft / 2 + 1;
    // The frontend tensors are created here and not by the mapper, because their data comes from
    // the file's filterbank block and a computed window. They share the context so that the same
    // allocation covers them.
    ggml_tensor * filterbank = ggml_new_tensor_2d(model->weight_ctx, GGML_TYPE_F32, bins, hp.num_mels);
    ggml_tensor * window = ggml_new_tensor_1d(model->weight_ctx, GGML_TYPE_F32, hp.n_fft);
    if (filterbank == nullptr || window == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_set_name(filterbank, "frontend.mel_filterbank");
    ggml_set_name(window, "frontend.window");

    std::vector<StreamSlot> slots;
    std::unordered_set<std::string> consumed;
    Mapper mapper{model->weight_ctx, index, slots, consumed};
    if ((status = map_all(mapper, bin.header)) != MURMEX_STATUS_OK) {
        return status;
    }
    // Goes through the whole list before failing, so the log names every unexpected tensor at
    // once.
    bool all_consumed = true;
    for (const BinTensor & t : bin.tensors) {
        if (consumed.count(t.name) == 0) {
            // The load fails, so this is an error rather than a notice.
            log(MURMEX_LOG_ERROR, "%s: unconsumed .bin tensor \"%s\" — this loader does not yet support it",
                legacy_tag, t.name.c_str());
            all_consumed = false;
        }
    }
    if (!all_consumed) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // Needs the mapped tensors to be in the context already, so it follows map_all. It also has to
    // precede the allocation, which asks product_weights for the weights used in products.
    if ((status = build_weights(model->weight_ctx, hp, model->weights)) != MURMEX_STATUS_OK) {
        return status;
    }
    const int request = static_cast<int>(params.backend);
    if ((status = select_model_backend(request, params.device, family_name, model->selection)) !=
        MURMEX_STATUS_OK) {
        return status;
    }
    model->primary_backend = model->selection.primary;
    model->backend_name = ggml_backend_name(model->primary_backend);
    // Placed as the GGUF loader places them, so that both files give the same products.
    model->weight_buffer =
        alloc_weights_buffer(model->weight_ctx, product_weights(model->weights), model->primary_backend);
    if (model->weight_buffer == nullptr) {
        log(MURMEX_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", legacy_tag);
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    // The order matters: joining copies the separate attention weights, so their data must have
    // arrived first. The || chain stops at the first failure and keeps its status.
    if ((status = stream_bin_tensors(path, slots, family_name)) != MURMEX_STATUS_OK ||
        (status = join_attention_inputs(*model)) != MURMEX_STATUS_OK ||
        (status = prepare_output_head(*model)) != MURMEX_STATUS_OK) {
        return status;
    }
    std::vector<float> hann = hann_window_periodic(hp.n_fft);
    const size_t filter_bytes = bin.filterbank.size() * sizeof(float);
    // Both sizes are compared before the upload, since the copy below takes its length from one
    // side and must not run past the other. A filterbank with other dimensions than 201 x num_mels
    // fails here.
    if (filter_bytes != ggml_nbytes(filterbank)) {
        log(MURMEX_LOG_ERROR, "%s: mel filterbank size mismatch (have %zu bytes, expected %zu)", legacy_tag,
            filter_bytes, ggml_nbytes(filterbank));
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (hann.size() * sizeof(float) != ggml_nbytes(window)) {
        log(MURMEX_LOG_ERROR, "%s: hann window size mismatch (have %zu bytes, expected %zu)", legacy_tag,
            hann.size() * sizeof(float), ggml_nbytes(window));
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // The upload must come before build_frontend, which is handed both vectors by move.
    ggml_backend_tensor_set(filterbank, bin.filterbank.data(), 0, filter_bytes);
    ggml_backend_tensor_set(window, hann.data(), 0, ggml_nbytes(window));
    if ((status = build_frontend(hp, std::move(bin.filterbank), std::move(hann), *model)) !=
        MURMEX_STATUS_OK) {
        return status;
    }
    // Covers the whole load, from before the file was read to the finished frontend.
    model->load_time_us = ggml_time_us() - start;
    *out = model.release();
    return MURMEX_STATUS_OK;
}

} // namespace murmex::whisper
