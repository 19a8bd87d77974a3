// The model queries of the function interface.
#include "core/devices.h"
#include "core/guard.h"
#include "core/model.h"
#include "core/records.h"

extern "C" {

// Deletes through the virtual destructor, so the family's own members go too. A null model is a
// no-op, and strings and language arrays obtained from the model end with it.
void murmex_model_free(murmex_model * model) {
    murmex::guarded_teardown("murmex_model_free", [&] { delete model; });
}

const char * murmex_model_arch_string(const murmex_model * model) {
    if (model == nullptr || model->ops == nullptr || model->ops->name == nullptr) {
        return "";
    }
    return model->ops->name;
}

// The text belongs to the model and must not be used after murmex_model_free.
const char * murmex_model_variant_string(const murmex_model * model) {
    return model == nullptr ? "" : model->variant.c_str();
}

const char * murmex_model_backend(const murmex_model * model) {
    return model == nullptr ? "" : model->backend_name.c_str();
}

int murmex_model_supports(const murmex_model * model, unsigned bit) {
    // Shifting a 64-bit value by 64 or more is undefined, so such bits are answered as
    // unsupported.
    if (model == nullptr || bit >= 64) {
        return 0;
    }
    // With features 0b101, bit 2 gives 1 and bit 1 gives 0.
    return static_cast<int>((model->features >> bit) & 1u);
}

int murmex_model_accepts_ext_kind(const murmex_model * model, int slot_kind, uint32_t kind) {
    if (model == nullptr || model->ops == nullptr || model->ops->accepts_ext_kind == nullptr) {
        return 0;
    }
    // The hook is family code, and an exception must not cross the C interface; a throw counts as
    // not accepted.
    try {
        return model->ops->accepts_ext_kind(model, slot_kind, kind);
    } catch (...) {
        return 0;
    }
}

murmex_status murmex_model_get_capabilities(const murmex_model * model, murmex_capabilities * caps) {
    if (model == nullptr || caps == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (caps->struct_size < MURMEX_CAPABILITIES_MIN_SIZE) {
        return MURMEX_STATUS_BAD_STRUCT_SIZE;
    }
    // The size is checked before the role, so a record that is too short reports BAD_STRUCT_SIZE
    // even for a model without ASR.
    if ((model->roles & MURMEX_ROLE_ASR) == 0) {
        return MURMEX_STATUS_ROLE_NOT_SERVED;
    }
    // Copies at most the caller's struct_size. The copy is shallow: its language arrays still
    // point into the model.
    murmex::write_record(model->capabilities, caps, MURMEX_CAPABILITIES_MIN_SIZE);
    return MURMEX_STATUS_OK;
}

struct ggml_backend_device * murmex_model_device(const murmex_model * model) {
    struct ggml_backend_device * device = nullptr;
    murmex::guarded("murmex_model_device", [&] {
        if (model != nullptr && model->primary_backend != nullptr) {
            ggml_backend_dev_t candidate = ggml_backend_get_device(model->primary_backend);
            // A device outside the registered ones is reported as null instead of being handed
            // out.
            if (murmex::is_registered_device(candidate)) {
                device = candidate;
            }
        }
        return MURMEX_STATUS_OK;
    });
    return device;
}

}  // extern "C"
