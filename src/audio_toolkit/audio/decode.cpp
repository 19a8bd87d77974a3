/*
 * Turns an audio or video file into 16 kHz mono floats through FFmpeg, with soxr converting other
 * sample rates. FFmpeg reads through two callbacks over a C file handle, so the file is opened
 * here and the library sees only a neutral name. Packets of the chosen track go to the decoder,
 * and each frame it yields is mixed down into a DecodingRun, the state shared by the resampling
 * helpers. At 16 kHz the samples go straight to the output; at another rate they wait in a queue
 * for the resampler, which must be flushed once after the last frame.
 */
#include "audio_toolkit/audio/decode.h"

#include "audio_toolkit/audio/ffmpeg_handles.h"
#include "audio_toolkit/log.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sys/stat.h>

namespace sonvera::audio_toolkit {
namespace {

constexpr std::string_view decode_target = "tarvo_app_lib::audio_toolkit::audio::decode";
constexpr int read_buffer_bytes = 64 * 1024;
constexpr unsigned target_rate = 16000;
constexpr std::size_t resampler_chunk_frames = 1024;

// Plain audio and video containers only: no playlists, concatenation, image sequences or devices, which
// would open further files or streams on the file's say-so.
constexpr const char * allowed_demuxers =
    "wav,w64,flac,mp3,ogg,mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,aac,aiff,caf,avi,asf,au,amr,ape,wv,tta,"
    "mpc,mpc8,ac3,eac3,dts,truehd,mlp,mpegts,mpeg,flv,voc,dsf,tak,shn,rm,xwma";

// Closes the handle on each early return. unique_ptr doesn't call its deleter on null, so a failed
// fopen needs no check here.
struct FileCloser {
    void operator()(std::FILE * file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The return value of av_strerror can be ignored: for a code it doesn't know, it still writes a
// generic text with the number.
std::string av_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// FFmpeg's read callback. Bytes that did arrive are returned first, even if fewer than asked for;
// an error or the end is reported by a later call that gets nothing. The end must be AVERROR_EOF,
// since FFmpeg doesn't accept 0 as an end marker.
int read_file(void * opaque, uint8_t * buffer, int size) {
    auto * file = static_cast<std::FILE *>(opaque);
    const std::size_t got = std::fread(buffer, 1, std::size_t(size), file);
    if (got > 0)
        return int(got);
    if (std::ferror(file))
        return AVERROR(EIO);
    return AVERROR_EOF;
}

// FFmpeg's seek callback, which returns the new position or a negative error code.
int64_t seek_file(void * opaque, int64_t offset, int whence) {
    auto * file = static_cast<std::FILE *>(opaque);
    // AVSEEK_SIZE is a question about the file's length, not a move, so it is answered from fstat
    // and the read position stays where it was.
    if (whence & AVSEEK_SIZE) {
        struct stat info {};
        if (fstat(fileno(file), &info) != 0)
            return AVERROR(errno);
        return info.st_size;
    }
    // AVSEEK_FORCE is a flag that FFmpeg may add to whence; fseeko knows only the plain SEEK_
    // values, so it is masked out.
    if (fseeko(file, off_t(offset), whence & ~AVSEEK_FORCE) != 0)
        return AVERROR(errno);
    return ftello(file);
}

// Demuxers never get to open a second file or stream.
int refuse_nested_open(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **) {
    return AVERROR(EPERM);
}

// The text after the last dot of the file name, as a probe hint; none for ".x"-only names and "..".
std::string probe_hint_name(const std::filesystem::path & path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    // "talk.final.mp3" gives "input.mp3", while "talk" and ".mp3" give "input". The name ".."
    // needs its own test because its last dot is at index 1, not 0.
    if (dot == std::string::npos || dot == 0 || name == "..")
        return "input";
    return "input." + name.substr(dot + 1);
}

// The decoder library's usual scaling of each sample format to [-1, 1].
float sample_at(const AVFrame & frame, AVSampleFormat format, int channel, int index, int channels) {
    const bool planar = av_sample_fmt_is_planar(format);
    // Planar formats keep one array per channel, packed ones interleave all channels in the first.
    // In packed stereo, index 5 of channel 1 is element 5 * 2 + 1 = 11. extended_data is used
    // rather than data because it also covers planar audio with more channels than data has slots.
    const uint8_t * data = planar ? frame.extended_data[channel] : frame.extended_data[0];
    const int at = planar ? index : index * channels + channel;
    switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
        // Unsigned 8-bit audio has its silence at 128, so 0 becomes -1 and 128 becomes 0.
        return (float(data[at]) - 128.0f) / 128.0f;
    case AV_SAMPLE_FMT_S16:
        return float(reinterpret_cast<const int16_t *>(data)[at]) / 32768.0f;
    case AV_SAMPLE_FMT_S32:
        return float(double(reinterpret_cast<const int32_t *>(data)[at]) / 2147483648.0);
    case AV_SAMPLE_FMT_S64:
        return float(double(reinterpret_cast<const int64_t *>(data)[at]) / 9223372036854775808.0);
    case AV_SAMPLE_FMT_FLT:
        return reinterpret_cast<const float *>(data)[at];
    case AV_SAMPLE_FMT_DBL:
        return float(reinterpret_cast<const double *>(data)[at]);
    // Not reached from take_frame, which refuses such formats through is_supported_format first.
    // The two switches must list the same formats, or a newly accepted one would decode as
    // silence.
    default:
        return 0.0f;
    }
}

bool is_supported_format(AVSampleFormat format) {
    switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S64:
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_DBL:
        return true;
    default:
        return false;
    }
}

// What one decode carries from frame to frame. source_rate is 0 until the first frame sets it, and
// a null resampler afterwards means the file is already at 16 kHz. mono_input holds downmixed
// samples at the source rate that the resampler hasn't taken yet; input_frames counts samples per
// channel at that same rate; output is 16 kHz mono.
struct DecodingRun {
    unsigned source_rate = 0;
    std::vector<float> mono_input;
    std::size_t input_frames = 0;
    SoxrPtr resampler;
    std::vector<float> output;
};

// Feeds one block to soxr and appends what comes out. With input, it loops until soxr has taken
// every frame, as one call may take only a part. With a null input, which tells soxr that the
// input has ended, it loops until a call produces nothing.
std::expected<void, MediaError> run_resampler(DecodingRun & run, const float * input, std::size_t frames) {
    // Sized for the expected yield plus some slack: 1024 frames at 48000 Hz make 341 + 256 = 597
    // slots. The drain call passes 0 frames and gets 256 slots a round. A buffer that turns out
    // too small only costs another round.
    std::vector<float> produced(frames * target_rate / run.source_rate + 256);
    for (;;) {
        std::size_t used = 0;
        std::size_t made = 0;
        const soxr_error_t error =
            soxr_process(run.resampler.get(), input, frames, &used, produced.data(), produced.size(), &made);
        if (error)
            return std::unexpected(MediaError{"Failed to resample", error});
        run.output.insert(run.output.end(), produced.begin(), produced.begin() + std::ptrdiff_t(made));
        if (input) {
            input += used;
            frames -= used;
            if (frames == 0)
                return {};
        } else if (made == 0) {
            return {}; // the tail is out
        }
    }
}

// Sends the queue to the resampler in whole chunks. With 2500 samples waiting, two chunks of 1024
// go out and 452 stay for the next frame, unless `last` is set, which sends the remainder as well.
std::expected<void, MediaError> resample_to_16k(DecodingRun & run, bool last) {
    std::size_t offset = 0;
    while (run.mono_input.size() - offset >= resampler_chunk_frames) {
        if (auto done = run_resampler(run, run.mono_input.data() + offset, resampler_chunk_frames); !done)
            return done;
        offset += resampler_chunk_frames;
    }
    if (last && run.mono_input.size() > offset) {
        if (auto done = run_resampler(run, run.mono_input.data() + offset, run.mono_input.size() - offset);
            !done)
            return done;
        offset = run.mono_input.size();
    }
    // Erased once after the loops rather than per chunk, so the remainder is shifted to the front
    // only once.
    run.mono_input.erase(run.mono_input.begin(), run.mono_input.begin() + std::ptrdiff_t(offset));
    return {};
}

// Hands over what is left, drains the resampler's delayed tail, and cuts to the exact length.
std::expected<std::vector<float>, MediaError> flush_file_resampler(DecodingRun & run) {
    if (auto done = resample_to_16k(run, true); !done)
        return std::unexpected(done.error());
    if (auto done = run_resampler(run, nullptr, 0); !done)
        return std::unexpected(done.error());
    // The target length follows from the input length: 1000 frames at 44100 Hz are 362.8 output
    // samples, rounded up to 363. The resize drops any surplus the resampler gave and fills a
    // shortfall with zeros.
    const auto expected =
        std::size_t(std::ceil(double(run.input_frames) / double(run.source_rate) * double(target_rate)));
    run.output.resize(expected, 0.0f);
    return std::move(run.output);
}

// Mixes one decoded frame to mono by averaging its channels. The first frame fixes the sample rate
// and, unless that is 16 kHz, creates the resampler; a later frame with another rate ends the
// decode with an error, since the resampler and the length calculation are tied to one rate.
std::expected<void, MediaError> take_frame(DecodingRun & run, const AVFrame & frame) {
    const auto rate = unsigned(frame.sample_rate);
    if (rate == 0)
        return std::unexpected(MediaError{"Failed to decode the file", "no sample rate"});
    if (run.source_rate == 0) {
        run.source_rate = rate;
        if (rate != target_rate) {
            soxr_error_t error = nullptr;
            const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
            const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
            run.resampler.reset(
                soxr_create(double(rate), double(target_rate), 1, &error, &io, &quality, nullptr));
            if (error || !run.resampler)
                return std::unexpected(MediaError{fmt::format("Failed to set up resampling from {} Hz", rate),
                                                  error ? error : "unknown error"});
        }
    } else if (rate != run.source_rate) {
        return std::unexpected(MediaError{"The file's sample rate changes partway through", {}});
    }
    const auto format = AVSampleFormat(frame.format);
    if (!is_supported_format(format))
        return std::unexpected(MediaError{"Failed to decode the file", "unsupported sample format"});
    const int channels = std::max(frame.ch_layout.nb_channels, 1);
    // Without a resampler the samples are already in their final form and skip the queue.
    std::vector<float> & target = run.resampler ? run.mono_input : run.output;
    for (int i = 0; i < frame.nb_samples; ++i) {
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c)
            sum += sample_at(frame, format, c, i, channels);
        target.push_back(sum / float(channels));
    }
    run.input_frames += std::size_t(frame.nb_samples);
    if (run.resampler)
        return resample_to_16k(run, false);
    return {};
}

} // namespace

std::string too_long_text(const DecodeLimits & limits) {
    return fmt::format("The file is longer than the {:.0f} minutes that can be transcribed",
                       limits.max_seconds / 60.0);
}

std::expected<std::vector<float>, MediaError> decode_media_to_mono(const std::filesystem::path & path,
                                                                   const DecodeLimits & limits) {
    const std::string shown = path.string();
    // Opening a pipe or a device would wait for a writer, or read without end.
    std::error_code status_error;
    // status follows symbolic links, so a link to a regular file is accepted. A path that doesn't
    // exist passes this test on purpose of the condition below and gets its error text from fopen.
    const auto status = std::filesystem::status(path, status_error);
    if (!status_error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        return std::unexpected(MediaError{fmt::format("Failed to open {}", shown), "not a regular file"});
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return std::unexpected(MediaError{fmt::format("Failed to open {}", shown), std::strerror(errno)});

    // The buffer must come from av_malloc because FFmpeg may free and replace it. It belongs to
    // this function until avio_alloc_context succeeds, hence the av_free on failure; afterwards
    // AvioContextFree releases it.
    auto * buffer = static_cast<unsigned char *>(av_malloc(read_buffer_bytes));
    if (!buffer)
        return std::unexpected(MediaError{"Not a supported audio or video file", "out of memory"});
    // The zero means read-only, so there is no write callback. The context keeps the raw file
    // pointer: `file` is declared before `io`, and `io` before `format`, so that they are
    // destroyed in the reverse order and no callback meets a closed file.
    AvioContextPtr io(
        avio_alloc_context(buffer, read_buffer_bytes, 0, file.get(), read_file, nullptr, seek_file));
    if (!io) {
        av_free(buffer);
        return std::unexpected(MediaError{"Not a supported audio or video file", "out of memory"});
    }

    AVFormatContext * raw_format = avformat_alloc_context();
    if (!raw_format)
        return std::unexpected(MediaError{"Not a supported audio or video file", "out of memory"});
    raw_format->pb = io.get();
    // Marks pb as the caller's, so closing the format context leaves it for `io` to free.
    raw_format->flags |= AVFMT_FLAG_CUSTOM_IO;
    raw_format->io_open = refuse_nested_open;
    AVDictionary * options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", allowed_demuxers, 0);
    const std::string hint = probe_hint_name(path);
    const int opened = avformat_open_input(&raw_format, hint.c_str(), nullptr, &options);
    // avformat_open_input leaves the options it didn't use in the dictionary, so it is freed on
    // success and failure alike.
    av_dict_free(&options);
    if (opened < 0)
        return std::unexpected(MediaError{"Not a supported audio or video file", av_error_text(opened)});
    // Ownership is taken only now because avformat_open_input frees the context itself when it
    // fails; a handle made earlier would free it twice.
    FormatContextPtr format(raw_format);
    if (const int found = avformat_find_stream_info(format.get(), nullptr); found < 0)
        return std::unexpected(MediaError{"Not a supported audio or video file", av_error_text(found)});

    // Takes the first audio stream whose codec was identified; video and subtitle streams are
    // passed over.
    int track = -1;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVCodecParameters * codec = format->streams[i]->codecpar;
        if (codec->codec_type == AVMEDIA_TYPE_AUDIO && codec->codec_id != AV_CODEC_ID_NONE) {
            track = int(i);
            break;
        }
    }
    if (track < 0)
        return std::unexpected(MediaError{"The file has no audio track", {}});

    const AVCodecParameters * parameters = format->streams[track]->codecpar;
    const AVCodec * codec = avcodec_find_decoder(parameters->codec_id);
    if (!codec)
        return std::unexpected(
            MediaError{"The file's audio format is not supported", avcodec_get_name(parameters->codec_id)});
    CodecContextPtr decoder(avcodec_alloc_context3(codec));
    if (!decoder)
        return std::unexpected(MediaError{"The file's audio format is not supported", "out of memory"});
    if (const int copied = avcodec_parameters_to_context(decoder.get(), parameters); copied < 0)
        return std::unexpected(MediaError{"The file's audio format is not supported", av_error_text(copied)});
    if (const int ready = avcodec_open2(decoder.get(), codec, nullptr); ready < 0)
        return std::unexpected(MediaError{"The file's audio format is not supported", av_error_text(ready)});

    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!packet || !frame)
        return std::unexpected(MediaError{"Failed to decode the file", "out of memory"});

    DecodingRun run;
    // Room for the whole file at once, as long as the container says (within the limit): growing the
    // buffer by doubling would hold the old and the new one together, twice a long file's samples.
    if (format->duration > 0) {
        // duration counts in units of 1 / AV_TIME_BASE seconds. A file of 60 seconds reserves
        // 960000 samples plus one spare second, 976000 in all. The cap keeps a false duration from
        // reserving more than the limit allows, and a file longer than it claims just makes the
        // vector grow.
        const double seconds = std::min(double(format->duration) / AV_TIME_BASE, limits.max_seconds);
        run.output.reserve(std::size_t(seconds * target_rate) + target_rate);
    }
    bool decoded_any = false;
    // Collects every frame the decoder has ready, since one packet may yield none or several.
    // EAGAIN means it wants another packet and EOF that it is drained; both are a normal end here.
    auto receive_frames = [&]() -> std::expected<void, MediaError> {
        for (;;) {
            const int received = avcodec_receive_frame(decoder.get(), frame.get());
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
                return {};
            if (received == AVERROR_INVALIDDATA) {
                log_warn(decode_target, "Skipping an undecodable packet: {}", av_error_text(received));
                continue;
            }
            if (received < 0)
                return std::unexpected(MediaError{"Failed to decode the file", av_error_text(received)});
            decoded_any = true;
            auto taken = take_frame(run, *frame);
            // Released before the result is checked, so the frame's buffers are given back on the
            // error path too.
            av_frame_unref(frame.get());
            if (!taken)
                return taken;
            // Checked after each frame against the decoded length, not the container's claim. At
            // 48000 Hz the default limit is 518400000 frames; exactly that many still pass.
            if (double(run.input_frames) > limits.max_seconds * double(run.source_rate))
                return std::unexpected(MediaError{too_long_text(limits), {}});
        }
    };

    for (;;) {
        const int read = av_read_frame(format.get(), packet.get());
        if (read == AVERROR_EOF)
            break;
        if (read < 0)
            return std::unexpected(MediaError{"Failed to read the file", av_error_text(read)});
        if (packet->stream_index != track) {
            av_packet_unref(packet.get());
            continue;
        }
        const int sent = avcodec_send_packet(decoder.get(), packet.get());
        // The decoder keeps its own reference to the data it needs, so the packet can be released
        // at once, whatever the send returned.
        av_packet_unref(packet.get());
        if (sent == AVERROR_INVALIDDATA) {
            log_warn(decode_target, "Skipping an undecodable packet: {}", av_error_text(sent));
            continue;
        }
        if (sent < 0 && sent != AVERROR(EAGAIN))
            return std::unexpected(MediaError{"Failed to decode the file", av_error_text(sent)});
        if (auto done = receive_frames(); !done)
            return std::unexpected(done.error());
    }
    // Drain frames the decoder still holds.
    if (avcodec_send_packet(decoder.get(), nullptr) >= 0)
        if (auto done = receive_frames(); !done)
            return std::unexpected(done.error());

    // Must come before the log line below: without a decoded frame source_rate is still 0 and
    // would be divided by.
    if (!decoded_any)
        return std::unexpected(MediaError{"The file has no audio", {}});
    log_debug(decode_target, "Decoded {:.1f}s of audio at {} Hz from {}",
              double(run.input_frames) / double(run.source_rate), run.source_rate, shown);
    // At 16 kHz the output is already complete; otherwise the resampler still holds samples that
    // only the flush brings out.
    if (!run.resampler)
        return std::move(run.output);
    return flush_file_resampler(run);
}

} // namespace sonvera::audio_toolkit
