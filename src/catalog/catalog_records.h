#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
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
