/*
 * Finds model files already on disk and adds a record for each to the model map.
 * discover_custom_models reads the application's own models folder, and scan_hf_cache walks the
 * snapshots of every repository in the given hub cache roots. Both try the catalog first, so a
 * listed file gets its full catalog record, and only then read the file's GGUF metadata. Entries
 * already in the map are not replaced, so whatever was added earlier wins, and the two scans can
 * follow each other on the same map.
 */
#include "managers/model/discovery.h"

#include "catalog/catalog.h"
#include "managers/model/catalog_model_info.h"
#include "managers/model/file_checks.h"
#include "managers/model/gguf_probe.h"
#include "managers/model/hub_cache.h"
#include "managers/model/model_log.h"
#include "managers/model/utf8.h"

#include <clocale>
#include <cwctype>
#include <fmt/format.h>
#include <locale.h>
#include <set>
#include <utility>

namespace fs = std::filesystem;

namespace sonvera::models {
namespace {

// No partial bytes, downloaded, not downloading: the state of a file found complete in a folder.
constexpr DownloadStatus on_disk{0, true, false};

// A missing name and one made only of white space both come back empty, so callers have a single
// test for falling back to the file name.
std::string trimmed(const std::optional<std::string> & text) {
    if (!text)
        return {};
    constexpr std::string_view space = " \t\n\r\f\v";
    const std::string_view s = *text;
    const auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    return std::string(s.substr(first, s.find_last_not_of(space) - first + 1));
}

// Rounds down, so a file under 1 MiB reports 0, the same value as a file whose size cannot be
// read. The warn flag decides whether such a failure is logged.
std::uint64_t size_in_mib(const fs::path & path, bool warn) {
    std::error_code ec;
    const std::uintmax_t bytes = fs::file_size(path, ec);
    if (ec) {
        if (warn)
            model_log().warn("Failed to get metadata for {}: {}", path.filename().string(),
                             io_error_text(ec));
        return 0;
    }
    return static_cast<std::uint64_t>(bytes) >> 20;
}

// The first listed file of that name among the catalog entries, with its entry.
std::pair<const catalog::CatalogEntry *, const catalog::CatalogQuantFile *>
catalog_file_named(std::string_view filename, std::optional<std::string_view> repo_id = std::nullopt) {
    // Given a repository, only entries hosted there count, because different repositories may use
    // the same file name. Without one, any entry matches, whatever its source. Both pointers are
    // set or both are null, so callers need to test only the entry.
    for (const catalog::CatalogEntry & entry : catalog::build_catalog_asr_entries()) {
        if (repo_id) {
            const auto * hub = catalog::hugging_face_source(entry.source);
            if (hub == nullptr || hub->repo_id != *repo_id)
                continue;
        }
        for (const catalog::CatalogQuantFile & q : entry.quants)
            if (q.filename == filename)
                return {&entry, &q};
    }
    return {nullptr, nullptr};
}

// A file the catalog lists for another role than transcription (voice activity, language identification,
// speaker turns).
bool catalog_lists_for_other_role(std::string_view filename) {
    for (const catalog::CatalogModel & model : catalog::catalog().models) {
        if (model.role == "asr")
            continue;
        for (const auto & [quant, file] : model.files)
            if (file.filename == filename)
                return true;
    }
    return false;
}

// A file that names no architecture is not ruled out here; callers that need certainty must check
// the architecture status as well.
bool says_it_transcribes_nothing(const GgufMetadata & metadata) {
    return metadata.architecture && is_non_speech_architecture(*metadata.architecture);
}

void apply_metadata_flags(ModelInfo & m, const GgufMetadata & metadata) {
    // Anything the metadata does not state is taken as unsupported. A choice of language is
    // offered only with at least two codes, since one leaves nothing to choose.
    m.supported_languages = collect_language_codes(metadata.languages.value_or(std::vector<std::string>{}));
    m.supports_language_selection = m.supported_languages.size() > 1;
    m.supports_translation = metadata.translate.value_or(false);
    m.supports_streaming = metadata.streaming.value_or(false);
    m.supports_language_detection = metadata.lang_detect.value_or(false);
}

// Upper case of one code point by the Unicode simple mapping, where the C library knows it.
char32_t unicode_upper(char32_t c) {
    // The locale is created once and kept for the life of the process. Naming it explicitly keeps
    // the result independent of the locale the program runs under. If the system lacks it,
    // characters come back unchanged.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 == static_cast<locale_t>(nullptr))
        return c;
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8));
}

// Writes the code point in one to four bytes: the lead byte marks the length and each later byte
// carries six bits. U+00C9 becomes 0xC3 0x89, as 0xC9 >> 6 is 3 and 0xC9 & 0x3F is 9.
void append_utf8(std::string & out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The first code point of valid UTF-8 text and its length in bytes.
std::pair<char32_t, std::size_t> first_code_point(std::string_view s) {
    // The step through unsigned char matters where char is signed: a byte such as 0xC3 would
    // otherwise turn into a huge code point. The text must not be empty, since byte 0 is read
    // unconditionally. For 0xC3 0xA9 the result is (3 << 6) | 0x29, which is 0xE9, with length 2.
    const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
    if (b(0) < 0x80 || s.size() < 2)
        return {b(0), 1};
    if (b(0) < 0xE0)
        return {((b(0) & 0x1F) << 6) | (b(1) & 0x3F), 2};
    if (b(0) < 0xF0 && s.size() >= 3)
        return {((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
    if (s.size() >= 4)
        return {((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
    // A sequence cut short is treated as a single byte, so nothing is read past the end.
    return {b(0), 1};
}

// Changes only the first character and copies the rest as it is, so "tiny" becomes "Tiny" and
// "v3-INT8" would keep its capitals. The upper-case form may take a different number of bytes,
// which is why the remainder is cut by the length of the original character.
std::string capitalised(std::string_view piece) {
    std::string out;
    const auto [c, length] = first_code_point(piece);
    if (c >= 'a' && c <= 'z')
        out += static_cast<char>(c - 'a' + 'A');
    else if (c > 180)
        append_utf8(out, unicode_upper(c));
    else
        out.append(piece.substr(0, length));
    out.append(piece.substr(length));
    return out;
}

} // namespace

// Turns a file stem into a display name: "my-whisper_v2" is first spaced to "my whisper v2" and
// then becomes "My Whisper V2". Runs of separators collapse into one space, and those at either
// end vanish. A stem made only of separators gives an empty name.
std::string title_case_model_name(std::string_view stem) {
    std::string spaced(stem);
    for (char & c : spaced)
        if (c == '-' || c == '_')
            c = ' ';
    std::string out;
    constexpr std::string_view space = " \t\n\r\f\v";
    std::string_view rest = spaced;
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(space);
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        // The last word has no space after it, so find_first_of returns npos and the minimum takes
        // everything that is left.
        const auto end = std::min(rest.find_first_of(space), rest.size());
        if (!out.empty())
            out += ' ';
        out += capitalised(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    return out;
}

std::expected<void, std::string> discover_custom_models(const fs::path & models_dir, ModelMap & map) {
    // A models folder that is not there yet means there is nothing to discover, not an error.
    if (!path_info_readable(models_dir))
        return {};
    std::error_code ec;
    std::set<std::string> known_files;
    // Files that already belong to a record are remembered by name, because their record's id need
    // not match the file's stem.
    for (const auto & [id, record] : map)
        known_files.insert(record.filename);
    const auto & detector = catalog::catalog_language_detector();

    fs::directory_iterator it(models_dir, ec);
    if (ec)
        return std::unexpected(io_error_text(ec));
    for (const fs::directory_iterator end; it != end;) {
        // The path is copied before the iterator moves on. Advancing here rather than at the end
        // lets each continue below go straight to the next entry.
        const fs::path path = it->path();
        it.increment(ec);
        if (ec) {
            // The listing cannot go on past an entry it failed to read.
            model_log().warn("Failed to read directory entry: {}", io_error_text(ec));
            break;
        }
        const std::string name = path.filename().string();
        if (!is_regular_file_following_links(path) || !is_valid_utf8(name))
            continue;
        if (name.starts_with(".") || name.size() < 4)
            continue;
        std::string stem;
        const bool whisper_file = name.ends_with(".bin");
        if (whisper_file)
            stem = name.substr(0, name.size() - 4);
        else if (name.ends_with(".gguf"))
            stem = name.substr(0, name.size() - 5);
        else
            continue;
        if (known_files.contains(name))
            continue;
        // These files belong to other tasks, so listing them would offer the user a model that
        // cannot transcribe.
        if ((detector && detector->filename == name) || catalog_lists_for_other_role(name))
            continue;
        // A catalog file is finished here even when its id is already in the map; falling through
        // would add it a second time as a custom model.
        if (auto [entry, file] = catalog_file_named(name); entry != nullptr) {
            ModelInfo record = model_info_from_catalog_entry(*entry, file, on_disk);
            if (!map.contains(record.id)) {
                model_log().info("Discovered catalog quant in models dir: {} ({})", record.id, name);
                std::string id = record.id;
                map.emplace(std::move(id), std::move(record));
            }
            continue;
        }
        // The stem serves as the id, so "foo.bin" and "foo.gguf" in one folder compete for "foo".
        // The one listed first is kept, and directory order is not specified.
        if (map.contains(stem))
            continue;

        // Only GGUF files carry metadata to probe. A ".bin" file goes on with empty metadata, so
        // its name comes from its stem and its optional features are off.
        const GgufMetadata metadata = whisper_file ? GgufMetadata{} : probe_gguf_metadata(path);
        if (says_it_transcribes_nothing(metadata)) {
            model_log().info("Skipping {}: its {} model does not transcribe speech", name, *metadata.architecture);
            continue;
        }
        ModelInfo m;
        m.size_mb = size_in_mib(path, true);
        std::string display = trimmed(metadata.name);
        m.name = display.empty() ? title_case_model_name(stem) : std::move(display);
        apply_metadata_flags(m, metadata);
        model_log().info("Discovered custom murmex-cpp model: {} ({}, {} MB, streaming={})", stem, name,
                         m.size_mb, m.supports_streaming);
        m.source = LocalSource{};
        m.id = stem;
        m.description = "Not officially supported";
        m.filename = name;
        m.is_downloaded = true;
        m.is_custom = true;
        // The stem is moved from only here, after its last use as the record's id and in the log.
        map.emplace(std::move(stem), std::move(m));
    }
    return {};
}

// Roots are taken in order, so a file present in two of them is recorded from the first. Folders
// that are missing or cannot be listed are skipped without an error, as a cache is optional.
void scan_hf_cache(std::span<const fs::path> roots, ModelMap & map) {
    for (const fs::path & root : roots) {
        std::error_code ec;
        if (!fs::is_directory(fs::status(root, ec)))
            continue;
        // Rebuilt for each root so that it includes what earlier roots added. It compares
        // repository and file name, which also catches records stored under an id of another form.
        std::set<std::pair<std::string, std::string>> known;
        for (const auto & [id, record] : map)
            if (const auto * hub = catalog::hugging_face_source(record.source))
                known.emplace(hub->repo_id, record.filename);

        fs::directory_iterator repos(root, ec);
        if (ec)
            continue;
        for (const fs::directory_iterator end; repos != end; repos.increment(ec)) {
            if (ec)
                break;
            const std::string folder = utf8_lossy(repos->path().filename().string());
            if (!folder.starts_with("models--"))
                continue;
            // Undoes the cache's folder naming: after the eight characters of "models--", each
            // double dash becomes a slash and single dashes stay. "models--org--tiny-asr" gives
            // "org/tiny-asr".
            std::string repo_id;
            for (std::string_view rest = std::string_view(folder).substr(8); !rest.empty();) {
                if (rest.starts_with("--")) {
                    repo_id += '/';
                    rest.remove_prefix(2);
                } else {
                    repo_id += rest.front();
                    rest.remove_prefix(1);
                }
            }
            // Passing just this root keeps the lookup from returning snapshots of the other roots,
            // which have their own turn.
            const fs::path single_root[] = {root};
            for (const fs::path & snapshot : hub_snapshot_dirs(single_root, repo_id, "main")) {
                const std::string revision = snapshot.filename().string();
                std::error_code list_ec;
                fs::directory_iterator files(snapshot, list_ec);
                if (list_ec)
                    continue;
                for (const fs::directory_iterator files_end; files != files_end; files.increment(list_ec)) {
                    if (list_ec)
                        break;
                    const fs::path path = files->path();
                    const std::string filename = utf8_lossy(path.filename().string());
                    if (!filename.ends_with(".gguf") || !is_regular_file_following_links(path))
                        continue;
                    const std::string id = repo_id + "/" + filename;
                    // The map check also covers files added during this pass, such as the same
                    // file in a second snapshot of the repository.
                    if (known.contains({repo_id, filename}) || map.contains(id))
                        continue;
                    // The repository must match too, so a file of the same name from elsewhere is
                    // not given the catalog's description.
                    if (auto [entry, file] = catalog_file_named(filename, repo_id); entry != nullptr) {
                        ModelInfo record = model_info_from_catalog_entry(*entry, file, on_disk);
                        model_log().info("Discovered catalog quant in HF cache: {} ({})", record.id, repo_id);
                        std::string record_id = record.id;
                        map.emplace(std::move(record_id), std::move(record));
                        continue;
                    }
                    const GgufMetadata metadata = probe_gguf_metadata(path);
                    // Stricter than the models folder, where the user placed the files: the hub
                    // cache is shared with other programs and can hold GGUF files of any kind, so
                    // only a known speech architecture is accepted.
                    if (metadata.architecture_status != ArchitectureStatus::Known ||
                        says_it_transcribes_nothing(metadata) || catalog_lists_for_other_role(filename))
                        continue;
                    ModelInfo m;
                    apply_metadata_flags(m, metadata);
                    m.size_mb = size_in_mib(path, false);
                    std::string display = trimmed(metadata.name);
                    // The fallback name is the file name without the five characters of ".gguf",
                    // left in its original spelling.
                    m.name = display.empty() ? filename.substr(0, filename.size() - 5) : std::move(display);
                    model_log().info("Discovered HF cache model: {} ({})", id, repo_id);
                    m.id = id;
                    // The revision is the snapshot folder's name, which ties the record to the
                    // snapshot where the file was found rather than to "main".
                    m.source = HuggingFaceSource{repo_id, revision};
                    m.description = fmt::format("From Hugging Face cache: {}", repo_id);
                    m.filename = filename;
                    m.is_downloaded = true;
                    map.emplace(id, std::move(m));
                }
            }
        }
    }
}

} // namespace sonvera::models
