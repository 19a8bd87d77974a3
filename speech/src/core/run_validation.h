#pragma once

// The checks a run request passes before a family sees it; shared by the one-shot run and streams.

#include "murmex.h"

struct murmex_model;

namespace murmex {

murmex_status validate_run_params(const murmex_model & model, const murmex_run_params & params);
murmex_status validate_prompting(const murmex_model & model, const murmex_run_params & params);
// Warns about pnc, itn and diarize requests the model cannot honour; never fails.
void warn_unsupported_controls(const murmex_model & model, const murmex_run_params & params);
// Drops what the model cannot take (with a warning) and empty texts; changes `params`.
murmex_status sanitize_prompting(const murmex_model & model, murmex_run_params & params);

}  // namespace murmex
