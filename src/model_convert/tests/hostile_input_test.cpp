// Checkpoints made to hurt the converter, each a copy of a family's fixture with one file replaced: every
// one ends as an error value (or, where nothing is wrong but the size, a conversion) and leaves nothing.

#include "model_convert/convert.h"
#include "model_convert/nemo_archive.h"
#include "model_convert/zip_directory.h"
#include "temp_dir.h"
#include "json/reader.h"
#include "json/writer.h"

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zlib.h>

namespace mc = sonvera::model_convert;
namespace fs = std::filesystem;
namespace json = sonvera::json;

namespace {

const fs::path hostile_fixtures = MODEL_CONVERT_FIXTURES;

std::string read_whole(const fs::path & path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void spit(const fs::path & path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), std::streamsize(bytes.size()));
}

// Appends the low `bytes` bytes of the value, lowest first; higher bits are dropped. 0x04034b50 in
// 4 bytes becomes 50 4b 03 04, the "PK" mark that opens a zip member.
void put_le(std::string & out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

// A zip of stored members, as torch.save writes one.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>> & members) {
    // Two buffers grow side by side: `out` takes each local header with its data, `directory` the
    // matching central record. The directory has to follow all members, so it is appended after
    // the loop.
    std::string out, directory;
    for (const auto & [name, data] : members) {
        const auto crc =
            crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size()));
        // Taken before the local header is written, because the central record must point at the
        // header's first byte and not at the data.
        const std::uint64_t offset = out.size();
        put_le(out, 0x04034b50, 4);
        put_le(out, 20, 2);
        put_le(out, 0, 8); // flags, method, time, date
        put_le(out, crc, 4);
        // Compressed and uncompressed size are the same number, since method 0 stores the data as
        // it is.
        put_le(out, data.size(), 4);
        put_le(out, data.size(), 4);
        put_le(out, name.size(), 2);
        put_le(out, 0, 2);
        out += name;
        out += data;
        put_le(directory, 0x02014b50, 4);
        put_le(directory, 20, 2);
        put_le(directory, 20, 2);
        put_le(directory, 0, 8);
        put_le(directory, crc, 4);
        put_le(directory, data.size(), 4);
        put_le(directory, data.size(), 4);
        put_le(directory, name.size(), 2);
        put_le(directory, 0, 8); // extra, comment, disk, internal attributes
        put_le(directory, 0, 4);
        put_le(directory, offset, 4);
        directory += name;
    }
    // The end record needs both the position and the length of the directory, so the position is
    // noted before the directory is appended. With an empty comment the record is 22 bytes long.
    const std::uint64_t directory_at = out.size();
    out += directory;
    put_le(out, 0x06054b50, 4);
    put_le(out, 0, 4);
    put_le(out, members.size(), 2);
    put_le(out, members.size(), 2);
    put_le(out, directory.size(), 4);
    put_le(out, directory_at, 4);
    put_le(out, 0, 2);
    return out;
}

// There are no storage members here, so this suits pickles that refer to no tensor data.
std::string torch_zip(std::string pickle) {
    return stored_zip({{"archive/data.pkl", std::move(pickle)}, {"archive/byteorder", "little"}});
}

// Pickle pieces: a text, an integer of any size, a float tensor of one dimension over a storage.
std::string text(std::string_view s) {
    // BINUNICODE: the opcode, a 4-byte little-endian length, then the UTF-8 bytes. text("cfg") is
    // X 03 00 00 00 c f g.
    std::string out = "X";
    put_le(out, s.size(), 4);
    return out.append(s);
}

// LONG1: the opcode 8a, a count of bytes, then the number in little-endian two's complement. The
// do loop writes one byte even for 0, and 2^34 takes five: 00 00 00 00 04.
std::string long1(std::uint64_t n) {
    std::string bytes;
    do {
        bytes += static_cast<char>(n & 0xff);
        n >>= 8;
    } while (n != 0);
    // A set top bit would make the number negative, so a zero byte goes on top: 128 becomes 8a 02
    // 80 00.
    if (static_cast<unsigned char>(bytes.back()) & 0x80) {
        bytes += '\0';
    }
    std::string out = "\x8a";
    out += static_cast<char>(bytes.size());
    return out.append(bytes);
}

// Pickles the call _rebuild_tensor_v2(storage, 0, (size,), (stride,), False, OrderedDict()). The
// storage is a persistent id (Q) that names a FloatStorage of one element on the cpu; size and
// stride are not checked against it here, which is what lets a view claim more than it has.
std::string float_view(std::string_view storage, std::uint64_t size, std::uint64_t stride) {
    std::string out = "ctorch._utils\n_rebuild_tensor_v2\n((";
    out.append(text("storage")).append("ctorch\nFloatStorage\n").append(text(storage)).append(text("cpu"));
    out.append("K\x01tQ")
        .append("K\x00", 2)
        .append("(")
        .append(long1(size))
        .append("t(")
        .append(long1(stride));
    // "t\x89" ends its own literal: the c that follows is a hexadecimal digit and would be read as
    // part of the escape. The last tR closes the argument tuple and makes the call.
    return out.append("t\x89").append("ccollections\nOrderedDict\n)RtR");
}

// The fixture's torch checkpoint with one tensor replaced by a view over a storage of one float.
std::string with_view(const fs::path & checkpoint, std::string_view tensor, std::uint64_t size,
                      std::uint64_t stride) {
    auto file = mc::FileRange::open(checkpoint);
    auto members = file ? mc::read_zip_directory(*file) : std::unexpected(file.error());
    EXPECT_TRUE(members) << members.error();
    std::vector<std::pair<std::string, std::string>> out;
    std::string prefix;
    for (const auto & m : *members) {
        // The bytes are copied as they lie in the file and written back as a stored member, which
        // is right for members that are stored in the source too.
        auto bytes = file->sub(m.data_offset, m.size)->read_all(m.size);
        std::string data(reinterpret_cast<const char *>(bytes->data()), bytes->size());
        if (m.name.ends_with("/data.pkl")) {
            // "data.pkl" has 8 characters, so "archive/data.pkl" leaves "archive/"; the new
            // storage must go under the same folder.
            prefix = m.name.substr(0, m.name.size() - 8);
            data.pop_back(); // STOP: the state dict is left on the stack, and one of its items set again
            // The key and the view are pushed above the dict, s stores them in it over the earlier
            // item of that name, and the full stop ends the pickle again.
            data += text(tensor) + float_view("999", size, stride) + "s.";
        }
        out.emplace_back(m.name, std::move(data));
    }
    // The storage that the view names: four bytes, the one float that float_view declares.
    out.emplace_back(prefix + "data/999", std::string(4, '\0'));
    return stored_zip(out);
}

// A gzip stream of `size` zero bytes.
std::string gzip_zeros(std::uint64_t size) {
    z_stream z{};
    // Window bits of 15 + 16 ask for the largest window and a gzip wrapper instead of a zlib one.
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
    const std::string zeros(1 << 20, '\0');
    std::string out, buffer(1 << 16, '\0');
    // The condition lets one more round through after the input is used up: 256 MiB take 256
    // rounds of 1 MiB, then one with no input that ends the stream with Z_FINISH. Deflate shrinks
    // zeros about a thousandfold, so the result is roughly a quarter of a MiB.
    for (std::uint64_t done = 0; done <= size;) {
        const bool last = done == size;
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.data()));
        z.avail_in = last ? 0 : static_cast<uInt>(std::min<std::uint64_t>(zeros.size(), size - done));
        done += z.avail_in;
        // A full output buffer may mean that deflate holds more, so it is called again until it
        // leaves room.
        do {
            z.next_out = reinterpret_cast<Bytef *>(buffer.data());
            z.avail_out = static_cast<uInt>(buffer.size());
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(buffer.data(), buffer.size() - z.avail_out);
        } while (z.avail_out == 0);
        if (last) {
            break;
        }
    }
    deflateEnd(&z);
    return out;
}

// Three bytes form a 24-bit group that is cut into four 6-bit digits; a short last group is filled
// with zero bits and padded. "a" gives the group 0x610000 and so "YQ==".
std::string base64(std::string_view bytes) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) {
            group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        if (i + 2 < bytes.size()) {
            group |= static_cast<unsigned char>(bytes[i + 2]);
        }
        out += digits[group >> 18 & 63];
        out += digits[group >> 12 & 63];
        out += i + 1 < bytes.size() ? digits[group >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? digits[group & 63] : '=';
    }
    return out;
}

// A tekken.json rank.
json::Value rank(std::size_t index, std::string_view bytes) {
    return json::Value::object(json::Object{{"rank", json::Value::integer(index)},
                                            {"token_bytes", json::Value::string(base64(bytes))},
                                            {"token_str", json::Value::null()}});
}

// The fixture's JSON file as `edit` changes it.
std::string edited_json(const fs::path & original, const std::function<void(json::Object &)> & edit) {
    // The edit works in place on the parsed tree, so what it does not touch is written back with
    // its old values.
    auto root = json::parse(read_whole(original));
    EXPECT_TRUE(root);
    edit(root->as_object());
    return json::write(*root).value();
}

// The 8-byte length and the header, with no data after them: an entry that claims any bytes would
// reach past the end.
std::string safetensors_file(const std::string & header) {
    std::string out;
    put_le(out, header.size(), 8);
    return out + header;
}

// Forty dicts, each holding the one before under two keys: a pickle of a kilobyte whose tree has 2^40 leaves.
std::string shared_dicts() {
    // The empty dict is stored in memo slot 0 and popped again. The literal is split because
    // "\x000" would be a single escape, and its length is given because of the NUL.
    std::string pickle("}q\x00" "0", 4);
    for (int level = 1; level <= 40; ++level) {
        std::string before = "h";
        before += static_cast<char>(level - 1);
        // Each level makes {"a": previous, "b": previous} from memo references, stores it in its
        // own slot and pops it. A level adds 22 bytes but doubles the leaves: 2 after the first, 4
        // after the second. The slot number is one byte in both h and q, which 40 levels fit.
        pickle.append("}(").append(text("a")).append(before).append(text("b")).append(before).append("uq");
        pickle += static_cast<char>(level);
        pickle += '0';
    }
    // Every level was popped, so the last one is fetched from the memo to be the value left on the
    // stack.
    pickle += 'h';
    pickle += static_cast<char>(40);
    return pickle;
}

// One row of the table below. `converter` is the name passed to the conversion and `fixture` the
// folder copied. `bytes` is handed the path of the untouched fixture file, which need not exist: a
// row may also add a file.
struct Case {
    const char * what;
    const char * converter;
    const char * fixture;
    const char * file;                                           // the one file replaced
    std::function<std::string(const fs::path & original)> bytes; // its new content
    const char * error;                                          // a part of the message; null: converts
};

// Built once, on the first call. The contents are functions and not strings, so a large input is
// made when its case runs and not with the table. Strings holding NUL bytes pass their length, and
// literals are split where the next character would lengthen a hexadecimal escape.
const std::vector<Case> & cases() {
    static const std::vector<Case> table{
        {"a dict holding itself through the memo", "sensevoice", "sensevoice", "model.pt",
         [](const fs::path &) {
             // The dict goes into memo slot 0, then gets the key "a" with slot 0 as its value, so
             // it contains itself. The 12 bytes include two NULs.
             return torch_zip(std::string("\x80\x02}q\x00\x8c\x01"
                                          "ah\x00s.",
                                          12));
         },
         "a container holds itself"},
        {"a configuration list holding itself", "gigaam", "gigaam", "v3_rnnt.ckpt",
         [](const fs::path &) {
             // The list under "cfg" is stored in slot 0 and then appended to itself. An empty
             // "state_dict" stands beside it, so the loop is in the configuration and not among
             // the tensors.
             return torch_zip("\x80\x02}(" + text("cfg") +
                              std::string("]q\x00h\x00"
                                          "a",
                                          6) +
                              text("state_dict") + "}u.");
         },
         "a container holds itself"},
        {"a million dicts nested through their keys", "sensevoice", "sensevoice", "model.pt",
         [](const fs::path &) {
             const std::size_t n = 1'000'000;
             std::string pickle = "\x80\x02" + std::string(n, '(') + "}";
             // Each "Nd" takes the dict made so far as a key with None as its value and closes one
             // mark: {} becomes {{}: None}, then {{{}: None}: None}. That is why n marks are
             // pushed first, and why the depth lies in the keys.
             for (std::size_t i = 0; i < n; ++i) {
                 pickle += "Nd";
             }
             return torch_zip(pickle + ".");
         },
         "values nested too deeply"},
        {"a state dict sharing its dicts forty levels deep", "sensevoice", "sensevoice", "model.pt",
         [](const fs::path &) { return torch_zip("\x80\x02" + shared_dicts() + "."); },
         "more entries than a state dict has"},
        {"a configuration sharing its dicts forty levels deep", "gigaam", "gigaam", "v3_rnnt.ckpt",
         [](const fs::path &) {
             // The same shared tree as in the row above, now under "cfg" next to an empty state
             // dict.
             return torch_zip("\x80\x02}(" + text("cfg") + shared_dicts() + text("state_dict") + "}u.");
         },
         "more values than a configuration has"},
        {"2^28 elements of stride 0 over one float", "sensevoice", "sensevoice", "model.pt",
         [](const fs::path & original) { return with_view(original, "encoder.tp_norm.bias", 1ull << 28, 0); },
         "more than its storage holds"},
        {"2^34 contiguous elements over one float", "sensevoice", "sensevoice", "model.pt",
         [](const fs::path & original) { return with_view(original, "encoder.tp_norm.bias", 1ull << 34, 1); },
         "reaches past its storage"},
        {"a gzip archive of zeros", "canary", "canary_nemo", "canary-tiny.nemo",
         [](const fs::path &) { return gzip_zeros(256ull << 20); }, "inflates to more than 4 times its size"},
        {"one dict of 300,000 keys", "sensevoice", "sensevoice", "model.pt",
         [](const fs::path &) {
             // One None is put into memo slot 0 and popped; the pairs then fetch it with two bytes
             // each. None of the 300,000 values is a tensor, hence the 0 in the expected message.
             std::string pickle = std::string("\x80\x02}(N\x94", 6) + "0";
             for (int i = 0; i < 300'000; ++i) {
                 pickle += text(fmt::format("k{}", i)) + std::string("h\x00", 2);
             }
             return torch_zip(pickle + "u.");
         },
         "for a checkpoint of 0 tensors"},
        {"100,000 zero-size safetensors entries", "whisper", "whisper", "model.safetensors",
         [](const fs::path &) {
             // Each entry agrees with itself: no elements, no bytes, and a name of its own. What
             // is wrong is just their number.
             std::string header = "{";
             for (int i = 0; i < 100'000; ++i) {
                 header += fmt::format(R"({}"t{}":{{"dtype":"F32","shape":[0],"data_offsets":[0,0]}})",
                                       i ? "," : "", i);
             }
             return safetensors_file(header + "}");
         },
         "holds more values than"},
        {"a YAML mapping of 360,000 keys", "sensevoice", "sensevoice", "config.yaml",
         [](const fs::path &) {
             std::string yaml;
             // The keys all differ, so the reader's refusal of a key given twice does not come
             // into play. The expected text is just the file's name.
             for (int i = 0; i < 360'000; ++i) {
                 yaml += fmt::format("k{}: 1\n", i);
             }
             return yaml;
         },
         "config.yaml"},
        {"one tekken rank of 2 MB", "voxtral", "voxtral", "tekken.json",
         [](const fs::path & original) {
             return edited_json(original, [](json::Object & tekken) {
                 auto & vocab = tekken.find("vocab")->as_array();
                 // The last rank keeps its index and the list its length, so the counts in the
                 // file still agree. In base64 the token takes 2,666,668 characters.
                 vocab.back() = rank(vocab.size() - 1, std::string(2'000'000, 'a'));
             });
         },
         nullptr},
        {"a pickle of ten million Nones", "sensevoice", "sensevoice", "model.pt",
         [](const fs::path &) { return torch_zip("\x80\x02" + std::string(10'000'000, 'N') + "."); },
         "need more than the 128 MiB"},
        {"tekken ranks a, aa, ... a^1500", "voxtral", "voxtral", "tekken.json",
         [](const fs::path & original) {
             return edited_json(original, [](json::Object & tekken) {
                 json::Array vocab;
                 // a^n can be split into two shorter ranks in n - 1 ways, and both halves are in
                 // the table; over 1500 ranks that makes 1,124,250 splits.
                 for (std::size_t n = 1; n <= 1500; ++n) {
                     vocab.push_back(rank(n - 1, std::string(n, 'a')));
                 }
                 tekken.find("vocab")->as_array() = std::move(vocab);
                 // The configured size is set to the special tokens plus the 1500 ranks, so that
                 // it matches the replaced vocabulary.
                 const auto specials = tekken.find("config")->as_object().find("default_num_special_tokens");
                 *tekken.find("config")->as_object().find("default_vocab_size") =
                     json::Value::integer(specials->as_unsigned() + 1500);
             });
         },
         "its ranks imply merges of more than"},
        {"a safetensors index of 8 MiB of zeros", "whisper", "whisper", "model.safetensors.index.json",
         [](const fs::path &) {
             std::string index = R"({"weight_map":{},"padding":[0)";
             // Every two bytes add one JSON value, so 8 MiB hold about 4.2 million of them.
             while (index.size() < (8u << 20)) {
                 index += ",0";
             }
             return index + "]}";
         },
         "holds more values than"},
        {"a merges.txt of two million merges", "qwen3_asr", "qwen3_asr_package", "merges.txt",
         [](const fs::path &) {
             std::string merges = "#version: 0.2\n";
             for (int i = 0; i < 2'200'000; ++i) {
                 merges += "a b\n";
             }
             return merges;
         },
         "its merges take more than"},
        {"a 16 MiB safetensors header of zeros", "whisper", "whisper", "model.safetensors",
         [](const fs::path &) {
             std::string header = R"({"__metadata__":[0)";
             // The loop stops at 16,777,208 bytes and the closing "]}" brings the header to
             // 16,777,210, six below 16 MiB. The size alone is thus just under that mark, while
             // the header holds over eight million values.
             while (header.size() < (16u << 20) - 8) {
                 header += ",0";
             }
             return safetensors_file(header + "]}");
         },
         "holds more values than"},
    };
    return table;
}

} // namespace

TEST(HostileCheckpoint, EachEndsAsAResultAndLeavesNothing) {
    for (const Case & c : cases()) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so nothing left by one can be taken for another's output.
        TempDir dir;
        const fs::path source = dir.path / "source";
        // The conversion works on a copy; the fixture itself stays as it is for the later cases
        // that use it.
        fs::copy(hostile_fixtures / c.fixture / "source", source, fs::copy_options::recursive);
        const fs::path replaced = source / c.file; // or added, where the fixture has shards
        spit(replaced, c.bytes(hostile_fixtures / c.fixture / "source" / c.file));

        const fs::path out = dir.path / "m.gguf";
        const auto result =
            mc::convert_checkpoint({c.converter, source, "F16", out, {}}, {}, [] { return false; });
        // A null message marks a case that has to convert. Its output is removed at once, and the
        // check for the .partial file below applies to both outcomes.
        if (c.error == nullptr) {
            EXPECT_TRUE(result) << result.error();
            EXPECT_TRUE(fs::exists(out));
            fs::remove(out);
        } else {
            // ASSERT ends the whole test here, because reading error() from a result that holds a
            // value is not allowed; the remaining cases are then not run.
            ASSERT_FALSE(result);
            EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
            EXPECT_FALSE(fs::exists(out));
        }
        EXPECT_FALSE(fs::exists(dir.path / "m.gguf.partial"));
    }
}

// The inflated archive never has a name in the temporary folder, so a conversion killed while inflating
// leaves nothing there. A child inflates (into a folder of its own) while the parent watches the folder.
TEST(HostileCheckpoint, AnInflatingArchiveHasNoNameInTheTemporaryFolder) {
    TempDir dir;
    const fs::path archive = dir.path / "model.nemo";
    // The archive lies outside the watched folder, so whatever appears in there comes from the
    // child.
    spit(archive, gzip_zeros(256ull << 20));
    const fs::path temporary = dir.path / "tmp";
    fs::create_directory(temporary);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // TMPDIR is changed in the child alone, and the parent keeps its environment. The child leaves
    // through _exit, which runs no destructors or exit handlers, so the objects copied by fork are
    // not cleaned up twice.
    if (child == 0) {
        ::setenv("TMPDIR", temporary.c_str(), 1);
        const auto opened = mc::open_nemo_archive(archive);
        ::_exit(!opened && opened.error().find("inflates to more than") != std::string::npos ? 0 : 1);
    }
    bool named = false;
    int status = 0;
    // With WNOHANG the call returns 0 while the child still runs; once it has ended, the call
    // reaps it and fills in status. Between calls the folder is looked at about once a
    // millisecond.
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (!fs::is_empty(temporary)) {
            named = true;
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        ::usleep(1000);
    }
    EXPECT_FALSE(named);
    // A child killed above ended by a signal and has no exit code, so this must hold before
    // WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::is_empty(temporary));
}
