#pragma once

// What the worker's main thread holds between requests, and how it answers them.

#include "speech_binding/model.h"
#include "worker/request_queue.h"
#include "worker_protocol/messages.h"

#include <optional>
#include <span>
#include <string>

namespace sonvera::worker {

struct LoadedModel {
    murmex_cpp::Model model;
    murmex_cpp::Session session; // freed before the model share
    worker_protocol::LoadedInfo info;
};

struct WorkerState {
    std::optional<std::string> backend_init_error;
    std::optional<LoadedModel> loaded;
    int response_fd = -1;
};

worker_protocol::Response answer_hello(const WorkerState & state,
                                       const worker_protocol::request::Hello & hello);
worker_protocol::Response answer_load(WorkerState & state, const worker_protocol::request::Load & load);
worker_protocol::Response answer_run(const WorkerState & state, const worker_protocol::request::Run & run,
                                     std::span<const float> samples);

enum class LoopEnd { served, input_ended, write_failed };

// Serves requests until the queue ends or a response cannot be written.
LoopEnd serve_requests(WorkerState & state, RequestQueue & queue);

} // namespace sonvera::worker
