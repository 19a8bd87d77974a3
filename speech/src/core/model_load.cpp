// murmex_model_load_file: the one road from a model file to a loaded model.
#include "core/model_load.h"

#include "core/gguf_file.h"
#include "core/guard.h"
#include "core/legacy_formats.h"
#include "core/model.h"
#include "core/records.h"
#include "core/registry.h"

#include <cstdio>
#include <filesystem>
#include <memory>

namespace murmex {
namespace {

struct FileCloser {
    void operator()(std::FILE * f) const { std::fclose(f); }
};

// Opens the file's header, picks the family by its architecture name and lets that family's load
// hook build the model into `out`.
murmex_status load_gguf(const char * path, const murmex_model_load_params & params, murmex_model ** out) {
    GgufFile file;
    if (const murmex_status status = GgufFile::open(file, path); status != MURMEX_STATUS_OK) {
        return status;
    }
    const ArchOps * ops = find_arch_ops(file.architecture.c_str());
    if (ops == nullptr) {
        log(MURMEX_LOG_ERROR, "murmex_model_load_file: unsupported architecture '%s'", file.architecture.c_str());
        return MURMEX_STATUS_UNSUPPORTED_ARCH;
    }
    // An entry without a load hook is a known family left out of this build, so it gets a
    // different status from an unknown architecture.
    if (ops->load == nullptr) {
        log(MURMEX_LOG_ERROR, "murmex_model_load_file: architecture '%s' is known but not built into this library",
            file.architecture.c_str());
        return MURMEX_STATUS_NOT_IMPLEMENTED;
    }
    const murmex_status status = ops->load(file, params, out);
    // Moved only after the load hook has returned, so the family can still read the map from
    // `file` while loading.
    if (status == MURMEX_STATUS_OK && *out != nullptr) {
        (*out)->string_kv = std::move(file.string_kv);
    }
    return status;
}

murmex_status load_file(const char * path, const murmex_model_load_params * params, murmex_model ** out) {
    // Runs before the argument checks, so the back ends are initialised even when the call is then
    // rejected.
    murmex_init_backends_default();
    if (out == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    *out = nullptr;
    if (path == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Starts from the defaults and overlays the fields the caller's struct_size covers, so a null
    // `params` or a shorter, older record still gives a complete set. Everything below must use
    // `copy`, not `params`.
    murmex_model_load_params copy;
    murmex_model_load_params_init(&copy);
    if (params != nullptr && !read_record(params, MURMEX_MODEL_LOAD_PARAMS_MIN_SIZE, copy)) {
        return MURMEX_STATUS_BAD_STRUCT_SIZE;
    }
    if (copy.backend > MURMEX_BACKEND_ROCM) {
        log(MURMEX_LOG_ERROR, "murmex_model_load_file: invalid backend request %d", static_cast<int>(copy.backend));
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    std::error_code error;
    // The error_code overload reports a failed lookup as false instead of throwing, so a path that
    // cannot be examined also ends as FILE_NOT_FOUND.
    if (!std::filesystem::exists(path, error)) {
        return MURMEX_STATUS_FILE_NOT_FOUND;
    }
    uint8_t head[18] = {};
    size_t head_size = 0;
    {
        // The inner scope closes this handle before a loader opens the path again.
        std::unique_ptr<std::FILE, FileCloser> sniff(std::fopen(path, "rb"));
        if (!sniff) {
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        head_size = std::fread(head, 1, sizeof head, sniff.get());
    }
    // Four bytes are the least the sniffer can judge. A file of 4 to 17 bytes goes on with a short
    // head, and head_size keeps the zero padding from being read as content.
    if (head_size < 4) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    murmex_status status = MURMEX_STATUS_OK;
    // Whatever the sniffer does not recognise is tried as GGUF, whose own open step rejects
    // foreign files.
    if (const LegacyFormat legacy = sniff_legacy_format(head, head_size); legacy != LegacyFormat::none) {
        status = load_legacy(legacy, path, copy, out);
    } else {
        status = load_gguf(path, copy, out);
    }
    // A failure here leaves the loaded model in *out; murmex_model_load_file frees it.
    if (status == MURMEX_STATUS_OK && *out != nullptr) {
        status = check_model_roles(*out);
    }
    return status;
}

}  // namespace

// May write to the model as well as check it: a missing role set is filled in first, then each
// role is matched with the hooks it needs. The first fault found is the one logged.
murmex_status check_model_roles(murmex_model * model) {
    if (model == nullptr || model->ops == nullptr) {
        return MURMEX_STATUS_NOT_IMPLEMENTED;
    }
    const ArchOps & ops = *model->ops;
    const bool asr_hooks = ops.init_context != nullptr && ops.run != nullptr;
    // A family that sets no roles but has both init_context and run counts as ASR. The role is
    // stored because later queries, such as murmex_model_get_capabilities, read it from the model.
    if (model->roles == 0 && asr_hooks) {
        model->roles = MURMEX_ROLE_ASR;
    }
    const uint32_t roles = model->roles;
    const char * fault = nullptr;
    if (roles == 0) {
        // Reached when no role was set and at least one of the two ASR hooks is missing, so
        // nothing could be inferred.
        fault = "serves no role";
    } else if (roles > 15) {
        // The known roles fit in the lowest four bits, so 16 (0x10) is the first value refused,
        // before any hook is looked at.
        fault = "sets an unknown role bit";
    } else if ((roles & MURMEX_ROLE_ASR) != 0 && !asr_hooks) {
        fault = "sets the ASR role without init_context / run hooks";
    } else if ((roles & MURMEX_ROLE_DIARIZE) != 0 && ops.diarize == nullptr) {
        fault = "sets the DIARIZE role without a diarize ops table";
    } else if ((roles & MURMEX_ROLE_LANGID) != 0 && ops.langid == nullptr) {
        fault = "sets the LANGID role without a langid ops table";
    } else if ((roles & MURMEX_ROLE_VAD) != 0 && ops.vad == nullptr) {
        fault = "sets the VAD role without a vad ops table";
    }
    if (fault == nullptr) {
        return MURMEX_STATUS_OK;
    }
    log(MURMEX_LOG_ERROR, "murmex_model_load_file: arch '%s' %s (roles 0x%x)", arch_name_for_messages(&ops), fault,
        static_cast<unsigned>(roles));
    return MURMEX_STATUS_NOT_IMPLEMENTED;
}

}  // namespace murmex

extern "C" murmex_status murmex_model_load_file(const char * path, const murmex_model_load_params * params,
                                                murmex_model ** out) {
    const murmex_status status = murmex::guarded("murmex_model_load_file",
                                                 [&] { return murmex::load_file(path, params, out); });
    // On failure the caller must not receive a model, so one left behind by a failed role check or
    // a loader is freed and the pointer cleared.
    if (status != MURMEX_STATUS_OK && out != nullptr && *out != nullptr) {
        murmex_model_free(*out);
        *out = nullptr;
    }
    return status;
}
