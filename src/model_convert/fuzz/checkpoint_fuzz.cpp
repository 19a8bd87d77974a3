// Feeds arbitrary bytes to the torch checkpoint, .nemo archive, YAML, SentencePiece, tokenizer.json and
// tekken.json readers. The first byte picks the reader (seed_corpus.py writes seeds of each). Whatever a
// checkpoint reader accepts must read every tensor back whole.
#include "model_convert/nemo_archive.h"
#include "model_convert/pickle_reader.h"
#include "model_convert/spm_model.h"
#include "model_convert/tekken_vocab.h"
#include "model_convert/tokenizer_json.h"
#include "model_convert/torch_checkpoint.h"
#include "model_convert/yaml_subset.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace mc = sonvera::model_convert;

namespace {

// Puts the input in an anonymous in-memory file, since these readers take a path, and hands the
// descriptor back through fd. The caller has to keep fd open until the path has been used, and
// then close it.
std::string as_file(const std::uint8_t * data, std::size_t size, int & fd) {
    fd = ::memfd_create("checkpoint", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) {
        std::abort();
    }
    // Opening this path gives a new file description with its own offset at 0, so a reader starts
    // at the first byte even though the write left fd's offset at the end.
    return "/proc/self/fd/" + std::to_string(fd);
}

// A read that returns an error is let through; only one that succeeds with a length other than the
// declared byte_length aborts.
void read_every_tensor(const mc::CheckpointReader & reader) {
    for (std::size_t i = 0; i < reader.tensors().size(); ++i) {
        auto raw = reader.read_raw(i);
        if (raw && raw->size() != reader.tensors()[i].byte_length()) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t * data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The remainder picks the reader, so every first byte is usable: 9 gives 2, the SentencePiece
    // reader. Changing the 7 or the case numbers changes which reader the existing seeds reach.
    const std::uint8_t which = data[0] % 7;
    ++data;
    --size;
    const auto bytes = std::span(reinterpret_cast<const std::byte *>(data), size);
    switch (which) {
    case 0:
        (void)mc::read_pickle(bytes);
        break;
    case 1:
        (void)mc::read_yaml_subset(std::string_view(reinterpret_cast<const char *>(data), size));
        break;
    case 2:
        (void)mc::read_sentencepiece_model(bytes);
        break;
    case 3: {
        int fd = -1;
        auto file = mc::FileRange::open(as_file(data, size, fd));
        if (file) {
            if (auto reader = mc::TorchCheckpointReader::open(*file)) {
                read_every_tensor(*reader);
            }
        }
        ::close(fd);
        break;
    }
    case 5: {
        int fd = -1;
        (void)mc::read_tokenizer_json(as_file(data, size, fd));
        ::close(fd);
        break;
    }
    case 6: {
        int fd = -1;
        (void)mc::read_tekken_json(as_file(data, size, fd));
        ::close(fd);
        break;
    }
    // Reached only for 4, the one remainder without a case of its own. The config's result is
    // dropped, so the weights are tried even when the config cannot be read.
    default: {
        int fd = -1;
        if (auto archive = mc::open_nemo_archive(as_file(data, size, fd))) {
            (void)mc::read_nemo_config(*archive);
            if (auto weights = mc::open_nemo_weights(*archive)) {
                read_every_tensor(*weights);
            }
        }
        ::close(fd);
        break;
    }
    }
    return 0;
}
