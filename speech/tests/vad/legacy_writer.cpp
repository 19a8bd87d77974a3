/*
 * Builds a legacy Silero file in memory from the weights of a GGUF file and, on request, writes it
 * to disk. The header comes first, then one record per tensor, looked up by its GGUF name and
 * stored under its legacy name. The options reorder, drop, repeat or halve records and damage the
 * finished bytes, always in a fixed order, so a test can ask for one exact defect. An empty byte
 * vector is the only sign of failure between the two public functions.
 */
#include "legacy_writer.h"

#include <ggml.h>
#include <gguf.h>

#include <algorithm>
#include <cstring>
#include <fstream>

namespace vad_test {
namespace {

// Links a tensor's name in the legacy file with its name in the GGUF file. The dimensions are both
// written out and multiplied to get the number of values read, so they must match the source
// tensor.
struct Record {
    const char * file_name;
    const char * gguf_name;
    std::vector<uint32_t> dims;
};

// The order here is the order in the file, so dropping the last record removes the STFT basis and
// repeating the first one repeats enc.0.conv.weight. The empty dimension list of the head bias
// stands for a single value.
const std::vector<Record> records = {
    {"_model.encoder.0.reparam_conv.weight", "enc.0.conv.weight", {3, 129, 128}},
    {"_model.encoder.0.reparam_conv.bias", "enc.0.conv.bias", {128}},
    {"_model.encoder.1.reparam_conv.weight", "enc.1.conv.weight", {3, 128, 64}},
    {"_model.encoder.1.reparam_conv.bias", "enc.1.conv.bias", {64}},
    {"_model.encoder.2.reparam_conv.weight", "enc.2.conv.weight", {3, 64, 64}},
    {"_model.encoder.2.reparam_conv.bias", "enc.2.conv.bias", {64}},
    {"_model.encoder.3.reparam_conv.weight", "enc.3.conv.weight", {3, 64, 128}},
    {"_model.encoder.3.reparam_conv.bias", "enc.3.conv.bias", {128}},
    {"_model.decoder.rnn.weight_ih", "lstm.weight_ih", {128, 512}},
    {"_model.decoder.rnn.weight_hh", "lstm.weight_hh", {128, 512}},
    {"_model.decoder.rnn.bias_ih", "lstm.bias_ih", {512}},
    {"_model.decoder.rnn.bias_hh", "lstm.bias_hh", {512}},
    {"_model.decoder.decoder.2.weight", "head.weight", {128}},
    {"_model.decoder.decoder.2.bias", "head.bias", {}},
    {"_model.stft.forward_basis_buffer", "frontend.stft_basis", {256, 1, 258}},
};

const uint32_t geometry[19] = {512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1};

// Writes the lowest byte first whatever the host's byte order: 0x67676d6c comes out as 6c 6d 67
// 67.
void put_u32(std::vector<uint8_t> & out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// Copies the values as they lie in memory, so floats keep the host's byte order and T must be a
// plain type without pointers.
template <class T> void put_values(std::vector<uint8_t> & out, const T * values, size_t n) {
    const auto * bytes = reinterpret_cast<const uint8_t *>(values);
    out.insert(out.end(), bytes, bytes + n * sizeof(T));
}

// Writes the dimension count, name length and type flag, then the dimensions, the name without its
// terminating zero, and the values. For the first record that is 12 + 12 + 36 bytes before the
// data.
void put_record(std::vector<uint8_t> & out, const Record & r, const float * data, bool f16) {
    put_u32(out, static_cast<uint32_t>(r.dims.size()));
    put_u32(out, static_cast<uint32_t>(std::strlen(r.file_name)));
    put_u32(out, f16 ? 1 : 0);
    // Starting at 1 makes a record without dimensions hold one value.
    size_t count = 1;
    for (uint32_t d : r.dims) {
        put_u32(out, d);
        count *= d;
    }
    put_values(out, r.file_name, std::strlen(r.file_name));
    if (f16) {
        std::vector<ggml_fp16_t> halves(count);
        for (size_t i = 0; i < count; ++i) {
            halves[i] = ggml_fp32_to_fp16(data[i]);
        }
        put_values(out, halves.data(), count);
    } else {
        put_values(out, data, count);
    }
}

} // namespace

std::vector<uint8_t> legacy_bin_bytes(const std::filesystem::path & gguf_path,
                                      const LegacyOptions & options) {
    std::vector<uint8_t> out;
    ggml_context * data_ctx = nullptr;
    // The false asks for the tensor data to be loaded too, since the records are copied from it.
    gguf_init_params params{false, &data_ctx};
    gguf_context * gguf = gguf_init_from_file(gguf_path.c_str(), params);
    if (gguf == nullptr) {
        return out;
    }
    put_u32(out, 0x67676d6c);
    // Length of the name that follows; the two have to be changed together.
    put_u32(out, 10);
    put_values(out, "silero-16k", 10);
    for (uint32_t v : options.version) {
        put_u32(out, v);
    }
    for (int i = 0; i < 19; ++i) {
        // Raises just the chosen value by one. An index outside 0 to 18 matches nothing and leaves
        // the table as it is.
        put_u32(out, geometry[i] + (i == options.geometry_index ? 1 : 0));
    }
    // A copy, so that the changes below do not reach the shared list and the next call starts
    // fresh.
    std::vector<Record> order = records;
    if (options.reverse_order) {
        std::reverse(order.begin(), order.end());
    }
    // Comes after the reversal, so "last" and "first" refer to the order actually written.
    if (options.drop_last) {
        order.pop_back();
    }
    if (options.duplicate_first) {
        order.push_back(order.front());
    }
    for (const Record & r : order) {
        const ggml_tensor * t = ggml_get_tensor(data_ctx, r.gguf_name);
        // put_record reads the data as 32-bit floats, so another type cannot be used. Leaving the
        // loop instead of returning lets both contexts be freed below.
        if (t == nullptr || t->type != GGML_TYPE_F32) {
            out.clear();
            break;
        }
        put_record(out, r, static_cast<const float *>(t->data), options.f16);
    }
    // The check for empty output matters: a spare byte added after a failure would make the result
    // look like a file.
    if (options.spare_byte && !out.empty()) {
        out.push_back(0);
    }
    // Done last, so the cut counts from the start of the finished file. A negative length, or one
    // not below the size, leaves the bytes whole.
    if (options.truncate_to >= 0 && static_cast<size_t>(options.truncate_to) < out.size()) {
        out.resize(static_cast<size_t>(options.truncate_to));
    }
    gguf_free(gguf);
    ggml_free(data_ctx);
    return out;
}

bool write_legacy_bin(const std::filesystem::path & gguf, const std::filesystem::path & out,
                      const LegacyOptions & options) {
    const std::vector<uint8_t> bytes = legacy_bin_bytes(gguf, options);
    // Stops before the output is opened, so a failed build leaves a file already at that path
    // untouched.
    if (bytes.empty()) {
        return false;
    }
    // Truncation lets a test reuse one path for many cases without bytes of a longer earlier file
    // remaining at the end.
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

} // namespace vad_test
