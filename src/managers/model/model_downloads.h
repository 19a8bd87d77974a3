#pragma once

#include "managers/model/download/cancellation_token.h"
#include "managers/model/download/progress.h"
#include "managers/model/download/resumable_download.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sonvera::models {

class ModelManager;

inline constexpr std::string_view language_detector_download_id = "language-detector";

// Puts a model's download state back in order when its routine ends without completing: the record's
// downloading mark is cleared and its registration removed.
class DownloadGuard {
public:
    DownloadGuard(ModelManager & manager, std::string model_id)
        : manager_(&manager), model_id_(std::move(model_id)) {}
    DownloadGuard(DownloadGuard && other) noexcept
        : manager_(std::exchange(other.manager_, nullptr)), model_id_(std::move(other.model_id_)),
          completed_(other.completed_) {}
    DownloadGuard(const DownloadGuard &) = delete;
    DownloadGuard & operator=(const DownloadGuard &) = delete;
    DownloadGuard & operator=(DownloadGuard &&) = delete;
    ~DownloadGuard();
    void complete() { completed_ = true; }

private:
    ModelManager * manager_;
    std::string model_id_;
    bool completed_ = false;
};

struct Registration {
    CancellationToken token;
    DownloadGuard guard;
};

// A fresh token under the id. A download that already runs under the id keeps its registration and the
// second one is refused ("Model is already downloading: {}").
std::expected<Registration, std::string> register_download(ModelManager & manager, const std::string & id);
// The same without a guard, for the stand-alone detector download.
std::expected<CancellationToken, std::string> register_token(ModelManager & manager, const std::string & id);
void unregister_download(ModelManager & manager, const std::string & id);
bool download_running(ModelManager & manager, const std::string & id);

// Triggers the id's token, clears its mark, refreshes the status and tells the front end. Never fails.
void cancel_download(ModelManager & manager, const std::string & id);

// The shared language detector: found on disk, or fetched now (one fetch at a time).
std::expected<DownloadOutcome, std::string> fetch_language_detector(ModelManager & manager,
                                                                    const ProgressTarget & target,
                                                                    const CancellationToken & token);

// A download refused because one runs under the same id; the caller sends no failure event for it.
struct DownloadError {
    std::string message;
    bool already_running = false;
};

// Takes one model of the registry from absent to on disk.
std::expected<void, DownloadError> run_model_download(ModelManager & manager, const std::string & model_id);

} // namespace sonvera::models
