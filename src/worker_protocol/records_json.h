#pragma once

// JSON forms of the shared records. Writers put every member in declaration order (null for an absent
// value, NaN and infinities as null); readers take members in any order, skip unknown ones, refuse
// repeated ones and fill missing ones where the record allows it.

#include "worker_protocol/records.h"
#include "json/error.h"
#include "json/value.h"

#include <expected>
#include <string_view>

namespace sonvera::worker_protocol {

template <typename T> using Decoded = std::expected<T, json::Error>;

std::string_view name_of(RunTask v);
std::string_view name_of(TimestampKind v);
std::string_view name_of(OutputCut v);
std::string_view name_of(TriState v);
std::string_view name_of(CommitPolicy v);
std::string_view name_of(BackendKind v);
std::string_view name_of(DeviceKind v);

json::Value to_json(const DeviceSelector & v);
json::Value to_json(const RunOptions & v);
json::Value to_json(const StreamOptions & v);
json::Value to_json(const Transcript & v);
json::Value to_json(const StreamUpdate & v);
json::Value to_json(const StreamText & v);
json::Value to_json(const DeviceInfo & v);
json::Value to_json(const Capabilities & v);
json::Value to_json(const LoadedInfo & v);

Decoded<BackendKind> read_backend_kind(const json::Value & v);
Decoded<DeviceSelector> read_device_selector(const json::Value & v);
Decoded<RunOptions> read_run_options(const json::Value & v);
Decoded<StreamOptions> read_stream_options(const json::Value & v);
Decoded<Transcript> read_transcript(const json::Value & v);
Decoded<StreamUpdate> read_stream_update(const json::Value & v);
Decoded<StreamText> read_stream_text(const json::Value & v);
Decoded<DeviceInfo> read_device_info(const json::Value & v);
Decoded<Capabilities> read_capabilities(const json::Value & v);
Decoded<LoadedInfo> read_loaded_info(const json::Value & v);

} // namespace sonvera::worker_protocol
