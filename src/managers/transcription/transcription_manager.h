#pragma once

// The single owner of the speech model's lifecycle: loads and unloads it through the engine, keeps the
// load state the rest of the application reads, publishes "model-state-changed", unloads an idle model,
// and turns finished recordings into text.

#include "audio_toolkit/vad/build_vad.h"
#include "managers/transcription/chunked_transcriber.h"
#include "managers/transcription/language_policy.h"
#include "managers/transcription/live_feed.h"
#include "managers/transcription/merge.h"
#include "managers/transcription/ports.h"
#include "managers/transcription/prepared_run.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sonvera::transcription {

inline constexpr std::string_view model_state_changed_event = "model-state-changed";

struct ModelStateEvent {
    std::string event_type;
    std::optional<std::string> model_id;
    std::optional<std::string> model_name;
    std::optional<std::string> error;
};
std::string to_json(const ModelStateEvent & event);

// A transcription failure; `cancelled` tells a cancellation apart.
struct TranscriptionFailure {
    std::string text;
    bool cancelled = false;
};
TranscriptionFailure transcription_failed(const EngineError & error);

struct TranscriptionResult {
    std::string text;
    std::optional<std::string> language;
    std::optional<LanguageSource> source;
    // Set when a decoder guard stopped the text short: it holds what came before the cut.
    worker_protocol::OutputCut cut = worker_protocol::OutputCut::None;
};

// The sentence that tells a user why a text stopped early; empty for a whole text.
std::string_view output_cut_text(worker_protocol::OutputCut cut);

struct ModelWait {
    worker_protocol::LoadedInfo loaded;
    settings::AppSettings settings;
    std::string model_id;
    PreparedRun run;
};

struct ManagerParts {
    std::unique_ptr<TranscriptionEngine> engine;
    std::shared_ptr<ModelRegistry> models;
    std::shared_ptr<const TranscriptionAppHandle> app;
    std::shared_ptr<LanguageIdentifier> identifier = std::make_shared<NoLanguageIdentifier>();
    // The detector's language codes (empty while the catalog names no detector).
    std::vector<std::string> detector_languages;
    WallClock now_ms = system_now_ms;
    // The long-form chunker's voice-activity detector for the chosen backend.
    std::function<audio_toolkit::VadBackendResult(settings::VadBackend)> vad_factory;
    // How often the idle watcher looks; zero starts no watcher (tests call idle_check themselves).
    std::chrono::milliseconds idle_cycle = std::chrono::seconds(10);
    // The compute devices as a short-lived worker reports them; nothing when they cannot be listed.
    std::function<std::optional<std::vector<worker_protocol::DeviceInfo>>()> list_devices;
    // The monotonic clock of the live preview's periodic performance line.
    std::function<std::chrono::steady_clock::time_point()> steady_now = std::chrono::steady_clock::now;
};

struct GpuDeviceOption {
    std::string id;
    std::string name;
    std::uint64_t total_vram_mb = 0;
    bool operator==(const GpuDeviceOption &) const = default;
};
struct AvailableAccelerators {
    std::vector<std::string> accelerators;
    std::vector<GpuDeviceOption> gpu_devices;
};

class TranscriptionManager {
public:
    explicit TranscriptionManager(ManagerParts parts);
    ~TranscriptionManager();
    TranscriptionManager(const TranscriptionManager &) = delete;
    TranscriptionManager & operator=(const TranscriptionManager &) = delete;

    std::expected<void, std::string> load_model(const std::string & model_id, bool use_device_index = false,
                                                std::uint64_t device_index = 0);
    void unload_model();
    // Sends the unload and gives the wait for its acknowledgement.
    std::function<void()> release_model();
    std::optional<worker_protocol::LoadedInfo> loaded_model_info() const;
    std::optional<std::string> model_load_status() const;
    bool is_loading() const;
    void reconcile_lost_model(const std::string & model_id, const std::string & error);

    // Marks a load through the model commands as under way; refused while one is.
    std::expected<void, std::string> begin_load();
    void end_load();
    // Loads the selected model on a thread of its own unless it is loaded (or a reload was asked for).
    void load_selected_model_in_background();
    std::atomic<bool> reload_requested{false};

    void log_compute_devices();
    // The names of the parts' hooks (and the application handle's) that were left empty.
    std::vector<std::string> unconnected_hooks() const;
    std::expected<AvailableAccelerators, std::string> list_compute_devices();

    // With a run record made by live transcription, no engine run is made.
    std::expected<TranscriptionResult, TranscriptionFailure>
    transcribe(std::chrono::steady_clock::time_point start, std::vector<float> samples,
               std::optional<RunRecord> ready = std::nullopt);
    // A background job's transcription. A piece cancelled while the job itself goes on (another
    // transcription's cancel moved the engine's generation) runs again with the new generation, at most
    // `cancelled_piece_retries` times.
    std::expected<TranscriptionResult, TranscriptionFailure>
    transcribe_job(std::vector<float> samples, const std::function<bool()> & job_cancelled);
    static constexpr int cancelled_piece_retries = 2;
    std::expected<ModelWait, std::string> wait_for_model(std::span<const float> samples);
    std::expected<worker_protocol::Transcript, EngineError>
    run_engine(std::uint64_t run_counter, std::vector<float> samples,
               const worker_protocol::RunOptions & options, const std::string & model_id);
    void maybe_unload_after_transcription(std::string_view reason);
    // A cancel's end of the transcription in flight: the engine stops the worker that runs it.
    void abandon_engine_request();
    // One cycle of the idle watcher.
    void idle_check();

    // Live transcription of the dictation being recorded: starts its thread, unless one still runs.
    void start_stream();
    // The capture's audio, while a live transcription takes it.
    void forward_live_samples(std::span<const float> samples);
    // Takes the live thread's sender out, so that later audio is no longer forwarded.
    std::optional<LiveSender> take_live_feed();
    // Ends the live transcription without a result.
    void close_live_feed();
    bool live_active() const { return live_active_.load(std::memory_order_acquire); }
    // The id of the live run that owns the live cells; 0 when none does.
    std::uint64_t live_session() const { return live_session_id_.load(); }

    std::atomic<bool> jobs_active{false};

private:
    void emit(ModelStateEvent event) const;
    struct JobRetry {
        const std::function<bool()> & job_cancelled;
    };
    std::expected<TranscriptionResult, TranscriptionFailure>
    transcribe_with(std::chrono::steady_clock::time_point start, std::vector<float> samples,
                    const JobRetry * retry, std::optional<RunRecord> ready);
    std::expected<std::vector<worker_protocol::Transcript>, EngineError>
    run_pieces(std::uint64_t run_counter, std::vector<float> samples, const ModelWait & waited,
               const JobRetry * retry);
    LanguagePlan language_plan(const std::string & model_id, const worker_protocol::LoadedInfo & loaded,
                               const settings::AppSettings & settings) const;
    audio_toolkit::VadFactory chunk_vad_factory(settings::VadBackend backend) const;
    // Whether the configured detector hears speech in the input (true when it cannot tell).
    bool heard_speech(std::span<const float> samples) const;
    PreparedRun prepare_pending_run(const PendingRun & pending, std::span<const float> samples);

    void run_live_transcription(LiveChannel::Receiver commands, StopFlag stop, std::uint64_t session_id);
    void live_streaming(LiveChannel::Receiver & commands, const StopFlag & stop, const std::string & model_id,
                        const worker_protocol::LoadedInfo & loaded, const settings::AppSettings & settings);
    void live_chunking(LiveChannel::Receiver & commands, const StopFlag & stop, const std::string & model_id,
                       const worker_protocol::LoadedInfo & loaded, const settings::AppSettings & settings);
    void clear_live_feed();
    void leave_live_session(std::uint64_t session_id);
    std::expected<worker_protocol::Transcript, EngineError> run_piece(std::uint64_t & run_counter,
                                                                      std::vector<float> samples,
                                                                      const ModelWait & waited,
                                                                      const JobRetry * retry);
    std::optional<std::vector<worker_protocol::DeviceInfo>> devices();
    void watch_idle();

    ManagerParts parts_;
    mutable std::mutex current_model_mutex_;
    std::optional<std::string> current_model_id_;
    std::atomic<std::uint64_t> last_activity_ms_;
    mutable std::mutex loading_mutex_;
    std::condition_variable loading_changed_;
    bool is_loading_ = false;
    std::mutex shutdown_mutex_;
    std::condition_variable shutdown_changed_;
    bool shutdown_ = false;
    std::thread watcher_;
    // Shared with the load threads, which touch it after they are done with the manager.
    std::shared_ptr<std::atomic<int>> background_loads_ = std::make_shared<std::atomic<int>>(0);

    LiveFeed live_feed_;
    std::atomic<bool> live_active_{false};
    std::atomic<std::uint64_t> next_live_session_id_{1};
    std::atomic<std::uint64_t> live_session_id_{0};
    // Live threads still running; the manager outlives them.
    std::shared_ptr<std::atomic<int>> live_threads_ = std::make_shared<std::atomic<int>>(0);
};

} // namespace sonvera::transcription
