/*
 * Turns model records into JSON text in two stages: the value builders make a tree of json::Value
 * nodes, and the text functions write that tree out through one shared helper. Nested parts, such
 * as the source, are built first and then moved into their parent object. No state is kept between
 * calls.
 */
#include "managers/model/model_json.h"

#include "json/writer.h"

#include <cmath>

namespace sonvera::models {
namespace {

json::Value text(const std::string & s) {
    return json::Value::string(s);
}

// NaN and the infinities have no form in JSON, so such a score becomes null and costs one field,
// not the whole record; 0.5 stays a number.
json::Value score(float value) {
    return std::isfinite(value) ? json::Value::float32(value) : json::Value::null();
}

// Texts that are not valid UTF-8 cannot be written; the caller then gets an empty answer, never a
// broken document.
std::string write_or_empty(const json::Value & value, std::string_view fallback) {
    auto written = json::write(value);
    return written ? std::move(*written) : std::string(fallback);
}

} // namespace

json::Value model_source_json(const ModelSource & source) {
    if (const auto * url = std::get_if<UrlSource>(&source)) {
        json::Object inner;
        inner.add("url", text(url->url));
        // A missing digest is still written, as null, so the key is present in both cases.
        inner.add("sha256", url->sha256 ? text(*url->sha256) : json::Value::null());
        json::Object outer;
        outer.add("Url", json::Value::object(std::move(inner)));
        return json::Value::object(std::move(outer));
    }
    if (const auto * hub = std::get_if<HuggingFaceSource>(&source)) {
        json::Object inner;
        inner.add("repo_id", text(hub->repo_id));
        inner.add("revision", text(hub->revision));
        json::Object outer;
        outer.add("HuggingFace", json::Value::object(std::move(inner)));
        return json::Value::object(std::move(outer));
    }
    // Whatever is neither of the two kinds above ends here, so a further alternative added to the
    // variant would be written as "Local" without a compile error.
    return json::Value::string("Local");
}

json::Value model_info_json(const ModelInfo & m) {
    json::Array languages;
    for (const std::string & code : m.supported_languages)
        languages.push_back(text(code));
    json::Object o;
    o.add("id", text(m.id));
    o.add("name", text(m.name));
    o.add("description", text(m.description));
    o.add("filename", text(m.filename));
    o.add("source", model_source_json(m.source));
    o.add("size_mb", json::Value::integer(m.size_mb));
    o.add("is_downloaded", json::Value::boolean(m.is_downloaded));
    o.add("is_downloading", json::Value::boolean(m.is_downloading));
    o.add("partial_size", json::Value::integer(m.partial_size));
    o.add("accuracy_score", score(m.accuracy_score));
    o.add("speed_score", score(m.speed_score));
    o.add("supports_translation", json::Value::boolean(m.supports_translation));
    o.add("is_recommended", json::Value::boolean(m.is_recommended));
    o.add("supported_languages", json::Value::array(std::move(languages)));
    o.add("supports_language_selection", json::Value::boolean(m.supports_language_selection));
    o.add("is_custom", json::Value::boolean(m.is_custom));
    o.add("supports_streaming", json::Value::boolean(m.supports_streaming));
    o.add("supports_language_detection", json::Value::boolean(m.supports_language_detection));
    // Null when no reason is recorded; otherwise the record's own short code, such as
    // "files-unknown".
    o.add("download_unavailable",
          m.download_unavailable ? text(*m.download_unavailable) : json::Value::null());
    return json::Value::object(std::move(o));
}

// The fallback is still valid JSON, so a reader must be ready for null where it expects an object.
std::string to_json_text(const ModelInfo & info) {
    return write_or_empty(model_info_json(info), "null");
}

std::string to_json_text(const std::vector<ModelInfo> & models) {
    json::Array list;
    list.reserve(models.size());
    for (const ModelInfo & m : models)
        list.push_back(model_info_json(m));
    // The list is written as one value, so a single record with unwritable text turns the whole
    // answer into "[]", not just its own entry.
    return write_or_empty(json::Value::array(std::move(list)), "[]");
}

} // namespace sonvera::models
