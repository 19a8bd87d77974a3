/*
 * Builds one kind of description of a GGUF file by two routes, so that a test can compare the
 * results field by field. read_manifest takes it from a JSON file and describe_gguf from a GGUF
 * file on disk; both keep keys and tensors in the order they are met. JSON that does not parse, or
 * a GGUF that ggml cannot open, comes back as an error string. Outer sizes of 1 are dropped on
 * both routes, so equal tensors compare equal.
 */
#include "gguf_manifest.h"

#include "managers/model/download/sha256.h"
#include "json/reader.h"

#include <fstream>
#include <ggml.h>
#include <gguf.h>
#include <memory>
#include <sstream>

namespace {

// A file that cannot be opened gives an empty string here, not an error.
std::string file_bytes(const std::filesystem::path & path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string digest(std::string_view bytes) {
    sonvera::models::Sha256 sha;
    sha.update(bytes);
    return sha.finish_hex();
}

} // namespace

std::expected<Manifest, std::string> read_manifest(const std::filesystem::path & json_file) {
    auto parsed = sonvera::json::parse(file_bytes(json_file));
    if (!parsed) {
        return std::unexpected(parsed.error().to_string());
    }
    const auto & root = parsed->as_object();
    Manifest m;
    m.sha256 = root.find("sha256")->as_string();
    for (const auto & k : root.find("keys")->as_array()) {
        m.keys.push_back(k.as_string());
    }
    for (const auto & t : root.find("tensors")->as_array()) {
        const auto & o = t.as_object();
        TensorEntry e{
            o.find("name")->as_string(), o.find("type")->as_string(), {}, o.find("sha256")->as_string()};
        for (const auto & n : o.find("ne")->as_array()) {
            e.ne.push_back(static_cast<std::int64_t>(n.as_unsigned()));
        }
        // ggml's reader does not tell outer sizes of 1 (the file's digest holds them): compare without.
        while (e.ne.size() > 1 && e.ne.back() == 1) {
            e.ne.pop_back();
        }
        m.tensors.push_back(std::move(e));
    }
    return m;
}

std::expected<Manifest, std::string> describe_gguf(const std::filesystem::path & gguf_file) {
    // With no_alloc set and no ggml_context asked for, ggml reads the metadata alone; the tensor
    // digests therefore come from the bytes read separately below.
    gguf_init_params params{true, nullptr};
    std::unique_ptr<gguf_context, decltype(&gguf_free)> ctx(gguf_init_from_file(gguf_file.c_str(), params),
                                                            gguf_free);
    if (!ctx) {
        return std::unexpected("ggml cannot read " + gguf_file.string());
    }
    const std::string bytes = file_bytes(gguf_file);
    Manifest m;
    m.sha256 = digest(bytes);
    for (int64_t i = 0; i < gguf_get_n_kv(ctx.get()); ++i) {
        m.keys.emplace_back(gguf_get_key(ctx.get(), i));
    }
    const std::size_t data = gguf_get_data_offset(ctx.get());
    for (int64_t i = 0; i < gguf_get_n_tensors(ctx.get()); ++i) {
        TensorEntry e;
        e.name = gguf_get_tensor_name(ctx.get(), i);
        e.type = ggml_type_name(gguf_get_tensor_type(ctx.get(), i));
        for (std::string & c : {std::ref(e.type)}) {
            // ggml spells a type such as "f16" in lower case; this turns it into "F16".
            for (char & ch : c) {
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            }
        }
        const int64_t * ne = gguf_get_tensor_ne(ctx.get(), i);
        int dims = GGML_MAX_DIMS;
        // One size is kept at least: {6, 1, 1, 1} gives {6}, and {1, 1, 1, 1} gives {1}.
        while (dims > 1 && ne[dims - 1] == 1) {
            --dims;
        }
        e.ne.assign(ne, ne + dims);
        // Tensor offsets count from the start of the data section: with data at 4096 and an offset
        // of 32, the tensor starts at byte 4128.
        const std::size_t at = data + gguf_get_tensor_offset(ctx.get(), i);
        e.sha256 = digest(std::string_view(bytes).substr(at, gguf_get_tensor_size(ctx.get(), i)));
        m.tensors.push_back(std::move(e));
    }
    return m;
}
