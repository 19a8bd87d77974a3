#pragma once
// A maker's repository on the scripted hub: the converter's tiny random-weight Whisper as transformers
// saves it, its shards joined into the one model.safetensors that makers publish for models this small,
// or any other checkpoint folder.

#include "downloads_fixture.h"
#include "managers/model/download/git_blob_sha1.h"
#include "managers/model/maker_download.h"

#include <gguf.h>

namespace sonvera::models::testing {

namespace fs = std::filesystem;
using nlohmann::json;

inline const fs::path maker_fixture = SONVERA_MAKER_FIXTURE;
inline const std::vector<std::string> maker_files = {"config.json", "generation_config.json",
                                                     "tokenizer.json", "model.safetensors"};

// The hub keeps small text files in git and everything else in large-file storage.
inline bool kept_in_git(const std::string & file) {
    return file.ends_with(".json") || file.ends_with(".txt");
}

// The hub's entries of a maker's repository: each file name served with the bytes of its path.
inline json maker_repo_files(const std::string & repository,
                             const std::vector<std::pair<std::string, fs::path>> & files,
                             const json & specs = json::object()) {
    json out = json::object();
    for (const auto & [file, path] : files) {
        json spec = {{"path", path.string()}};
        if (kept_in_git(file))
            spec["git_blob"] = true;
        if (specs.contains(file))
            spec.update(specs[file]);
        out[repository + "/" + file] = spec;
    }
    return out;
}

// A maker's repository on the hub, its files read from `folder`. `specs` adds to a file's scripted
// behaviour, by file name.
inline json maker_repo_of(const std::string & repository, const fs::path & folder,
                          const std::vector<std::string> & files, const json & specs = json::object()) {
    std::vector<std::pair<std::string, fs::path>> named;
    for (const std::string & file : files)
        named.emplace_back(file, folder / file);
    return hub_scenario(maker_repo_files(repository, named, specs));
}

inline json maker_repo(json weights_spec = json::object(), json config_spec = json::object()) {
    return maker_repo_of("maker/whisper-t", maker_fixture, maker_files,
                         {{"model.safetensors", weights_spec}, {"config.json", config_spec}});
}

inline MakerBuild whisper_build(std::string quant = "F16") {
    return MakerBuild{"whisper-t",
                      catalog::MakerSource{"maker/whisper-t", "main", maker_files, "transformers", "whisper"},
                      quant,
                      "whisper-t-" + quant + ".gguf",
                      {{"general.license", "apache-2.0"}}};
}

// The cache as the hub's own client keeps it: each file a blob named by the hub's ETag (its git blob id
// or its SHA-256), linked from the snapshot of the commit that the branch's ref names.
inline void expect_cached_as_the_hub_keeps_it(const fs::path & hub_cache, const std::string & repository,
                                              const fs::path & folder,
                                              const std::vector<std::string> & files) {
    std::string name = repository;
    name.replace(name.find('/'), 1, "--");
    const fs::path repo = hub_cache / ("models--" + name);
    EXPECT_EQ(read_file(repo / "refs" / "main"), hub_commit);
    for (const std::string & file : files) {
        const fs::path link = repo / "snapshots" / hub_commit / file;
        ASSERT_TRUE(fs::is_symlink(link)) << file;
        const std::string bytes = read_file(folder / file);
        const std::string etag = kept_in_git(file) ? git_blob_sha1(bytes) : sha256_of(bytes);
        EXPECT_EQ(fs::canonical(link), fs::canonical(repo / "blobs" / etag)) << file;
    }
}

inline std::optional<std::string> gguf_string(const fs::path & path, const char * key) {
    gguf_init_params params{true, nullptr};
    gguf_context * ctx = gguf_init_from_file(path.c_str(), params);
    if (ctx == nullptr)
        return std::nullopt;
    std::optional<std::string> value;
    if (const auto id = gguf_find_key(ctx, key); id >= 0)
        value = gguf_get_val_str(ctx, id);
    gguf_free(ctx);
    return value;
}

inline std::vector<fs::path> models_folder(const DownloadWorld & world) {
    std::vector<fs::path> out;
    for (const auto & entry : fs::directory_iterator(world.box.models))
        out.push_back(entry.path().filename());
    return out;
}

} // namespace sonvera::models::testing
