/*
 * Reads the catalog's JSON text into typed records and stops at the first error. parse_catalog
 * parses the text, then read_catalog descends through models, files, sources and results, with a
 * reader function for each kind of record. A reader opens a Record over its JSON object, which
 * checks the type and repeated keys, and then takes the fields one by one. Errors travel upwards
 * through TRY_ASSIGN, so the caller gets either a complete catalog or a message.
 */
#include "catalog/catalog_parse.h"

#include "json/decode.h"
#include "json/reader.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace sonvera::catalog {
namespace {

using json::Error;
using json::Object;
using json::Value;

template <typename T> using Result = std::expected<T, Error>;

// One record: repeated listed keys are refused, unlisted keys skipped.
class Record {
public:
    // TRY_ASSIGN assigns to a variable declared beforehand, hence the empty state. Nothing may be
    // looked up until open() has supplied a value, as value_ is null before that.
    Record() = default;
    // `expected` names the record in the type error. A key missing from `fields` can still be
    // looked up, but a repeat of it is not refused.
    static Result<Record> open(const Value & v, std::string_view expected,
                               std::span<const std::string_view> fields) {
        if (!v.is_object())
            return std::unexpected(json::invalid_type(v, expected));
        if (auto refused = json::refuse_repeated_fields(v.as_object(), fields); !refused)
            return std::unexpected(refused.error());
        return Record(v);
    }

    Result<const Value *> required(std::string_view key) const {
        if (const Value * found = value_->as_object().find(key))
            return found;
        // A missing key has no position of its own, so the error carries that of the enclosing
        // object.
        return std::unexpected(json::missing_field(key, value_->position()));
    }
    const Value * optional(std::string_view key) const { return value_->as_object().find(key); }

private:
    explicit Record(const Value & v) : value_(&v) {}
    // Borrowed from the parsed document, which must outlive the record.
    const Value * value_ = nullptr;
};

// Returns from the enclosing function on error, so it only fits functions whose result can be
// built from that error. The do-while makes it one statement, which lets it stand under an `if`
// without braces. A comma outside parentheses, as between two template arguments, would split
// `expression`.
#define TRY_ASSIGN(target, expression)                                                                       \
    do {                                                                                                     \
        auto result_ = (expression);                                                                         \
        if (!result_)                                                                                        \
            return std::unexpected(std::move(result_.error()));                                              \
        target = std::move(*result_);                                                                        \
    } while (false)

Result<std::string> required_string(const Record & r, std::string_view key) {
    const Value * v = nullptr;
    TRY_ASSIGN(v, r.required(key));
    return json::read_string(*v);
}

Result<bool> required_bool(const Record & r, std::string_view key) {
    const Value * v = nullptr;
    TRY_ASSIGN(v, r.required(key));
    return json::read_bool(*v);
}

// Absent and null are both none.
Result<std::optional<std::string>> optional_string(const Record & r, std::string_view key) {
    const Value * v = r.optional(key);
    if (v == nullptr || v->is_null())
        return std::optional<std::string>();
    std::string text;
    TRY_ASSIGN(text, json::read_string(*v));
    return std::optional<std::string>(std::move(text));
}

// Null counts as absent here too, so a figure that was not measured can be written either way.
Result<std::optional<double>> optional_f64(const Record & r, std::string_view key) {
    const Value * v = r.optional(key);
    if (v == nullptr || v->is_null())
        return std::optional<double>();
    double d = 0;
    TRY_ASSIGN(d, json::read_f64(*v));
    return std::optional<double>(d);
}

// A map object: the last occurrence of a name wins.
template <typename T, typename ReadOne>
Result<std::map<std::string, T>> read_map(const Value & v, ReadOne read_one) {
    if (!v.is_object())
        return std::unexpected(json::invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (const json::Member * member : json::members_by_name(v.as_object())) {
        T item;
        TRY_ASSIGN(item, read_one(member->value));
        out.insert_or_assign(member->name, std::move(item));
    }
    return out;
}

Result<CatalogCaps> read_caps(const Value & v) {
    static constexpr std::array<std::string_view, 4> fields = {"streaming", "translate", "languageDetection",
                                                               "timestamps"};
    Record r;
    TRY_ASSIGN(r, Record::open(v, "struct CatalogCaps", fields));
    CatalogCaps caps;
    TRY_ASSIGN(caps.streaming, required_bool(r, "streaming"));
    TRY_ASSIGN(caps.translate, required_bool(r, "translate"));
    TRY_ASSIGN(caps.languageDetection, required_bool(r, "languageDetection"));
    // The one capability that may be left out; the default in CatalogCaps then stands.
    if (const Value * t = r.optional("timestamps"))
        TRY_ASSIGN(caps.timestamps, json::read_bool(*t));
    return caps;
}

Result<CatalogFile> read_file(const Value & v) {
    static constexpr std::array<std::string_view, 3> fields = {"filename", "size", "sha256"};
    Record r;
    TRY_ASSIGN(r, Record::open(v, "struct CatalogFile", fields));
    CatalogFile file;
    TRY_ASSIGN(file.filename, required_string(r, "filename"));
    const Value * size = nullptr;
    TRY_ASSIGN(size, r.required("size"));
    TRY_ASSIGN(file.size, json::read_u64(*size));
    TRY_ASSIGN(file.sha256, required_string(r, "sha256"));
    return file;
}

bool is_lower_hex(std::string_view text) {
    // True for an empty string as well, so a caller that needs digits must check the length
    // itself.
    return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Letters, digits, "-", "_" and "."; not empty, not leading with a dot.
bool is_plain_name(std::string_view name) {
    if (name.empty() || name.front() == '.')
        return false;
    // Compared by ASCII ranges, so the locale plays no part and bytes outside ASCII are refused.
    for (unsigned char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.'))
            return false;
    return true;
}

// Plain names joined by "/": nothing that could climb out of a snapshot folder.
bool is_plain_path(std::string_view path) {
    for (std::size_t start = 0;;) {
        const auto slash = path.find('/', start);
        // Checks one segment per turn. "a/b.bin" passes as "a" and "b.bin"; "../x" fails on the
        // leading dot; "a//b", "/a" and "a/" fail on an empty segment.
        if (!is_plain_name(path.substr(start, slash == std::string_view::npos ? slash : slash - start)))
            return false;
        if (slash == std::string_view::npos)
            return true;
        start = slash + 1;
    }
}

// A required string whose text must pass `valid`.
Result<std::string> checked_string(const Record & r, std::string_view key, bool (*valid)(std::string_view),
                                   std::string_view expected) {
    const Value * v = nullptr;
    TRY_ASSIGN(v, r.required(key));
    std::string text;
    TRY_ASSIGN(text, json::read_string(*v));
    if (!valid(text))
        return std::unexpected(json::invalid_value(*v, expected));
    return text;
}

bool is_repository_id(std::string_view id) {
    // Split at the first slash. A second one lands in the name part, where is_plain_name refuses
    // it, so "org/name" passes and "org/name/x" does not.
    const auto slash = id.find('/');
    return slash != std::string_view::npos && is_plain_name(id.substr(0, slash)) &&
           is_plain_name(id.substr(slash + 1));
}

bool is_source_revision(std::string_view revision) {
    // Either the word "main" or a full commit id of 40 lower-case hex digits; shortened or
    // upper-case ids are refused.
    return revision == "main" || (revision.size() == 40 && is_lower_hex(revision));
}

bool is_not_empty(std::string_view text) {
    return !text.empty();
}

Result<MakerSource> read_source(const Value & v) {
    static constexpr std::array<std::string_view, 5> fields = {"repository", "revision", "files", "format",
                                                               "converter"};
    Record r;
    TRY_ASSIGN(r, Record::open(v, "struct MakerSource", fields));
    MakerSource source;
    TRY_ASSIGN(source.repository, checked_string(r, "repository", is_repository_id, "a repository org/name"));
    TRY_ASSIGN(source.revision, checked_string(r, "revision", is_source_revision, "a commit id or `main`"));
    const Value * files = nullptr;
    TRY_ASSIGN(files, r.required("files"));
    TRY_ASSIGN(source.files, json::read_strings(*files));
    if (source.files.empty())
        return std::unexpected(json::invalid_length(0, "at least one file", files->position()));
    // Index i is used on both the decoded list and the JSON array, so the error points at the
    // offending entry. This relies on read_strings giving one string per element, in order.
    for (std::size_t i = 0; i < source.files.size(); ++i)
        if (!is_plain_path(source.files[i]))
            return std::unexpected(
                json::invalid_value(files->as_array()[i], "a relative path of plain names"));
    TRY_ASSIGN(source.format, checked_string(r, "format", is_not_empty, "a format name"));
    TRY_ASSIGN(source.converter, checked_string(r, "converter", is_not_empty, "a converter name"));
    return source;
}

// The closed set of reasons a catalog may give. A new reason must be added here, or the parser
// refuses the catalog that uses it.
constexpr std::array<std::string_view, 5> unavailable_reasons = {
    unavailable_maker_not_found, unavailable_gated, unavailable_files_unknown, unavailable_no_converter,
    unavailable_not_on_hub};

Result<CatalogModel> read_model(const Value & v) {
    // Each key read below belongs in this list, or a repeat of it would not be refused. The order
    // of the reads decides which error is reported for a model that has several.
    static constexpr std::array<std::string_view, 15> fields = {
        "id",    "name", "description", "repository", "revision", "family",      "languages", "capabilities",
        "quant", "role", "minEngine",   "files",      "source",   "unavailable", "license"};
    Record r;
    TRY_ASSIGN(r, Record::open(v, "struct CatalogModel", fields));
    CatalogModel m;
    TRY_ASSIGN(m.id, required_string(r, "id"));
    TRY_ASSIGN(m.name, required_string(r, "name"));
    TRY_ASSIGN(m.description, required_string(r, "description"));
    TRY_ASSIGN(m.repository, required_string(r, "repository"));
    TRY_ASSIGN(m.revision, required_string(r, "revision"));
    TRY_ASSIGN(m.family, required_string(r, "family"));
    const Value * languages = nullptr;
    TRY_ASSIGN(languages, r.required("languages"));
    TRY_ASSIGN(m.languages, json::read_strings(*languages));
    const Value * caps = nullptr;
    TRY_ASSIGN(caps, r.required("capabilities"));
    TRY_ASSIGN(m.capabilities, read_caps(*caps));
    TRY_ASSIGN(m.quant, required_string(r, "quant"));
    TRY_ASSIGN(m.role, required_string(r, "role"));
    TRY_ASSIGN(m.minEngine, optional_string(r, "minEngine"));
    const Value * files = nullptr;
    TRY_ASSIGN(files, r.required("files"));
    TRY_ASSIGN(m.files, read_map<CatalogFile>(*files, read_file));
    // Absent means no source, but an explicit null is refused, because read_source wants an
    // object. For `unavailable` below, null is the same as absent.
    if (const Value * source = r.optional("source"))
        TRY_ASSIGN(m.source, read_source(*source));
    TRY_ASSIGN(m.unavailable, optional_string(r, "unavailable"));
    // Compared with the list only when present. The lookup for the position cannot give null here,
    // as a reason was just read from the same key.
    if (m.unavailable && std::ranges::find(unavailable_reasons, *m.unavailable) == unavailable_reasons.end())
        return std::unexpected(json::unknown_variant(*m.unavailable, unavailable_reasons,
                                                     r.optional("unavailable")->position()));
    // A model may have a source, a reason or neither, but not both: a source means it can be
    // downloaded, which contradicts a reason why it cannot. With neither,
    // download_unavailable_reason falls back on a general reason.
    if (m.source && m.unavailable)
        return std::unexpected(json::invalid_value("a model with a source and a reason it is unavailable",
                                                   "one of the two", v.position()));
    TRY_ASSIGN(m.license, optional_string(r, "license"));
    return m;
}

Result<AccuracyCell> read_cell(const Value & v) {
    static constexpr std::array<std::string_view, 1> fields = {"error"};
    Record r;
    TRY_ASSIGN(r, Record::open(v, "struct AccuracyCell", fields));
    const Value * error = nullptr;
    // Required, so accuracy_score_of can count on a figure in each cell it finds.
    TRY_ASSIGN(error, r.required("error"));
    AccuracyCell cell;
    TRY_ASSIGN(cell.error, json::read_f64(*error));
    return cell;
}

Result<ModelResults> read_results(const Value & v) {
    static constexpr std::array<std::string_view, 2> fields = {"accuracy", "performance"};
    static constexpr std::array<std::string_view, 2> speed_fields = {"accelerated", "cpu"};
    Record r;
    TRY_ASSIGN(r, Record::open(v, "struct ModelResults", fields));
    ModelResults results;
    // Results may hold accuracy, speed, both or neither. What is absent stays empty, and the
    // scoring code has a fixed value for that case.
    if (const Value * accuracy = r.optional("accuracy"))
        TRY_ASSIGN(results.accuracy, read_map<AccuracyCell>(*accuracy, read_cell));
    if (const Value * performance = r.optional("performance")) {
        Record p;
        TRY_ASSIGN(p, Record::open(*performance, "struct Performance", speed_fields));
        TRY_ASSIGN(results.performance.accelerated, optional_f64(p, "accelerated"));
        TRY_ASSIGN(results.performance.cpu, optional_f64(p, "cpu"));
    }
    return results;
}

Result<Catalog> read_catalog(const Value & v) {
    static constexpr std::array<std::string_view, 5> fields = {"schema", "murmexCpp", "languageDetector",
                                                               "models", "results"};
    Record r;
    TRY_ASSIGN(r, Record::open(v, "struct Catalog", fields));
    Catalog catalog;
    const Value * schema = nullptr;
    TRY_ASSIGN(schema, r.required("schema"));
    TRY_ASSIGN(catalog.schema, json::read_u32(*schema));
    TRY_ASSIGN(catalog.murmexCpp, required_string(r, "murmexCpp"));
    TRY_ASSIGN(catalog.languageDetector, optional_string(r, "languageDetector"));
    const Value * models = nullptr;
    TRY_ASSIGN(models, r.required("models"));
    if (!models->is_array())
        return std::unexpected(json::invalid_type(*models, "a sequence"));
    catalog.models.reserve(models->as_array().size());
    // Catalog order is kept, and lookups depend on it: the first model with a given id wins.
    for (const Value & model : models->as_array()) {
        CatalogModel m;
        TRY_ASSIGN(m, read_model(model));
        catalog.models.push_back(std::move(m));
    }
    // Keyed by model id. The keys are not matched against the models read above, so an id that no
    // model has is accepted.
    if (const Value * results = r.optional("results"))
        TRY_ASSIGN(catalog.results, read_map<ModelResults>(*results, read_results));
    return catalog;
}

} // namespace

std::expected<Catalog, std::string> parse_catalog(std::string_view text) {
    // Syntax errors and shape errors share this wording: the fixed part states the requirement,
    // and the part after the colon says how it was broken.
    auto fail = [](const Error & error) {
        return std::unexpected(fmt::format(
            "bundled catalog.json is valid JSON matching the catalog schema: {}", error.to_string()));
    };
    auto document = json::parse(text);
    if (!document)
        return fail(document.error());
    auto catalog = read_catalog(*document);
    if (!catalog)
        return fail(catalog.error());
    // Comes after the full read, so a catalog of another schema gets this message only if its
    // shape still fits; otherwise read_catalog's error is reported first.
    if (catalog->schema != supported_catalog_schema)
        return std::unexpected(
            fmt::format("bundled catalog.json has an unsupported schema: found {}, expected {}",
                        catalog->schema, supported_catalog_schema));
    return std::move(*catalog);
}

} // namespace sonvera::catalog
