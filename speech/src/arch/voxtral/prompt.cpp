// The two prompt layouts around the audio placeholders, and the instruction a run carries.
#include "arch/voxtral/log_fail.h"
#include "arch/voxtral/model.h"

#include "text/prompting.h"

#include <cstring>

namespace murmex::voxtral {
namespace {

// Builds the token ids the decoder is prefilled with, and decides which of two layouts a run gets.
// Both layouts begin with three control tokens and one placeholder id per audio token, which the
// graphs replace with encoder output. The instruct layout then adds the encoded instruction and
// the closing token; the transcription layout adds the closing token, an optional language hint
// and the transcribe token. A builder calls open_audio first, since that clears the ids, and
// close_prompt last, since that counts them.
void open_audio(const VoxtralModel & model, int n_audio, Prompt & out) {
    out.ids.clear();
    out.ids.push_back(model.control.bos);
    out.ids.push_back(model.control.inst);
    out.ids.push_back(model.control.begin_audio);
    out.prefix = prompt_prefix;
    out.ids.insert(out.ids.end(), static_cast<size_t>(n_audio > 0 ? n_audio : 0),
                   model.hparams.audio_token_id);
}

void close_prompt(int n_audio, Prompt & out) {
    // Whatever is neither prefix nor audio is suffix: 380 ids with 375 audio tokens leave 380 -
    // 375 - 3 = 2. Ids appended after this call would not be counted.
    out.suffix = static_cast<int32_t>(out.ids.size()) - n_audio - out.prefix;
}

} // namespace

std::string target_name(const char * code) {
    if (code == nullptr || code[0] == '\0') {
        return "English";
    }
    static constexpr struct {
        const char * code;
        const char * name;
    } names[] = {{"en", "English"}, {"fr", "French"},     {"de", "German"}, {"es", "Spanish"},
                 {"it", "Italian"}, {"pt", "Portuguese"}, {"nl", "Dutch"},  {"hi", "Hindi"}};
    for (const auto & entry : names) {
        // The match is exact, so "DE" is not found and comes back unchanged.
        if (std::strcmp(entry.code, code) == 0) {
            return entry.name;
        }
    }
    return code;
}

bool instruction_text(const murmex_run_params * params, std::string & out) {
    if (params == nullptr) {
        return false;
    }
    if (params->task == MURMEX_TASK_INSTRUCT) {
        // An instruct task with a null prompt counts as having no instruction and falls back to
        // the transcription layout; an empty string still counts as one. `out` is written only
        // when the result is true.
        if (params->prompt == nullptr) {
            return false;
        }
        out = params->prompt;
        return true;
    }
    if (params->task == MURMEX_TASK_TRANSLATE) {
        out = "Translate this to " + target_name(params->target_language) + ".";
        return true;
    }
    return false;
}

murmex_status build_transcription_prompt(const VoxtralModel & model, const char * language, int n_audio,
                                         Prompt & out) {
    open_audio(model, n_audio, out);
    out.ids.push_back(model.control.inst_end);
    // Without a language the suffix is just the two control tokens. With one, the hint's ids go
    // between them.
    if (language != nullptr && language[0] != '\0') {
        const std::string hint = std::string("lang:") + language;
        std::vector<int32_t> ids;
        const murmex_status s = model.vocab.encode(hint, ids);
        if (s != MURMEX_STATUS_OK) {
            return log_fail(s, "voxtral: failed to encode \"%s\"", hint.c_str());
        }
        out.ids.insert(out.ids.end(), ids.begin(), ids.end());
    }
    out.ids.push_back(model.control.transcribe);
    close_prompt(n_audio, out);
    return MURMEX_STATUS_OK;
}

murmex_status build_instruct_prompt(const VoxtralModel & model, const std::string & instruction, int n_audio,
                                    Prompt & out) {
    open_audio(model, n_audio, out);
    std::vector<int32_t> ids;
    const murmex_status s = encode_prompt_text(model.vocab, instruction, ids, "prompt");
    if (s != MURMEX_STATUS_OK) {
        return log_fail(s, "voxtral: failed to encode instruction text");
    }
    out.ids.insert(out.ids.end(), ids.begin(), ids.end());
    // The instruction stands inside the bracket here, so its closing token comes last and the
    // suffix is the instruction's length plus one.
    out.ids.push_back(model.control.inst_end);
    close_prompt(n_audio, out);
    return MURMEX_STATUS_OK;
}

murmex_status build_prompt(const VoxtralModel & model, const murmex_run_params * params, int n_audio,
                           Prompt & out) {
    std::string instruction;
    if (instruction_text(params, instruction)) {
        return build_instruct_prompt(model, instruction, n_audio, out);
    }
    // Null params are accepted: they carry no instruction and no language, which gives the plain
    // transcription prompt.
    return build_transcription_prompt(model, params != nullptr ? params->language : nullptr, n_audio, out);
}

} // namespace murmex::voxtral
