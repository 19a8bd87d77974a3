#pragma once
// The converter that downloads use: the checkpoint converted in a child process of the executable.

#include "convert_child/conversion_process.h"
#include "managers/model/model_manager.h"

namespace sonvera::models {

CheckpointConverter converter_in_child(convert_child::ConversionLaunch launch);

} // namespace sonvera::models
