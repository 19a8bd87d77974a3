/*
 * Locates files that a Hugging Face client has already stored on this machine. The environment
 * yields an ordered list of cache roots, each root yields snapshot folders ranked by how well they
 * match a revision, and the ranked folders yield paths for one file name. That order is kept to
 * the end, so the lookup for an existing file can stop at its first hit. The catalog check at the
 * end stands apart and works from catalog entries alone.
 */
#include "managers/model/hub_cache.h"

#include "managers/model/model_log.h"
#include "managers/model/utf8.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <tuple>
#include <unistd.h>

namespace fs = std::filesystem;

namespace sonvera::models {
namespace {

// Bounds how much of a ref file is read into memory; a ref of exactly 4096 bytes still passes.
constexpr std::size_t max_ref_bytes = 4096;

// An empty or non-UTF-8 value counts as unset, so callers fall through to their next source
// instead of building a path from it.
std::optional<std::string> usable_variable(const char * name) {
    const char * value = std::getenv(name);
    if (value == nullptr || *value == '\0' || !is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

// HOME wins over the account database, so a user who redirects HOME also moves the default cache.
std::optional<fs::path> user_home() {
    if (auto home = usable_variable("HOME"))
        return fs::path(*home);
    if (const passwd * entry = getpwuid(getuid());
        entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir != '\0')
        return fs::path(entry->pw_dir);
    return std::nullopt;
}

// HF_HOME replaces the whole default prefix, not just the home directory: "/data/hf" gives
// "/data/hf/hub", while home "/home/u" gives "/home/u/.cache/huggingface/hub".
std::optional<fs::path> cache_under(const std::optional<std::string> & hf_home,
                                    const std::optional<fs::path> & home) {
    if (hf_home)
        return fs::path(*hf_home) / "hub";
    if (home)
        return *home / ".cache" / "huggingface" / "hub";
    return std::nullopt;
}

// symlink_status does not follow links, so a link to a directory is refused here. On an error the
// status is not a directory either, and the answer is false.
bool is_real_directory(const fs::path & p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

std::string trim(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    // Both positions are inclusive, hence the + 1: for " ab\n" first is 1 and last is 2, which
    // gives length 2 and "ab".
    return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

// The fields stand in order of sorting weight; root_index is the position in the caller's roots,
// so it carries their priority.
struct Candidate {
    int rank;
    std::size_t root_index;
    fs::path path;
};

} // namespace

HubCacheEnvironment current_hub_cache_environment(std::optional<std::string> hf_home_at_start,
                                                  bool portable) {
    return {usable_variable("HF_HOME"), std::move(hf_home_at_start), portable, user_home()};
}

std::vector<fs::path> hub_cache_roots(const HubCacheEnvironment & env) {
    std::vector<fs::path> roots;
    if (auto first = cache_under(env.hf_home, env.home))
        roots.push_back(std::move(*first));
    if (env.portable) {
        // An empty start value is treated as unset; otherwise cache_under would produce the
        // relative path "hub".
        const auto & at_start =
            env.hf_home_at_start && !env.hf_home_at_start->empty() ? env.hf_home_at_start : std::nullopt;
        // When HF_HOME has not changed since the start, both paths are equal and the second is
        // dropped, so no root is scanned twice.
        if (auto second = cache_under(at_start, env.home); second && (roots.empty() || *second != roots[0]))
            roots.push_back(std::move(*second));
    }
    return roots;
}

std::string hub_repo_folder_name(std::string_view repo_id) {
    std::string name = "models--";
    for (char c : repo_id) {
        if (c == '/')
            name += "--";
        else
            name += c;
    }
    return name;
}

std::optional<std::string> read_hub_ref(const fs::path & refs_dir, std::string_view name) {
    std::ifstream in(refs_dir / name, std::ios::binary);
    if (!in)
        return std::nullopt;
    // One byte more than the limit is requested, so an oversized file shows itself as 4097 bytes
    // read instead of passing as a truncated ref.
    std::string content(max_ref_bytes + 1, '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    // Reaching the end of a short file sets the fail and eof bits but not bad, so only a real read
    // error is refused here.
    if (in.bad())
        return std::nullopt;
    content.resize(static_cast<std::size_t>(in.gcount()));
    // A ref holds one commit id; anything this large is not one.
    if (content.size() > max_ref_bytes || !is_valid_utf8(content))
        return std::nullopt;
    return trim(content);
}

std::vector<fs::path> hub_snapshot_dirs(std::span<const fs::path> roots, std::string_view repo_id,
                                        std::string_view revision) {
    std::vector<Candidate> candidates;
    for (std::size_t index = 0; index < roots.size(); ++index) {
        const fs::path repo = roots[index] / hub_repo_folder_name(repo_id);
        const fs::path refs = repo / "refs";
        const fs::path snapshots = repo / "snapshots";
        // A revision without a ref file, such as a commit id, stands for itself.
        const std::string resolved = read_hub_ref(refs, revision).value_or(std::string(revision));
        const std::optional<std::string> main_commit = read_hub_ref(refs, "main");

        std::vector<fs::path> dirs = {snapshots / resolved, snapshots / std::string(revision)};
        if (main_commit)
            dirs.push_back(snapshots / *main_commit);
        std::error_code ec;
        // With an error code the constructor does not throw, so a root without this repository
        // does not stop the search in the others.
        fs::directory_iterator it(snapshots, ec);
        if (ec) {
            if (fs::exists(snapshots, ec))
                model_log().warn("Couldn't list HF snapshots at {}: {}", snapshots.string(), ec.message());
        } else {
            for (const fs::directory_iterator end; it != end; it.increment(ec)) {
                if (ec)
                    break;
                dirs.push_back(it->path());
            }
        }
        for (fs::path & dir : dirs) {
            const std::string name = dir.filename().string();
            // A blank ref trims to an empty string, which makes a path ending in a separator; its
            // file name is empty, so it is dropped here.
            if (name.empty() || !is_valid_utf8(name) || !is_real_directory(dir))
                continue;
            // With revision "v1", refs/v1 holding "aaa" and refs/main holding "bbb", folder "aaa"
            // gets 0, "bbb" gets 1 and "ccc" gets 2. If main points to the requested commit too, 0
            // wins because it is tested first.
            const int rank = (name == revision || name == resolved)  ? 0
                             : (main_commit && name == *main_commit) ? 1
                                                                     : 2;
            candidates.push_back({rank, index, std::move(dir)});
        }
    }
    // A folder that was both guessed from a ref and listed has the same three keys each time, so
    // sorting puts its copies side by side, as the loop below needs to drop them.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate & a, const Candidate & b) {
        return std::tie(a.rank, a.root_index, a.path) < std::tie(b.rank, b.root_index, b.path);
    });
    std::vector<fs::path> out;
    for (Candidate & c : candidates)
        if (out.empty() || out.back() != c.path)
            out.push_back(std::move(c.path));
    return out;
}

std::vector<fs::path> hub_cache_candidates(std::span<const fs::path> roots, std::string_view repo_id,
                                           std::string_view revision, std::string_view filename) {
    std::vector<fs::path> out;
    for (const fs::path & dir : hub_snapshot_dirs(roots, repo_id, revision)) {
        fs::path file = dir / filename;
        std::error_code ec;
        // The first test follows links and the second looks at the link itself, which is what
        // keeps a dangling link in the list.
        if (fs::is_regular_file(fs::status(file, ec)) || fs::is_symlink(fs::symlink_status(file, ec)))
            out.push_back(std::move(file));
    }
    return out;
}

std::optional<fs::path> first_existing_file(std::span<const fs::path> roots, std::string_view repo_id,
                                            std::string_view revision, std::string_view filename) {
    for (fs::path & candidate : hub_cache_candidates(roots, repo_id, revision, filename)) {
        std::error_code ec;
        if (fs::is_regular_file(fs::status(candidate, ec)))
            return std::move(candidate);
    }
    return std::nullopt;
}

// The first entry that matches the repository and lists the file decides. With files a.gguf (Q4)
// and b.gguf (Q8) and the entry's quant set to Q8, a.gguf gives true and b.gguf false. A file that
// no entry lists gives false.
bool is_non_default_catalog_file(std::span<const catalog::CatalogEntry> entries, std::string_view repo_id,
                                 std::string_view filename) {
    for (const catalog::CatalogEntry & entry : entries) {
        const auto * hub = catalog::hugging_face_source(entry.source);
        if (hub == nullptr || hub->repo_id != repo_id)
            continue;
        const bool lists_file = std::any_of(entry.quants.begin(), entry.quants.end(),
                                            [&](const auto & q) { return q.filename == filename; });
        if (!lists_file)
            continue;
        // The first listed file is the fallback when the entry names no quant or none of its files
        // carries that quant.
        const catalog::CatalogQuantFile * default_file =
            entry.quants.empty() ? nullptr : &entry.quants.front();
        for (const auto & q : entry.quants)
            if (!entry.quant.empty() && q.quant == entry.quant) {
                default_file = &q;
                break;
            }
        return default_file == nullptr || default_file->filename != filename;
    }
    return false;
}

bool is_non_default_catalog_file(std::string_view repo_id, std::string_view filename) {
    return is_non_default_catalog_file(catalog::build_catalog_asr_entries(), repo_id, filename);
}

} // namespace sonvera::models
