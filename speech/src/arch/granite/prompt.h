#pragma once

// The decoder prompt of a run: the task sentence for the run parameters, an optional keyword list, the
// chat-role or plain layout around it and an optional transcript prefix; and how the parsed text turns
// into results.

#include "arch/granite/model.h"

#include <cstdint>
#include <string>
#include <vector>

namespace murmex::granite {

bool diarization_requested(const GraniteModel & model, const murmex_run_params * params);
bool word_timestamps_requested(const GraniteModel & model, const murmex_run_params * params);
// Neither a translation nor word timestamps nor speaker attribution.
bool plain_transcription(const GraniteModel & model, const murmex_run_params * params);

// The language name a translation target stands for; empty when it is not one of the eight.
std::string translation_language(const std::string & target);

// Appends the prompt's prefix and suffix ids; sets the keyword token count when terms were kept.
murmex_status build_task_prompt(const GraniteModel & model, const murmex_run_params * params,
                                int32_t keyword_budget, std::vector<int32_t> & prefix,
                                std::vector<int32_t> & suffix, int32_t * keyword_tokens);

std::string parse_word_timestamps(const std::string & text, int64_t duration_ms,
                                  std::vector<WordResult> & words, std::vector<SegmentResult> & segments);
bool parse_speaker_turns(const std::string & text, std::vector<SegmentResult> & segments,
                         std::vector<SpeakerSegmentResult> & speakers, std::string & full_text);

void finalize_result(const GraniteModel & model, const murmex_run_params * params,
                     const std::string & decoded, int64_t duration_ms, murmex_session & session);
void finalize_utterance(const GraniteModel & model, const murmex_run_params * params,
                        const std::string & decoded, int64_t duration_ms, UtteranceResult & result);

} // namespace murmex::granite
