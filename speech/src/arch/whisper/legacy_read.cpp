/*
 * Reads a legacy Whisper .bin file in two passes. read_whisper_bin walks it front to back, through
 * magic, header fields, mel filterbank and vocabulary to the tensor records, and fills a BinFile
 * with each tensor's shape, type and payload offset while skipping the payload itself.
 * stream_bin_tensors later reopens a file and copies payloads from given offsets into ggml
 * tensors. The first pass has no index to lean on, so each section is found only because the one
 * before it consumed exactly its own bytes. Sizes taken from the file are checked before they
 * drive an allocation or a seek.
 */
#include "arch/whisper/legacy_bin.h"

#include "core/finite_values.h"
#include "core/log.h"

#include <ggml-backend.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>

namespace murmex::whisper {
namespace {

const char * const legacy_read_tag = "whisper-bin";

struct FileCloser {
    // unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
    void operator()(std::FILE * f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The comma expression logs first and then yields the status, so "return REFUSE(...)" does both in
// one statement.
#define REFUSE(...) (log(MURMEX_LOG_ERROR, __VA_ARGS__), MURMEX_STATUS_GGUF_LOAD_ERROR)

// Takes the bytes as they lie in the file, without swapping, so T must be a plain value type and
// the file must use the host's byte order. A partial read counts as failure.
template <typename T> bool read_value(std::FILE * f, T & out) {
    return std::fread(&out, sizeof out, 1, f) == 1;
}

// Works on the raw number because a value from the file need not be an enumerator at all. Types
// that ggml knows but that are not listed, such as GGML_TYPE_I32, are refused too.
bool allowed_type(uint32_t t) {
    switch (t) {
    case GGML_TYPE_F32:
    case GGML_TYPE_F16:
    case GGML_TYPE_Q4_0:
    case GGML_TYPE_Q4_1:
    case GGML_TYPE_Q5_0:
    case GGML_TYPE_Q5_1:
    case GGML_TYPE_Q8_0:
    case GGML_TYPE_Q2_K:
    case GGML_TYPE_Q3_K:
    case GGML_TYPE_Q4_K:
    case GGML_TYPE_Q5_K:
    case GGML_TYPE_Q6_K:
    case GGML_TYPE_Q8_K:
    case GGML_TYPE_BF16:
        return true;
    default:
        return false;
    }
}

// The element count in 64 bits; false on overflow.
bool element_count(const int64_t ne[4], uint64_t & out) {
    uint64_t n = 1;
    for (int i = 0; i < 4; ++i) {
        // Sizes below 2 count as 1, which makes unused dimensions neutral and keeps the division
        // below from dividing by zero.
        const uint64_t d = ne[i] < 2 ? 1 : static_cast<uint64_t>(ne[i]);
        // Tests by division before multiplying, since the product itself would wrap unnoticed.
        // With n = 2^62 and d = 8 the limit is 2^61 - 1, so the count is refused.
        if (n > std::numeric_limits<uint64_t>::max() / d) {
            return false;
        }
        n *= d;
    }
    out = n;
    return true;
}

// Expects the stream to stand at the first tensor header. The records carry no total, so the list
// ends where the file ends; each one is three int32 values, the dimensions, the name and then the
// payload.
murmex_status read_tensors(std::FILE * f, uint64_t file_size, BinFile & out) {
    for (;;) {
        int32_t head[3];
        // Counted in bytes: a partial word at the end is a truncated header, not the end of the list.
        const size_t got = std::fread(head, 1, sizeof head, f);
        // Zero bytes alone are not enough: a read error also gives zero, but without the
        // end-of-file flag, and falls through to the refusal below.
        if (got == 0 && std::feof(f)) {
            break;
        }
        if (got != sizeof head) {
            return REFUSE("%s: truncated tensor header (after %zu tensors)", legacy_read_tag, out.tensors.size());
        }
        const int32_t n_dims = head[0], name_len = head[1], ttype = head[2];
        if (n_dims < 1 || n_dims > 4) {
            return REFUSE("%s: tensor n_dims=%d out of range", legacy_read_tag, n_dims);
        }
        if (name_len < 1 || name_len > 256) {
            return REFUSE("%s: tensor name_len=%d out of range", legacy_read_tag, name_len);
        }
        if (ttype < 0 || !allowed_type(static_cast<uint32_t>(ttype))) {
            return REFUSE("%s: unknown ttype %d", legacy_read_tag, ttype);
        }
        BinTensor t;
        t.n_dims = static_cast<uint32_t>(n_dims);
        t.ttype = static_cast<uint32_t>(ttype);
        // The file stores only n_dims sizes, so the entries of ne after them are not written here.
        for (int i = 0; i < n_dims; ++i) {
            int32_t d = 0;
            if (!read_value(f, d)) {
                return REFUSE("%s: truncated tensor dims", legacy_read_tag);
            }
            if (d < 1) {
                return REFUSE("%s: tensor dim ne[%d]=%d non-positive", legacy_read_tag, i, d);
            }
            t.ne[i] = d;
        }
        t.name.resize(static_cast<size_t>(name_len));
        if (std::fread(t.name.data(), 1, t.name.size(), f) != t.name.size()) {
            return REFUSE("%s: truncated tensor name", legacy_read_tag);
        }
        uint64_t elements = 0;
        // bin_tensor_nbytes repeats this count but answers 0 for every kind of failure. Checking
        // here first gives an overflow its own message.
        if (!element_count(t.ne, elements)) {
            return REFUSE("%s: tensor \"%s\" dims overflow (ne=[%lld,%lld,%lld,%lld])", legacy_read_tag, t.name.c_str(),
                          static_cast<long long>(t.ne[0]), static_cast<long long>(t.ne[1]),
                          static_cast<long long>(t.ne[2]), static_cast<long long>(t.ne[3]));
        }
        t.nbytes = bin_tensor_nbytes(t.ttype, t.ne);
        // Every dimension is at least 1 by now, so 0 means a size that cannot be expressed. A Q4_0
        // tensor of 33 elements, for example, leaves a remainder of 1 against blocks of 32.
        if (t.nbytes == 0) {
            return REFUSE(
                "%s: tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a multiple of "
                "block size)",
                legacy_read_tag, t.name.c_str(), ggml_type_name(static_cast<ggml_type>(t.ttype)),
                static_cast<long long>(t.ne[0]), static_cast<long long>(t.ne[1]),
                static_cast<long long>(t.ne[2]), static_cast<long long>(t.ne[3]));
        }
        // The name has just been read, so this position is the first payload byte.
        const off_t here = ftello(f);
        // A failed ftello is stored as 0 only so that the message has a number; the test below
        // still refuses it. That test subtracts instead of adding so that nothing can wrap: with a
        // file of 1000 bytes and a payload of 300, the offset may be at most 700.
        t.offset = here < 0 ? 0 : static_cast<uint64_t>(here);
        // A seek past the end succeeds, so the end is compared with the file's size.
        if (here < 0 || t.nbytes > file_size || t.offset > file_size - t.nbytes ||
            fseeko(f, static_cast<off_t>(t.nbytes), SEEK_CUR) != 0) {
            return REFUSE(
                "%s: tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) — file is "
                "truncated",
                legacy_read_tag, t.name.c_str(), static_cast<unsigned long long>(t.offset),
                static_cast<unsigned long long>(t.nbytes));
        }
        out.tensors.push_back(std::move(t));
    }
    // Reached with an empty list when the file ends right after the vocabulary.
    if (out.tensors.empty()) {
        return REFUSE("%s: file declares no tensors", legacy_read_tag);
    }
    return MURMEX_STATUS_OK;
}

} // namespace

bool is_known_whisper_geometry(const BinHeader & h) {
    // The head count is tested first because a modulo by zero is undefined. A state of 384 with 6
    // heads passes; with 7 heads it does not.
    const auto divides = [](int32_t head, int32_t state) { return head > 0 && state % head == 0; };
    return (h.n_vocab == 51864 || h.n_vocab == 51865 || h.n_vocab == 51866) && h.n_audio_ctx >= 1 &&
           h.n_audio_ctx <= 4096 && h.n_audio_state > 0 && h.n_audio_state <= 4096 &&
           divides(h.n_audio_head, h.n_audio_state) && h.n_audio_layer >= 1 && h.n_audio_layer <= 64 &&
           h.n_text_ctx >= 1 && h.n_text_ctx <= 4096 && h.n_text_state > 0 && h.n_text_state <= 4096 &&
           divides(h.n_text_head, h.n_text_state) && h.n_text_layer >= 1 && h.n_text_layer <= 64 &&
           (h.n_mels == 80 || h.n_mels == 128) && h.ftype >= 0 && h.ftype % 1000 < 31;
}

// Returns 0 for an unknown type, an overflow or a count that does not fill whole blocks, so
// callers must treat 0 as failure. For Q4_0, with 18 bytes per block of 32, ne=[64,10] gives 640
// elements, 20 blocks and 360 bytes.
uint64_t bin_tensor_nbytes(uint32_t type, const int64_t ne[4]) {
    // Must come before the ggml calls, which look the type up in a table of GGML_TYPE_COUNT
    // entries.
    if (type >= GGML_TYPE_COUNT) {
        return 0;
    }
    const auto t = static_cast<ggml_type>(type);
    const int64_t block = ggml_blck_size(t);
    const size_t size = ggml_type_size(t);
    uint64_t elements = 0;
    if (block <= 0 || size == 0 || !element_count(ne, elements) ||
        elements % static_cast<uint64_t>(block) != 0) {
        return 0;
    }
    const uint64_t blocks = elements / static_cast<uint64_t>(block);
    if (blocks > std::numeric_limits<uint64_t>::max() / size) {
        return 0;
    }
    return blocks * size;
}

// Resets out before anything else, so results of an earlier call never survive. After a failure
// out may be partly filled and only the status counts.
murmex_status read_whisper_bin(const char * path, BinFile & out) {
    out = BinFile{};
    if (path == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        return MURMEX_STATUS_FILE_NOT_FOUND;
    }
    // On error file_size returns the largest possible value, which would defeat the payload bounds
    // test. The ec check after fopen stops that.
    const uint64_t file_size = std::filesystem::file_size(path, ec);
    File file(std::fopen(path, "rb"));
    if (!file || ec) {
        return REFUSE("%s: failed to open %s", legacy_read_tag, path);
    }
    std::FILE * f = file.get();
    out.path = path;
    uint32_t magic = 0;
    if (!read_value(f, magic)) {
        return REFUSE("%s: short read on magic", legacy_read_tag);
    }
    if (magic != bin_magic) {
        return REFUSE("%s: bad magic 0x%08x (expected 0x%08x for legacy Whisper .bin)", legacy_read_tag, magic,
                      bin_magic);
    }
    BinHeader & h = out.header;
    int32_t fields[11];
    if (std::fread(fields, sizeof(int32_t), 11, f) != 11) {
        return REFUSE("%s: short read on hparams", legacy_read_tag);
    }
    // Filled by position, so the fields must stay in the order in which the file stores them.
    h = BinHeader{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5],
                  fields[6], fields[7], fields[8], fields[9], fields[10]};
    // Must run before the sections below, whose size checks rely on n_mels and n_vocab being
    // plausible.
    if (!is_known_whisper_geometry(h)) {
        log(MURMEX_LOG_ERROR,
            "%s: hparams do not match a known Whisper geometry (n_audio_layer=%d n_text_layer=%d n_mels=%d "
            "n_vocab=%d) — refusing to load as Whisper",
            legacy_read_tag, h.n_audio_layer, h.n_text_layer, h.n_mels, h.n_vocab);
        return MURMEX_STATUS_UNSUPPORTED_ARCH;
    }
    out.is_multilingual = h.n_vocab > 51864;
    // Worked through for the accepted sizes: 51864 gives 99, 51865 gives 100 - 1 = 99, and 51866
    // gives 101 - 1 = 100.
    out.num_languages = h.n_vocab - 51765 - (out.is_multilingual ? 1 : 0);

    int32_t dims[2];
    if (std::fread(dims, sizeof(int32_t), 2, f) != 2) {
        return REFUSE("%s: short read on mel filter dims", legacy_read_tag);
    }
    out.filter_n_mel = dims[0];
    out.filter_n_fft = dims[1];
    if (out.filter_n_mel != h.n_mels) {
        return REFUSE("%s: mel filter n_mel=%d disagrees with hparams n_mels=%d", legacy_read_tag, out.filter_n_mel,
                      h.n_mels);
    }
    if (out.filter_n_mel < 1 || out.filter_n_fft < 1) {
        return REFUSE("%s: invalid mel filter dims n_mel=%d n_fft=%d", legacy_read_tag, out.filter_n_mel,
                      out.filter_n_fft);
    }
    if (out.filter_n_fft != 201) {
        return REFUSE(
            "%s: mel filter n_fft=%d is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing "
            "to load",
            legacy_read_tag, out.filter_n_fft);
    }
    // Both factors are pinned by now, so this is at most 128 * 201 = 25728 floats.
    out.filterbank.resize(static_cast<size_t>(out.filter_n_mel) * 201);
    if (std::fread(out.filterbank.data(), sizeof(float), out.filterbank.size(), f) != out.filterbank.size()) {
        return REFUSE("%s: short read on mel filterbank (%zu floats)", legacy_read_tag, out.filterbank.size());
    }
    int32_t count = 0;
    if (!read_value(f, count)) {
        return REFUSE("%s: short read on vocab count", legacy_read_tag);
    }
    // The count may differ from n_vocab, but only up to 64 above it: 51864 allows 1 to 51928. The
    // bound also limits the resize below.
    if (count < 1 || count > h.n_vocab + 64) {
        return REFUSE("%s: implausible vocab count %d (hparams n_vocab=%d)", legacy_read_tag, count, h.n_vocab);
    }
    out.vocab.resize(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        uint32_t length = 0;
        if (!read_value(f, length)) {
            return REFUSE("%s: short read on vocab token %d length", legacy_read_tag, i);
        }
        if (length > 1024) {
            return REFUSE("%s: vocab token %d claims absurd length %u", legacy_read_tag, i, length);
        }
        std::string & piece = out.vocab[static_cast<size_t>(i)];
        piece.resize(length);
        // An empty piece is valid and keeps its slot, so later pieces do not shift to other
        // indices.
        if (length > 0 && std::fread(piece.data(), 1, length, f) != length) {
            return REFUSE("%s: short read on vocab token %d body", legacy_read_tag, i);
        }
    }
    return read_tensors(f, file_size, out);
}

// Each dst must already have its backend memory. The first failure ends the call, and tensors
// written before it keep their new data.
murmex_status stream_bin_tensors(const char * path, const std::vector<StreamSlot> & slots,
                                 const char * prefix) {
    File file(std::fopen(path, "rb"));
    if (!file) {
        return REFUSE("%s: failed to reopen %s for tensor data", prefix, path);
    }
    // Shared by all slots and grown to the largest one, so only the first nbytes of it belong to
    // the current tensor.
    std::vector<uint8_t> buffer;
    for (const StreamSlot & slot : slots) {
        if (slot.dst == nullptr) {
            return REFUSE("%s: stream slot has null dst tensor", prefix);
        }
        const char * name = ggml_get_name(slot.dst);
        if (ggml_nbytes(slot.dst) != slot.nbytes) {
            return REFUSE("%s: tensor \"%s\" byte-size mismatch (.bin says %llu, ggml expects %zu)", prefix,
                          name, static_cast<unsigned long long>(slot.nbytes), ggml_nbytes(slot.dst));
        }
        // Offsets are absolute, so the slots may come in any order.
        if (fseeko(file.get(), static_cast<off_t>(slot.offset), SEEK_SET) != 0) {
            return REFUSE("%s: seek failed for tensor \"%s\"", prefix, name);
        }
        if (buffer.size() < slot.nbytes) {
            buffer.resize(slot.nbytes);
        }
        if (std::fread(buffer.data(), 1, slot.nbytes, file.get()) != slot.nbytes) {
            return REFUSE("%s: short read for tensor \"%s\"", prefix, name);
        }
        // Runs before the upload, so damaged values do not reach the tensor.
        if (!values_are_finite(slot.dst->type, buffer.data(), slot.nbytes)) {
            return REFUSE("%s: tensor \"%s\" holds NaN or infinite values; the model file is damaged", prefix,
                          name);
        }
        // The copy is complete when this returns, which is why the next slot may reuse the buffer.
        ggml_backend_tensor_set(slot.dst, buffer.data(), 0, slot.nbytes);
    }
    return MURMEX_STATUS_OK;
}

#undef REFUSE

} // namespace murmex::whisper
