#pragma once

#include <optional>
#include <string>
#include <variant>

namespace sonvera::catalog {

// A single file at a plain web address; `sha256` is the expected digest in lowercase hexadecimal.
struct UrlSource {
    std::string url;
    std::optional<std::string> sha256;
    friend bool operator==(const UrlSource &, const UrlSource &) = default;
};

// A file of a model-hub repository ("org/name") at a commit id or branch name.
struct HuggingFaceSource {
    std::string repo_id;
    std::string revision;
    friend bool operator==(const HuggingFaceSource &, const HuggingFaceSource &) = default;
};

// A file that exists only on this machine.
struct LocalSource {
    friend bool operator==(const LocalSource &, const LocalSource &) = default;
};

using ModelSource = std::variant<UrlSource, HuggingFaceSource, LocalSource>;

inline const HuggingFaceSource * hugging_face_source(const ModelSource & source) {
    return std::get_if<HuggingFaceSource>(&source);
}

} // namespace sonvera::catalog
