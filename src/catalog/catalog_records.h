#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::catalog {

struct CatalogCaps {
    bool streaming = false;
    bool translate = false;
    bool languageDetection = false;
    bool timestamps = false;
};

struct CatalogFile {
    std::string filename;
    std::uint64_t size = 0;
    std::string sha256;
};

// Where the maker publishes the checkpoint that the model's files are converted from.
struct MakerSource {
    std::string repository;         // "org/name" on the model hub
    std::string revision;           // a 40-hex commit, or "main"
    std::vector<std::string> files; // paths in the repository, fetched into the hub cache
    std::string format;             // the layout: "transformers", "nemo", "speechbrain"
    std::string converter;          // the family converter that writes our file
};

// Why a catalog model cannot be downloaded; the front end words each reason.
inline constexpr std::string_view unavailable_maker_not_found = "maker-not-found";
inline constexpr std::string_view unavailable_gated = "gated";
inline constexpr std::string_view unavailable_files_unknown = "files-unknown";
inline constexpr std::string_view unavailable_no_converter = "no-converter";
inline constexpr std::string_view unavailable_not_on_hub = "not-on-hub";

struct CatalogModel {
    std::string id;
    std::string name;
    std::string description;
    std::string repository;
    std::string revision;
    std::string family;
    std::vector<std::string> languages; // as written, not normalised
    CatalogCaps capabilities;
    std::string quant;
    std::string role;
    std::optional<std::string> minEngine;
    std::map<std::string, CatalogFile> files; // quantisation key -> file
    std::optional<MakerSource> source;        // none: not downloadable
    std::optional<std::string> unavailable;   // the reason, when there is no source
    std::optional<std::string> license;
};

struct AccuracyCell {
    double error = 0; // percent
};

struct Performance {
    std::optional<double> accelerated; // multiple of real time
    std::optional<double> cpu;
};

struct ModelResults {
    std::map<std::string, AccuracyCell> accuracy;
    Performance performance;
};

struct Catalog {
    std::uint32_t schema = 0;
    std::string murmexCpp;
    std::optional<std::string> languageDetector;
    std::vector<CatalogModel> models; // catalog order
    std::map<std::string, ModelResults> results;
};

} // namespace sonvera::catalog
