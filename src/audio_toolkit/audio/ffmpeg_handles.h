/*
 * Lets unique_ptr free each C object with its library's own function, so that every return path
 * cleans up. FFmpeg's free functions take the address of a pointer and null it; here that is the
 * deleter's own parameter.
 */
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <soxr.h>

#include <memory>

namespace sonvera::audio_toolkit {

// Owning handles for the FFmpeg and soxr objects one decoding run uses.
struct AvioContextFree {
    void operator()(AVIOContext * io) const {
        if (!io)
            return;
        // avio_context_free doesn't free the buffer. It is reached through the context because
        // FFmpeg may have replaced the one first passed in.
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct FormatContextClose {
    void operator()(AVFormatContext * format) const { avformat_close_input(&format); }
};
struct CodecContextFree {
    void operator()(AVCodecContext * codec) const { avcodec_free_context(&codec); }
};
struct PacketFree {
    void operator()(AVPacket * packet) const { av_packet_free(&packet); }
};
struct FrameFree {
    void operator()(AVFrame * frame) const { av_frame_free(&frame); }
};
struct SoxrDelete {
    void operator()(soxr_t resampler) const { soxr_delete(resampler); }
};

using AvioContextPtr = std::unique_ptr<AVIOContext, AvioContextFree>;
using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextClose>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using SoxrPtr = std::unique_ptr<soxr, SoxrDelete>;

} // namespace sonvera::audio_toolkit
