/*
 * Takes a speech model from absent to on disk by one of three routes: a plain address, a file of
 * the model hub, or a build from the checkpoint of the model's maker. run_model_download reads the
 * record and picks the route, and a route that already finds everything it needs announces
 * completion without registering. Otherwise it registers a cancellation token under the model id,
 * marks the record as downloading, fetches, and then clears both. The token map, behind its own
 * mutex, and the registry are shared with cancel_download, which acts on them while a routine
 * runs.
 */
#include "managers/model/model_downloads.h"

#include "catalog/catalog.h"
#include "catalog/catalog_entries.h"
#include "managers/model/builtin_models.h"
#include "managers/model/download/free_space.h"
#include "managers/model/file_checks.h"
#include "managers/model/hub_cache.h"
#include "managers/model/hub_download.h"
#include "managers/model/language_detector_path.h"
#include "managers/model/maker_download.h"
#include "managers/model/model_log.h"
#include "managers/model/model_manager.h"
#include "settings/locale.h"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace sonvera::models {
namespace {

std::string already_running_text(std::string_view id) {
    return fmt::format("Model is already downloading: {}", id);
}

// An id that is not in the registry is left alone. The lookup goes through find because operator[]
// would add an empty record for it.
void set_downloading(ModelManager & manager, std::string_view id, bool downloading) {
    manager.with_registry([&](ModelMap & models) {
        if (auto found = models.find(std::string(id)); found != models.end())
            found->second.is_downloading = downloading;
    });
}

// Codes are compared in normalised form with the first one, so variants that normalise alike count
// as one language. An empty list or a single code gives false.
bool needs_several_languages(const std::vector<std::string> & codes) {
    if (codes.size() < 2)
        return false;
    const std::string first = settings::normalize_language_code(codes.front());
    for (const std::string & code : codes)
        if (settings::normalize_language_code(code) != first)
            return true;
    return false;
}

// The catalog file the registry id names: repository, "/", file name.
struct CatalogFileMatch {
    // Both pointers lead into the catalog's own data, so a match must not outlive it; only the
    // quant is a copy.
    const catalog::CatalogModel * model;
    std::string quant;
    const catalog::CatalogFile * file;
};
// The whole id has to match: repository "a/b" with file "c.bin" is found only by "a/b/c.bin".
// Models that are not usable for speech recognition are passed over, so their ids give nullopt.
std::optional<CatalogFileMatch> catalog_file_for(std::string_view model_id) {
    for (const catalog::CatalogModel & model : catalog::catalog().models) {
        if (!catalog::is_usable_asr_model(model))
            continue;
        for (const auto & [quant, file] : model.files)
            if (fmt::format("{}/{}", model.repository, file.filename) == model_id)
                return CatalogFileMatch{&model, quant, &file};
    }
    return std::nullopt;
}

// Only the progress total uses this figure. The catalog's exact size is taken when repository and
// file name both match; otherwise the record's megabytes are converted, so 500 gives 524,288,000
// bytes and 0 gives 0.
std::uint64_t expected_model_bytes(const ModelInfo & record, const HuggingFaceSource & hub) {
    for (const catalog::CatalogEntry & entry : catalog::build_catalog_asr_entries()) {
        const auto * source = catalog::hugging_face_source(entry.source);
        if (source == nullptr || source->repo_id != hub.repo_id)
            continue;
        for (const catalog::CatalogQuantFile & file : entry.quants)
            if (file.filename == record.filename)
                return file.size;
    }
    return record.size_mb * 1'048'576;
}

// The wording of the catalog's reasons in errors; the front end has its own, translated.
std::string_view unavailable_text(std::string_view reason) {
    if (reason == catalog::unavailable_maker_not_found)
        return "its maker's files have not been found";
    if (reason == catalog::unavailable_gated)
        return "its maker shares it only on request";
    if (reason == catalog::unavailable_no_converter)
        return "its format cannot be converted yet";
    if (reason == catalog::unavailable_not_on_hub)
        return "its maker does not publish it on the model hub";
    // A reason not listed above ends here too, so a newly added one still yields a readable
    // sentence.
    return "which files its maker publishes is not known";
}

std::map<std::string, std::string> converted_metadata(const std::optional<std::string> & license) {
    if (!license)
        return {};
    return {{"general.license", *license}};
}

// The record's size is whole megabytes rounded down, so an estimate.
std::optional<std::uint64_t> record_size_limit(const ModelInfo & record) {
    // Zero means that the size is not known, and then there is no limit. The extra megabyte makes
    // up for the rounding: a record of 100 may stand for a file just short of 101, so the limit is
    // worked out from 105,906,176 bytes.
    if (record.size_mb == 0)
        return std::nullopt;
    return catalog_size_limit((record.size_mb + 1) * 1'048'576, false);
}

} // namespace

// A moved-from guard has no manager and does nothing, so handing a guard over cleans up only once.
// The mark is cleared while the id is still registered: the other way round, a new download could
// register and set its mark in between, only to lose it here.
DownloadGuard::~DownloadGuard() {
    if (manager_ == nullptr || completed_)
        return;
    set_downloading(*manager_, model_id_, false);
    unregister_download(*manager_, model_id_);
}

// The check and the insertion happen under one lock, so of two simultaneous callers with the same
// id exactly one gets a token. The copy kept in the map is the one cancel_download looks up.
std::expected<CancellationToken, std::string> register_token(ModelManager & manager, const std::string & id) {
    auto & tokens = *manager.download_cancel_tokens();
    std::lock_guard lock(tokens.mutex);
    // One registration per running download: a second one would share the partial file.
    if (tokens.tokens.contains(id))
        return std::unexpected(already_running_text(id));
    CancellationToken token;
    tokens.tokens.emplace(id, token);
    return token;
}

std::expected<Registration, std::string> register_download(ModelManager & manager, const std::string & id) {
    auto token = register_token(manager, id);
    if (!token)
        return std::unexpected(token.error());
    // The guard is created only after the token is registered. On a refusal, a guard made earlier
    // would remove the registration of the download that is already running.
    return Registration{std::move(*token), DownloadGuard(manager, id)};
}

void unregister_download(ModelManager & manager, const std::string & id) {
    auto & tokens = *manager.download_cancel_tokens();
    std::lock_guard lock(tokens.mutex);
    // Erasing an id that is not registered does nothing.
    tokens.tokens.erase(id);
}

// The answer can be out of date as soon as the lock is released. Whether a download may start is
// decided by register_token, not by asking here first.
bool download_running(ModelManager & manager, const std::string & id) {
    auto & tokens = *manager.download_cancel_tokens();
    std::lock_guard lock(tokens.mutex);
    return tokens.tokens.contains(id);
}

void cancel_download(ModelManager & manager, const std::string & id) {
    model_log().debug("ModelManager: cancel_download called for: {}", id);
    {
        // The lock covers only the lookup and the trigger. The registry, the status refresh and
        // the event come after it, so a listener that calls back into the token functions does not
        // meet a mutex this thread still holds.
        auto & tokens = *manager.download_cancel_tokens();
        std::lock_guard lock(tokens.mutex);
        if (auto found = tokens.tokens.find(id); found != tokens.tokens.end()) {
            found->second.cancel();
            model_log().info("Cancellation token triggered for: {}", id);
        } else {
            model_log().warn("No active download found for: {}", id);
        }
    }
    // These steps also run when no download was found. The registration stays until the running
    // routine returns and removes it, so a restart under the same id is refused until then.
    set_downloading(manager, id, false);
    manager.update_download_status();
    manager.app().emit(download_cancelled_event, id_payload(id));
    model_log().info("Download cancellation initiated for: {}", id);
}

std::expected<DownloadOutcome, std::string> fetch_language_detector(ModelManager & manager,
                                                                    const ProgressTarget & target,
                                                                    const CancellationToken & token) {
    const auto spec = manager.download_config().language_detector();
    if (!spec)
        return std::unexpected(std::string("The catalog names no language detector"));
    // Failing to get the lock is reported as a cancellation, not as an error. This return comes
    // before the release object exists, since there is no lock to give back.
    if (!manager.language_detector_lock().acquire(token))
        return DownloadOutcome::cancelled;
    struct Release {
        DetectorLock & lock;
        ~Release() { lock.release(); }
    } release{manager.language_detector_lock()};
    // Looked up only once the lock is held: a download that waited here may find the detector that
    // the previous holder has just fetched, and then needs no second copy.
    if (language_detector_path(manager, *spec))
        return DownloadOutcome::completed;
    // A detector with a maker is built from the maker's checkpoint and never reaches the hub
    // request below. Of the progress target only the id is passed on.
    if (spec->maker)
        return build_from_maker(manager,
                                MakerBuild{target.id, *spec->maker, spec->quant, spec->filename,
                                           converted_metadata(spec->license), false},
                                token);
    HubFileRequest request;
    request.target = target;
    request.mirrors = model_mirrors(manager.download_config().mirror_base_url, spec->repository,
                                    spec->revision, spec->filename, spec->sha256, spec->size);
    request.label = "the language detector";
    request.repository = spec->repository;
    request.revision = spec->revision;
    request.filename = spec->filename;
    // The digest has to be set before the size limit, which depends on whether there is one.
    request.expected_sha256 = published_digest(spec->sha256);
    request.size_limit = catalog_size_limit(spec->size, request.expected_sha256.has_value());
    return download_file(manager, request, token);
}

namespace {

// A file at a plain address: resumed into its partial file, verified, then renamed.
std::expected<void, DownloadError> download_url_model(ModelManager & manager, const ModelInfo & record,
                                                      const UrlSource & source) {
    const std::string & model_id = record.id;
    const EmitEvent emit = manager.emitter();
    const auto fail = [](std::string text) { return std::unexpected(DownloadError{std::move(text), false}); };
    const fs::path final_path = manager.models_dir() / record.filename;
    const fs::path partial = fs::path(final_path.string() + ".partial");
    // With an empty file name the final path would be the models folder itself, which must not
    // pass for a finished model.
    if (!record.filename.empty() && path_info_readable(final_path)) {
        std::error_code ignored;
        // The finished file makes the partial one useless. A failed removal is ignored because the
        // model is usable either way.
        fs::remove(partial, ignored);
        manager.update_download_status();
        emit(download_complete_event, id_payload(model_id));
        return {};
    }
    auto registration = register_download(manager, model_id);
    if (!registration)
        return std::unexpected(DownloadError{registration.error(), true});
    set_downloading(manager, model_id, true);
    auto outcome =
        download_with_resume(emit,
                             ResumableRequest{ProgressTarget{std::nullopt, model_id, 0}, source.url, partial,
                                              std::nullopt, source.sha256, record_size_limit(record)},
                             registration->token, manager.download_config().transfer);
    if (!outcome)
        return fail(outcome.error());
    // A cancellation counts as success without a completion event, because cancel_download sends
    // the event for it. The guard clears the mark and the registration, and this routine leaves
    // the partial file for a later resume.
    if (*outcome == DownloadOutcome::cancelled) {
        model_log().info("Download cancelled for: {}", model_id);
        return {};
    }
    std::error_code ec;
    // The check runs on the partial file, so one that does not load never gets the final name. It
    // is also removed, as the next attempt would otherwise resume from it. Without a configured
    // check this step is skipped.
    if (const ModelLoadCheck & check_loads = manager.download_config().check_loads) {
        if (auto loaded = check_loads(partial); !loaded) {
            model_log().warn("Downloaded file for {} does not load; removing it: {}", model_id,
                             loaded.error());
            fs::remove(partial, ec);
            return fail(
                fmt::format("The downloaded file for {} does not load: {}", model_id, loaded.error()));
        }
    }
    // Both paths are in the same folder, so the rename makes the complete file appear under its
    // final name in one step. If it fails, the partial file stays.
    fs::rename(partial, final_path, ec);
    if (ec)
        return fail(io_error_text(ec));
    // Comes before the clean-up below. Once the id is unregistered a new download may take it, and
    // a guard still armed would remove that newer registration on return.
    registration->guard.complete();
    // This route writes the result into the record itself, in one visit to the registry. If the
    // record has gone in the meantime, nothing is written but completion is still announced.
    manager.with_registry([&](ModelMap & models) {
        if (auto found = models.find(model_id); found != models.end()) {
            found->second.is_downloaded = true;
            found->second.is_downloading = false;
            found->second.partial_size = 0;
        }
    });
    unregister_download(manager, model_id);
    emit(download_complete_event, id_payload(model_id));
    model_log().info("Successfully downloaded model {} to {}", model_id, final_path.string());
    return {};
}

// A file of the model hub, after the language detector when the model needs one.
std::expected<void, DownloadError> download_hub_model(ModelManager & manager, const ModelInfo & record,
                                                      const HuggingFaceSource & hub) {
    const std::string & model_id = record.id;
    const EmitEvent emit = manager.emitter();
    const auto fail = [](std::string text) { return std::unexpected(DownloadError{std::move(text), false}); };
    // The hub cache folders and the models folder both count, so a file placed in either one
    // avoids a download.
    const bool present =
        first_existing_file(manager.hub_cache_roots(), hub.repo_id, hub.revision, record.filename) ||
        (!record.filename.empty() && path_info_readable(manager.models_dir() / record.filename));
    const auto detector = manager.download_config().language_detector();
    // Wanted only for a model that cannot detect the language itself, covers more than one, and
    // finds no detector on disk. If the catalog names no detector, the model is fetched without
    // one.
    const bool detector_needed = !record.supports_language_detection &&
                                 needs_several_languages(record.supported_languages) && detector &&
                                 !language_detector_path(manager, *detector);
    if (!detector_needed && present) {
        manager.update_download_status();
        emit(download_complete_event, id_payload(model_id));
        return {};
    }
    // A catalog model is made from its maker's checkpoint; one the catalog cannot fetch says so at once.
    const std::optional<CatalogFileMatch> match = catalog_file_for(model_id);
    // Refused before registering, so there is no mark or token to undo. A model that is present
    // but lacks its detector passes, since only the detector is to be fetched.
    if (match && !present)
        if (auto reason = catalog::download_unavailable_reason(*match->model))
            return fail(fmt::format("{} cannot be downloaded: {}", record.name, unavailable_text(*reason)));
    auto registration = register_download(manager, model_id);
    if (!registration)
        return std::unexpected(DownloadError{registration.error(), true});
    set_downloading(manager, model_id, true);

    // Lets both fetches share one progress count. With a detector of 1,000 bytes and a model of
    // 9,000, the first reports against a total of 10,000 and a hub download then starts at offset
    // 1,000.
    std::uint64_t offset = 0;
    if (detector_needed) {
        const std::uint64_t model_bytes = present ? 0 : expected_model_bytes(record, hub);
        auto fetched = fetch_language_detector(
            manager, ProgressTarget{detector->size + model_bytes, model_id, 0}, registration->token);
        if (fetched && *fetched == DownloadOutcome::cancelled) {
            model_log().info("HF download cancelled for: {}", model_id);
            return {};
        }
        // A missing detector does not stop the model: the failure is logged, the offset stays 0
        // and the run can still end as completed. Only a cancellation ends it, since both steps
        // share one token.
        if (!fetched)
            model_log().warn("Language detector download failed; continuing with {}: {}", model_id,
                             fetched.error());
        else
            offset = detector->size;
    }
    // Building from the maker comes before the hub file. When the model was already present
    // neither branch runs, and control goes straight to the completion steps.
    if (!present && match && match->model->source) {
        const MakerBuild build{model_id, *match->model->source, match->quant, record.filename,
                               converted_metadata(match->model->license)};
        auto built = build_from_maker(manager, build, registration->token);
        if (!built)
            return fail(built.error());
        if (*built == DownloadOutcome::cancelled)
            return {};
    } else if (!present) {
        HubFileRequest request;
        request.target = ProgressTarget{std::nullopt, model_id, offset};
        if (match) {
            request.mirrors = model_mirrors(manager.download_config().mirror_base_url,
                                            match->model->repository, match->model->revision,
                                            match->file->filename, match->file->sha256, match->file->size);
            request.expected_sha256 = published_digest(match->file->sha256);
            request.size_limit = catalog_size_limit(match->file->size, request.expected_sha256.has_value());
        } else {
            // A file outside the catalog has no published digest here, so only the record's rough
            // size bounds it, and a size of 0 gives no bound.
            request.size_limit = record_size_limit(record);
        }
        request.label = model_id;
        request.repository = hub.repo_id;
        request.revision = hub.revision;
        request.filename = record.filename;
        request.speech_model = true;
        auto downloaded = download_file(manager, request, registration->token);
        if (!downloaded)
            return fail(downloaded.error());
        if (*downloaded == DownloadOutcome::cancelled)
            return {};
    }
    registration->guard.complete();
    set_downloading(manager, model_id, false);
    unregister_download(manager, model_id);
    // The status is refreshed before the event, so a listener that reads the model list in
    // response does not see the state from before the download.
    manager.update_download_status();
    emit(download_complete_event, id_payload(model_id));
    model_log().info("HF model {} downloaded", model_id);
    return {};
}

// A built-in Whisper file, made from the checkpoint of its catalog model's maker. A file already in the
// models folder (an older download of the same name included) counts as downloaded.
std::expected<void, DownloadError> download_builtin_model(ModelManager & manager, const ModelInfo & record,
                                                          const BuiltinMakerRoad & road) {
    const std::string & model_id = record.id;
    const EmitEvent emit = manager.emitter();
    const auto fail = [](std::string text) { return std::unexpected(DownloadError{std::move(text), false}); };
    const fs::path final_path = manager.models_dir() / record.filename;
    // What the old direct download left cannot be resumed into a conversion.
    const auto drop_direct_partial = [&] {
        std::error_code ignored;
        fs::remove(fs::path(final_path.string() + ".partial"), ignored);
    };
    if (path_info_readable(final_path)) {
        drop_direct_partial();
        manager.update_download_status();
        emit(download_complete_event, id_payload(model_id));
        return {};
    }
    const catalog::CatalogModel * maker = catalog::catalog_model(road.catalog_model_id);
    if (maker == nullptr)
        return fail(fmt::format("{} cannot be downloaded: {}", record.name,
                                unavailable_text(catalog::unavailable_maker_not_found)));
    // Both refusals come before registration. The build below reads maker->source without a test
    // of its own and relies on this one having turned away a model that has none.
    if (auto reason = catalog::download_unavailable_reason(*maker))
        return fail(fmt::format("{} cannot be downloaded: {}", record.name, unavailable_text(*reason)));
    auto registration = register_download(manager, model_id);
    if (!registration)
        return std::unexpected(DownloadError{registration.error(), true});
    set_downloading(manager, model_id, true);
    const MakerBuild build{model_id, *maker->source, std::string(road.quantisation), record.filename,
                           converted_metadata(maker->license)};
    auto built = build_from_maker(manager, build, registration->token);
    if (!built)
        return fail(built.error());
    if (*built == DownloadOutcome::cancelled)
        return {};
    // Dropped only after the build has succeeded; a failed or cancelled build leaves the old
    // partial file where it is.
    drop_direct_partial();
    registration->guard.complete();
    set_downloading(manager, model_id, false);
    unregister_download(manager, model_id);
    manager.update_download_status();
    emit(download_complete_event, id_payload(model_id));
    model_log().info("Successfully downloaded model {} to {}", model_id, final_path.string());
    return {};
}

} // namespace

std::expected<void, DownloadError> run_model_download(ModelManager & manager, const std::string & model_id) {
    const auto fail = [](std::string text) { return std::unexpected(DownloadError{std::move(text), false}); };
    // The record is a copy, so the long download works with steady values while the registry
    // changes. Results are written back by id.
    const std::optional<ModelInfo> record = manager.get_model_info(model_id);
    if (!record)
        return fail(fmt::format("Model not found: {}", model_id));
    if (std::holds_alternative<LocalSource>(record->source))
        return fail("No download source for model");
    // Tested before the source kinds, so a built-in model takes the maker's route whatever source
    // its record holds. A custom model that shares the id keeps its own source.
    if (const auto road = builtin_maker_road(model_id); road && !record->is_custom)
        return download_builtin_model(manager, *record, *road);
    if (const auto * url = std::get_if<UrlSource>(&record->source))
        return download_url_model(manager, *record, *url);
    // Only the hub source should be left at this point; std::get throws if the variant holds any
    // other kind, so a new kind needs its own branch above.
    return download_hub_model(manager, *record, std::get<HuggingFaceSource>(record->source));
}

} // namespace sonvera::models
