#pragma once
// A maker's repository on the scripted hub: the converter's tiny random-weight Whisper as transformers
// saves it, its shards joined into the one model.safetensors that makers publish for models this small.

#include "downloads_fixture.h"
#include "managers/model/maker_download.h"

namespace sonvera::models::testing {

namespace fs = std::filesystem;
using nlohmann::json;

inline const fs::path maker_fixture = SONVERA_MAKER_FIXTURE;
inline const std::vector<std::string> maker_files = {"config.json", "generation_config.json",
                                                     "tokenizer.json", "model.safetensors"};

// The maker's repository: the JSON files kept in git, the weights in large-file storage.
inline json maker_repo(json weights_spec = json::object(), json config_spec = json::object()) {
    json files = json::object();
    for (const std::string & file : maker_files) {
        json spec = {{"path", (maker_fixture / file).string()}};
        if (file.ends_with(".json"))
            spec["git_blob"] = true;
        spec.update(file == "model.safetensors" ? weights_spec
                    : file == "config.json"     ? config_spec
                                                : json::object());
        files["maker/whisper-t/" + file] = spec;
    }
    return hub_scenario(files);
}

inline MakerBuild whisper_build(std::string quant = "F16") {
    return MakerBuild{"whisper-t",
                      catalog::MakerSource{"maker/whisper-t", "main", maker_files, "transformers", "whisper"},
                      quant,
                      "whisper-t-" + quant + ".gguf",
                      {{"general.license", "apache-2.0"}}};
}

} // namespace sonvera::models::testing
