/*
 * Gives the converters of these model families one calling shape, so a caller can pick a family
 * and then treat them alike. Each function takes a checkpoint folder and the file type to produce,
 * and hands back either a GgufBuilder holding the model file's content or a message saying why the
 * folder could not be converted. Failures travel in the result, so it must be tested before the
 * builder is used. Canary's function has the same shape but is declared in canary.h.
 */
#pragma once

// The build function of every family converter (one source file each in this folder).

#include "model_convert/file_type.h"
#include "model_convert/gguf_builder.h"

#include <expected>
#include <filesystem>
#include <string>

namespace sonvera::model_convert {

std::expected<GgufBuilder, std::string> build_whisper(const std::filesystem::path & source_dir,
                                                      FileType file_type);
std::expected<GgufBuilder, std::string> build_moonshine(const std::filesystem::path & source_dir,
                                                        FileType file_type);
// A separate entry point rather than a flag on build_moonshine: nothing in the signature tells
// which of the two a folder holds, so the caller has to know.
std::expected<GgufBuilder, std::string> build_moonshine_streaming(const std::filesystem::path & source_dir,
                                                                  FileType file_type);

// FunASR's families.
std::expected<GgufBuilder, std::string> build_sensevoice(const std::filesystem::path & source_dir,
                                                         FileType file_type);
std::expected<GgufBuilder, std::string> build_funasr_nano(const std::filesystem::path & source_dir,
                                                          FileType file_type);
// Qwen3-ASR, Voxtral, Voxtral realtime, MOSS.
std::expected<GgufBuilder, std::string> build_qwen3_asr(const std::filesystem::path & source_dir,
                                                        FileType file_type);
std::expected<GgufBuilder, std::string> build_voxtral(const std::filesystem::path & source_dir,
                                                      FileType file_type);
std::expected<GgufBuilder, std::string> build_voxtral_realtime(const std::filesystem::path & source_dir,
                                                               FileType file_type);
std::expected<GgufBuilder, std::string> build_moss(const std::filesystem::path & source_dir, FileType file_type);
// Granite Speech families and MedASR.
std::expected<GgufBuilder, std::string> build_granite_speech(const std::filesystem::path & source_dir,
                                                             FileType file_type);
// The Granite functions share one signature, so the compiler cannot catch a folder passed to the
// wrong one.
std::expected<GgufBuilder, std::string> build_granite_speech5_ctc(const std::filesystem::path & source_dir,
                                                                  FileType file_type);
std::expected<GgufBuilder, std::string> build_granite_speech_nar(const std::filesystem::path & source_dir,
                                                                 FileType file_type);
std::expected<GgufBuilder, std::string> build_medasr(const std::filesystem::path & source_dir,
                                                     FileType file_type);

// GigaAM from the gigaam package's checkpoint.
std::expected<GgufBuilder, std::string> build_gigaam(const std::filesystem::path & source_dir,
                                                     FileType file_type);

} // namespace sonvera::model_convert
