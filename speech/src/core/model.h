#pragma once

// The base of every loaded model. Families derive their own model from it and fill the fields below
// in their load operation; the core only reads them afterwards.

#include "core/arch_ops.h"
#include "murmex.h"

#include <ggml-backend.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace murmex {
class Tokenizer;
}

struct murmex_model {
    murmex_model();
    virtual ~murmex_model();
    murmex_model(const murmex_model &) = delete;
    murmex_model & operator=(const murmex_model &) = delete;

    // The tokenizer the family embeds, if it has a vocabulary.
    virtual murmex::Tokenizer * tokenizer() const { return nullptr; }

    const murmex::ArchOps * ops = nullptr;
    uint32_t roles = 0;
    std::string variant;
    std::map<std::string, std::string> string_kv;  // every string key-value of the model file
    std::string backend_name;
    ggml_backend_t primary_backend = nullptr;  // owned and freed by the family
    murmex_capabilities capabilities;          // complete image, size word included
    uint64_t features = 0;
    int64_t load_time_us = 0;

    void set_languages(std::vector<std::string> codes);
    void set_target_languages(std::vector<std::string> codes);
    void set_translation_pairs(std::vector<std::string> pairs);
    bool allows_translation_pair(const char * source, const char * target) const;

    const std::vector<std::string> & languages() const { return languages_; }
    const std::vector<std::string> & target_languages() const { return target_languages_; }
    bool has_feature(uint64_t feature_bit) const { return (features & feature_bit) != 0; }

private:
    std::vector<std::string> languages_;
    std::vector<const char *> language_ptrs_;
    std::vector<std::string> target_languages_;
    std::vector<const char *> target_language_ptrs_;
    std::vector<std::string> translation_pairs_;
};
