#pragma once

// The capture library: open a microphone, record into a sink, list and watch input devices.

#include "recorder/backend.h"
#include "recorder/config.h"
#include "recorder/engine.h"
#include "recorder/errors.h"
#include "recorder/sink.h"
