#pragma once
// A restricted unpickler for PyTorch checkpoints: the protocol 2-5 opcodes state dicts use, the globals
// collections.OrderedDict, torch._utils._rebuild_tensor_v2 / _rebuild_parameter and torch's storage
// classes (through persistent ids). omegaconf's DictConfig and ListConfig (a training config saved beside the
// weights) are read as the plain dicts and lists they hold, their value nodes as the values, from their
// pickled state. Every other global is refused; nothing from the file is ever run.

#include "model_convert/pickle_value.h"

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace sonvera::model_convert {

std::expected<PickleRef, std::string> read_pickle(std::span<const std::byte> bytes);

} // namespace sonvera::model_convert
