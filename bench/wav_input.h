#pragma once
// The benchmarks' audio input: the tests' reader of a WAV file's 16-bit data chunk, as floats in [-1, 1).

#include "support/wav_file.h"

using test_support::read_wav;
