/*
 * Wraps the child-process conversion as a CheckpointConverter, translating its progress steps and
 * its failures into the form downloads expect.
 */
#include "managers/model/checkpoint_converter.h"

#include <utility>

namespace sonvera::models {

// The launch settings are moved into the returned function, which can therefore outlive this call
// and be used repeatedly.
CheckpointConverter converter_in_child(convert_child::ConversionLaunch launch) {
    return [launch = std::move(launch)](
               const model_convert::ConvertRequest & request,
               const CheckpointConversion & conversion) -> std::expected<void, std::string> {
        auto converted = convert_child::convert_in_child(
            launch, request,
            [&](const model_convert::ConvertProgress & step) {
                if (conversion.progress)
                    conversion.progress(step.tensors_done, step.tensors_total);
            },
            conversion.cancelled);
        if (converted)
            return {};
        // Cancellation is reported as the exact text "cancelled", which sets it apart from a
        // failure's reason.
        if (converted.error().kind == convert_child::ConversionFailure::Kind::cancelled)
            return std::unexpected(std::string("cancelled"));
        return std::unexpected(converted.error().reason);
    };
}

} // namespace sonvera::models
