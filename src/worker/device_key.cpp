/*
 * Builds the text that identifies a compute device and fills the record that describes it to the
 * protocol's other side, whose key is that same text, so a key reported once can be compared with
 * a later one.
 */
#include "worker/device_key.h"

#include "json/writer.h"

namespace sonvera::worker {

std::string device_identity_key(const murmex_cpp::NativeDevice & device) {
    json::Array parts;
    parts.push_back(json::Value::string(device.kind));
    // The tag keeps an id and a name with equal text apart: "x" gives [kind,"id","x"] or
    // [kind,"name","x"].
    if (device.device_id) {
        parts.push_back(json::Value::string("id"));
        parts.push_back(json::Value::string(*device.device_id));
    } else {
        parts.push_back(json::Value::string("name"));
        parts.push_back(json::Value::string(device.name));
    }
    // The binding's texts are valid UTF-8, so writing cannot fail.
    return json::write(json::Value::array(std::move(parts))).value_or(std::string());
}

worker_protocol::DeviceInfo device_info_of(const murmex_cpp::NativeDevice & device) {
    worker_protocol::DeviceInfo info;
    info.name = device.name;
    info.description = device.description;
    info.kind = device.kind;
    info.device_type = device.device_type;
    info.device_id = device.device_id;
    info.memory_total = device.memory_total;
    info.index = device.index;
    info.key = device_identity_key(device);
    return info;
}

} // namespace sonvera::worker
