#pragma once

// A stand-in for the speech library: every function the binding calls, answering from a script, so that
// tests reach the statuses and odd records a real model rarely produces.

#include <murmex.h>

#include <cstdint>
#include <string>
#include <vector>

struct ggml_backend_device;

namespace fake_murmex {

struct Device {
    const char * name = "CPU";
    const char * description = "Test processor";
    const char * backend = "CPU";
    const char * device_id = nullptr;
    std::int32_t type = 0;
    int info_status = 0;
    std::uint64_t memory_total = 1ull << 33;
};

struct Script {
    std::string version = "0.4.0";
    int init_status = 0;
    std::vector<Device> devices = {Device{}};
    int load_status = 0;
    int session_status = 0;
    int capabilities_status = 0;
    int device_info_status = 0;
    int model_device = 0; // index into devices; -1: the model reports none
    const char * model_backend = "CPU";
    std::vector<const char *> languages = {"en", "de"};
    std::int32_t n_languages = 2; // may disagree with the list
    bool null_languages = false;
    std::int32_t max_timestamp_kind = 3;
    int run_status = 0;
    const char * text = "hello world";
    const char * language = "en";
    int timestamp_kind = 3;
    int stream_begin_status = 0;
    int feed_status = 0;
    int state_after_feed = 1;
    int finalize_status = 0;
    bool changed_text = true;
};

struct Calls {
    int loads = 0;
    std::uint32_t load_backend = 99;
    ggml_backend_device * load_device = nullptr;
    int runs = 0;
    int run_n_vocabulary = -1;
    bool run_vocabulary_null = false;
    std::string run_prompt;
    std::string run_language;
    // The Whisper record of the last run, copied, and the text of its initial prompt.
    bool run_has_whisper_ext = false;
    murmex_whisper_run_ext run_whisper_ext{};
    std::string run_initial_prompt;
    int stream_begins = 0;
    // The stream extension record of the last begin: its size, kind and first option (0 without one).
    std::uint64_t stream_ext_size = 0;
    std::uint32_t stream_ext_kind = 0;
    std::int32_t stream_ext_option = 0;
    int feeds = 0;
    int finalizes = 0;
    int resets = 0;
    int init_default = 0;
    int init_ex = 0;
    std::uint32_t init_mask = 0;
    int sessions_alive = 0;
    int models_alive = 0;
    bool session_freed_before_model = true;
};

Script & script();
Calls & calls();
// A fresh script and call counts.
void reset();
// Reads a script from FAKE_MURMEX ("key=value;..."), for processes built on the fake.
void script_from_environment();
ggml_backend_device * device_handle(int index);

} // namespace fake_murmex
