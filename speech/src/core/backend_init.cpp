// Back-end initialisation of the function interface: the allowed mask and module scans.
#include "core/backend_mask.h"
#include "core/guard.h"
#include "core/log.h"
#include "core/records.h"
#include "murmex.h"

#include <ggml-backend.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace murmex {

// Defined in backend_mask.cpp but not declared in its header, so a change of signature there has
// to be repeated here.
bool try_set_allowed_mask(uint32_t requested);

namespace {

// The compiled-in back ends register themselves when the device registry is first used, so the
// once-per-process default initialisation has nothing left to do.
void default_init_once() {
    static std::once_flag once;
    std::call_once(once, [] {});
}

// Guards scanned_dirs; a function-local static is built on first use, whatever the order of static
// initialisation.
std::mutex & scan_mutex() {
    static std::mutex m;
    return m;
}

std::set<std::string> & scanned_dirs() {
    static std::set<std::string> dirs;
    return dirs;
}

// Joins the names of the first count devices with commas, for the log message only.
std::string device_names(size_t count) {
    if (count == 0) {
        return "(none)";
    }
    std::string names;
    for (size_t i = 0; i < count; ++i) {
        const char * name = ggml_backend_dev_name(ggml_backend_dev_get(i));
        const std::string piece = std::string(names.empty() ? "" : ", ") + (name != nullptr ? name : "");
        // Stops before the list reaches 256 characters, dropping whole names rather than cutting
        // one: with 250 gathered, a piece of 6 ends the loop.
        if (names.size() + piece.size() >= 256) {
            break;
        }
        names += piece;
    }
    return names;
}

murmex_status scan_module_dir(const char * dir) {
    default_init_once();
    if (dir == nullptr || dir[0] == '\0') {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    std::error_code error;
    // The error_code overload returns false instead of throwing, so a path that cannot be examined
    // also ends as FILE_NOT_FOUND.
    if (!std::filesystem::is_directory(dir, error)) {
        log(MURMEX_LOG_ERROR, "murmex_init_backends: %s is not an existing directory", dir);
        return MURMEX_STATUS_FILE_NOT_FOUND;
    }
    // Held across the lookup, the load and the insert, so two threads naming the same directory
    // cannot both load its modules.
    std::lock_guard lock(scan_mutex());
    // The resolved path is the key, so that "mods" and "mods/../mods" count as one directory; if
    // it cannot be resolved, the text as given serves instead.
    std::string key = std::filesystem::weakly_canonical(dir, error).string();
    if (error) {
        key = dir;
    }
    if (scanned_dirs().count(key) == 0) {
        ggml_backend_load_all_from_path(dir);
        // Recorded only after the load returns: if the load throws, the directory stays unrecorded
        // and a later call tries it again.
        scanned_dirs().insert(key);
        const size_t count = ggml_backend_dev_count();
        char message[512];
        std::snprintf(message, sizeof message,
                      "murmex_init_backends: %zu compute device(s) registered after scanning %s: %s", count, dir,
                      device_names(count).c_str());
        log_callback_only(MURMEX_LOG_INFO, message);
    }
    // The count covers the whole process, not this directory, so a directory without modules still
    // succeeds when some device is already registered. A repeated call skips the load but still
    // gets this check.
    if (ggml_backend_dev_count() == 0) {
        log(MURMEX_LOG_ERROR,
            "murmex_init_backends: no compute devices registered after loading %s (no usable ggml backend "
            "modules found there, and no backends are compiled in)",
            dir);
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    return MURMEX_STATUS_OK;
}

}  // namespace
}  // namespace murmex

extern "C" {

murmex_status murmex_init_backends_default(void) {
    return murmex::guarded("murmex_init_backends_default", [] {
        murmex::default_init_once();
        return MURMEX_STATUS_OK;
    });
}

murmex_status murmex_init_backends_ex(const murmex_backend_init_params * params) {
    return murmex::guarded("murmex_init_backends_ex", [&] {
        murmex::default_init_once();
        murmex_backend_init_params copy;
        // Defaults go in first and stay in force when params is null.
        murmex_backend_init_params_init(&copy);
        if (params != nullptr && !murmex::read_record(params, MURMEX_BACKEND_INIT_PARAMS_MIN_SIZE, copy)) {
            return MURMEX_STATUS_BAD_STRUCT_SIZE;
        }
        // Has to come before the scan and the device count: both reach ggml's registry, whose
        // filter fixes the mask the first time it considers a back end.
        if (!murmex::try_set_allowed_mask(copy.allowed_backends)) {
            return MURMEX_STATUS_BACKEND_ERROR;
        }
        if (copy.module_dir != nullptr) {
            const murmex_status status = murmex::scan_module_dir(copy.module_dir);
            if (status != MURMEX_STATUS_OK) {
                return status;
            }
        } else {
            murmex::default_init_once();
        }
        if (ggml_backend_dev_count() == 0) {
            murmex::log(MURMEX_LOG_ERROR,
                        "murmex_init_backends_ex: no compute devices registered (allowed-backend mask 0x%08x)",
                        static_cast<unsigned>(murmex::effective_backend_mask()));
            return MURMEX_STATUS_BACKEND_ERROR;
        }
        return MURMEX_STATUS_OK;
    });
}

uint32_t murmex_allowed_backends(void) {
    // The answer if the guarded body fails before it assigns the mask; the CPU bit is part of
    // every effective mask.
    uint32_t mask = MURMEX_BACKEND_BIT_CPU;
    murmex::guarded("murmex_allowed_backends", [&] {
        mask = murmex::effective_backend_mask();
        return MURMEX_STATUS_OK;
    });
    return mask;
}

murmex_status murmex_init_backends(const char * module_dir) {
    return murmex::guarded("murmex_init_backends", [&] { return murmex::scan_module_dir(module_dir); });
}

}  // extern "C"
