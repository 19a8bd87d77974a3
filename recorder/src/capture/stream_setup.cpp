/*
 * Opens the input device, checks the configuration against its native format, and then builds the
 * ring and the stream that fills it. The checks return before a stream is built, so a refused
 * configuration has no callback to stop. The stream's callbacks take the ring's producer, while
 * the consumer and the resample stage go back to the caller inside CaptureCore for the delivery
 * thread.
 */
#include "capture/stream_setup.h"

#include "capture/log.h"
#include "capture/transport/pump.h"

namespace recorder {

std::expected<CaptureCore, RecorderError> start_capture_engine(InputBackend & backend,
                                                               const RecorderConfig & config,
                                                               const std::shared_ptr<CaptureShared> & shared,
                                                               EventChannel::Sender events,
                                                               Duration stop_flush_bound) {
    auto opened = backend.open_device(config.device_id);
    if (!opened)
        return std::unexpected(RecorderError::from_backend(opened.error(), std::nullopt));
    std::unique_ptr<ResolvedInput> input = std::move(*opened);
    const InputDevice device = input->device();
    // Stored ahead of the checks, so the shared state already names the device when one of them
    // fails.
    shared->device.set(device);

    if (backend.supports_permission_query() &&
        backend.microphone_permission() == MicrophonePermission::Denied)
        return std::unexpected(
            RecorderError::make(*shared, RecorderErrorKind::PermissionDenied).with_permission_message());

    const NativeFormat format = input->native_format();
    if (format.channels == 0 || format.sample_rate == 0)
        return std::unexpected(RecorderError::make(
            *shared, RecorderErrorKind::Backend,
            fmt::format("the device reports {} channels at {} Hz", format.channels, format.sample_rate)));

    ChannelSelection selection = config.channels;
    // One ring slot per frame unless all channels are kept: both the average and a single chosen
    // channel leave the pump as mono.
    std::uint16_t ring_channels = 1;
    if (selection.tag == ChannelSelection::AllChannels) {
        ring_channels = format.channels;
    } else if (selection.tag != ChannelSelection::Average) {
        // Tags other than AllChannels and Average are folded into Channel, the case the pump
        // handles last. The index counts from 0, so a device with 2 channels accepts 0 and 1.
        selection.tag = ChannelSelection::Channel;
        if (selection.index >= format.channels)
            return std::unexpected(
                RecorderError::make(*shared, RecorderErrorKind::InvalidChannel,
                                    fmt::format("channel {} requested; the device has {} (numbered from 0)",
                                                selection.index, format.channels)));
    }

    const std::uint32_t output_rate = config.sample_rate.value_or(format.sample_rate);
    // The default chunk lasts 10 ms, rounded to the nearest frame: 44100 Hz gives 44150 / 100 =
    // 441 and 11025 Hz gives 11075 / 100 = 110. The lower limit of 1 keeps very low rates from
    // giving an empty chunk.
    const std::size_t frames_per_chunk =
        config.frames_per_chunk.value_or(std::max<std::size_t>(1, (std::size_t{output_rate} + 50) / 100));
    // An output rate of 0 with the default chunk size is refused here too, since 1 > 10 × 0.
    if (frames_per_chunk > std::size_t{10} * output_rate)
        return std::unexpected(
            RecorderError::make(*shared, RecorderErrorKind::UnsupportedFormat,
                                fmt::format("frames_per_chunk {} is more than {} s at {} Hz",
                                            frames_per_chunk, 10, output_rate)));

    auto stage = ResampleStage::create(format.sample_rate, output_rate, ring_channels, frames_per_chunk);
    if (!stage)
        return std::unexpected(
            RecorderError::make(*shared, RecorderErrorKind::UnsupportedFormat,
                                fmt::format("cannot resample {} Hz to {} Hz: {}", format.sample_rate,
                                            output_rate, stage.error())));

    // Room for two seconds at the device rate: 48000 Hz with 2 kept channels gives 192000 slots.
    auto [producer, consumer] = make_audio_ring(std::size_t{2} * format.sample_rate * ring_channels);
    auto pump =
        std::make_shared<PumpState>(PumpState{selection, std::move(producer), shared, format.channels});
    auto errors = std::make_shared<StreamErrorState>(StreamErrorState{std::move(events), shared});

    const Instant built_at = shared->clock->now();
    auto stream =
        input->build_input_stream([pump](const InputSamples & s) { transport_pump(*pump, s); },
                                  [errors](BackendError e) { on_stream_error(*errors, std::move(e)); });
    // The callbacks hold their own references, so after these resets the pump and error state live
    // as long as the callbacks do.
    pump.reset();
    errors.reset();
    input.reset();
    if (!stream)
        return std::unexpected(RecorderError::from_backend(stream.error(), device));

    shared->stream_started_at.set(shared->clock->now());
    log_at(engine_target, spdlog::level::debug, "stream built and started in {}",
           debug_duration(shared->clock->now() - built_at));

    CaptureCore core;
    core.stream = std::move(*stream);
    core.device = device;
    core.device_rate = format.sample_rate;
    core.device_channels = format.channels;
    core.output_rate = output_rate;
    core.ring_channels = ring_channels;
    core.frames_per_chunk = frames_per_chunk;
    core.delivery.consumer = std::move(consumer);
    core.delivery.stage.emplace(std::move(*stage));
    core.delivery.ring_channels = ring_channels;
    core.delivery.device_rate = format.sample_rate;
    core.delivery.output_rate = output_rate;
    core.delivery.stop_flush_bound = stop_flush_bound;
    return core;
}

} // namespace recorder
