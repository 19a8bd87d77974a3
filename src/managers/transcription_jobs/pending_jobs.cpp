/*
 * Stores the waiting jobs as a JSON object with one "jobs" array and loads them back. Reading is
 * all or nothing: one malformed job fails the whole call, so a caller does not get a shortened
 * list that looks complete. Writing puts down the full list each time, and an empty list is shown
 * by the file's absence, which reading turns back into an empty vector.
 */
#include "managers/transcription_jobs/pending_jobs.h"

#include "settings/key_value_store.h"
#include "json/reader.h"
#include "json/writer.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

namespace sonvera::transcription_jobs {
namespace {

std::optional<std::int64_t> integer_member(const json::Object & object, std::string_view name) {
    const json::Value * value = object.find(name);
    if (!value || !value->is_integer())
        return std::nullopt;
    // Signed and unsigned integers are kept apart by the reader, so the value is taken through the
    // accessor of its kind.
    if (value->kind() == json::Kind::signed_integer)
        return value->as_signed();
    // 9223372036854775808 is one above INT64_MAX and is refused, since the cast below would turn
    // it into a negative number.
    if (value->as_unsigned() > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    return static_cast<std::int64_t>(value->as_unsigned());
}

} // namespace

std::expected<std::vector<PendingJob>, std::string> read_pending_jobs(const std::filesystem::path & path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return std::vector<PendingJob>{};
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected("cannot open " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    auto document = json::parse(text.str());
    if (!document)
        return std::unexpected(path.string() + ": " + document.error().to_string());
    // A document that is not an object has no members to search, so it ends in the same error as a
    // missing list.
    const json::Value * list = document->is_object() ? document->as_object().find("jobs") : nullptr;
    if (!list || !list->is_array())
        return std::unexpected(path.string() + ": no list of jobs");
    std::vector<PendingJob> jobs;
    for (const auto & item : list->as_array()) {
        if (!item.is_object())
            return std::unexpected(path.string() + ": a job is not an object");
        const auto & fields = item.as_object();
        auto id = integer_member(fields, "entry_id");
        auto restarts = integer_member(fields, "restarts");
        const json::Value * retry = fields.find("retry");
        if (!id || !retry || !retry->is_bool())
            return std::unexpected(path.string() + ": a job lacks its entry or kind");
        // Only the restart count is optional: absent or not an integer, it counts as 0. The clamp,
        // 5000 to 1000 and -3 to 0, keeps the narrowing to int in range.
        jobs.push_back({*id, retry->as_bool(),
                        restarts ? static_cast<int>(std::clamp<std::int64_t>(*restarts, 0, 1000)) : 0});
    }
    return jobs;
}

std::expected<void, std::string> write_pending_jobs(const std::filesystem::path & path,
                                                    const std::vector<PendingJob> & jobs) {
    if (jobs.empty()) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        // A file that is already gone is the wanted outcome, not a failure.
        if (ec && ec != std::errc::no_such_file_or_directory)
            return std::unexpected("cannot remove " + path.string() + ": " + ec.message());
        return {};
    }
    json::Array list;
    for (const auto & job : jobs)
        list.push_back(json::Value::object(json::Object{{"entry_id", json::Value::integer(job.entry_id)},
                                                        {"retry", json::Value::boolean(job.retry)},
                                                        {"restarts", json::Value::integer(job.restarts)}}));
    auto text = json::write(json::Value::object(json::Object{{"jobs", json::Value::array(std::move(list))}}));
    if (!text)
        return std::unexpected(text.error().message);
    return settings::write_file_atomically(path, *text + "\n");
}

} // namespace sonvera::transcription_jobs
