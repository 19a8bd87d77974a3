/*
 * Builds ggml devices that report a chosen name and type but start the ordinary CPU back end. Each
 * fake bundles a device with a registry that lists just that device, and both context pointers
 * lead back to the bundle. The callbacks use them to find their names and type from the handle
 * ggml passes in.
 */
#include "fake_devices.h"

#include <ggml-backend-impl.h>
#include <ggml-cpu.h>

#include <string>

namespace murmex_test {
namespace {

// ggml keeps pointers to the embedded device and registry, and to the characters of the two names,
// so a registered bundle must neither move nor be freed.
struct FakeDevice {
    std::string reg_name;
    std::string device_name;
    enum ggml_backend_dev_type type;
    ggml_backend_device device;
    ggml_backend_reg reg;
};

FakeDevice & of(ggml_backend_dev_t dev) {
    return *static_cast<FakeDevice *>(dev->context);
}

const char * device_name(ggml_backend_dev_t dev) { return of(dev).device_name.c_str(); }
const char * device_description(ggml_backend_dev_t) { return "fake device"; }
void device_memory(ggml_backend_dev_t, size_t * free, size_t * total) {
    *free = 1024;
    *total = 2048;
}
enum ggml_backend_dev_type device_type(ggml_backend_dev_t dev) { return of(dev).type; }
void device_props(ggml_backend_dev_t dev, ggml_backend_dev_props * props) {
    props->name = device_name(dev);
    props->description = device_description(dev);
    device_memory(dev, &props->memory_free, &props->memory_total);
    props->type = device_type(dev);
    props->device_id = "fake:0";
    props->caps = {};
}
ggml_backend_t device_init(ggml_backend_dev_t, const char *) { return ggml_backend_cpu_init(); }
ggml_backend_buffer_type_t device_buffer_type(ggml_backend_dev_t) { return ggml_backend_cpu_buffer_type(); }
bool supports_nothing(ggml_backend_dev_t, const ggml_tensor *) { return false; }
bool supports_no_buffer(ggml_backend_dev_t, ggml_backend_buffer_type_t) { return false; }

const char * reg_name(ggml_backend_reg_t reg) { return static_cast<FakeDevice *>(reg->context)->reg_name.c_str(); }
size_t reg_device_count(ggml_backend_reg_t) { return 1; }
ggml_backend_dev_t reg_device(ggml_backend_reg_t reg, size_t) { return &static_cast<FakeDevice *>(reg->context)->device; }

}  // namespace

ggml_backend_dev_t register_fake_device(const char * reg, const char * name, enum ggml_backend_dev_type type) {
    auto * fake = new FakeDevice();  // lives for the process, like the registry
    fake->reg_name = reg;
    fake->device_name = name;
    fake->type = type;
    // The entries are matched by position, so their order must follow ggml's interface struct. The
    // null ones are entries ggml treats as optional, such as host buffers and events.
    fake->device.iface = {device_name,        device_description, device_memory, device_type, device_props,
                          device_init,        device_buffer_type, nullptr,       nullptr,     supports_nothing,
                          supports_no_buffer, nullptr,            nullptr,       nullptr,     nullptr};
    fake->device.reg = &fake->reg;
    fake->device.context = fake;
    fake->reg.api_version = GGML_BACKEND_API_VERSION;
    fake->reg.iface = {reg_name, reg_device_count, reg_device, nullptr};
    fake->reg.context = fake;
    // Registering makes ggml ask the registry for its devices at once, so the interfaces and
    // contexts must be complete before this call.
    ggml_backend_register(&fake->reg);
    return &fake->device;
}

}  // namespace murmex_test
