/*
 * Feeds history entries from two queues to one worker thread and reports each job's progress as
 * events. enqueue() and cancel_entry() change the queues under lock_, while run_loop() moves an
 * entry from a queue into current_, runs it and clears current_ again. The set of pending jobs is
 * written to a file as it changes, and start() reads that file back before the worker exists, so
 * interrupted jobs are queued again. Events and tray refreshes are sent after lock_ is released,
 * because the mutex is not recursive and a hook that called active() would otherwise deadlock.
 */
#include "managers/transcription_jobs/transcription_jobs.h"

#include "managers/transcription/log.h"
#include "managers/transcription_jobs/pending_jobs.h"
#include "managers/unconnected_hooks.h"

#include <algorithm>

namespace sonvera::transcription_jobs {

using transcription::log_to;

TranscriptionJobs::TranscriptionJobs(JobParts parts) : parts_(std::move(parts)) {}

TranscriptionJobs::~TranscriptionJobs() {
    {
        // stopping_ changes under the lock so that a worker between testing its wait condition and
        // falling asleep cannot miss the wake-up. Setting it also freezes the pending-jobs file,
        // which therefore still lists the job cancelled here.
        std::lock_guard guard(lock_);
        stopping_ = true;
        stop_ = true;
        if (current_)
            *current_->cancelled = true;
    }
    wakeup_.notify_all();
    // The thread is joinable only if start() got as far as creating it. The join lasts until the
    // running job returns.
    if (thread_.joinable())
        thread_.join();
}

void TranscriptionJobs::start() {
    {
        std::lock_guard guard(lock_);
        if (thread_.joinable() || stopping_)
            return;
    }
    // This runs without the lock because resume_pending_jobs() takes lock_ itself. The conditions
    // are tested again afterwards, since another start() or the destructor may have held the lock
    // in between.
    resume_pending_jobs();
    std::lock_guard guard(lock_);
    if (thread_.joinable() || stopping_)
        return;
    thread_ = std::thread([this] { run_loop(); });
    pthread_setname_np(thread_.native_handle(), "transcription-jobs");
}

bool TranscriptionJobs::active() const {
    std::lock_guard guard(lock_);
    return current_ || !retry_queue_.empty() || !file_queue_.empty();
}

void TranscriptionJobs::mirror_active_locked() {
    const bool active = current_ || !retry_queue_.empty() || !file_queue_.empty();
    if (parts_.transcription)
        if (auto manager = parts_.transcription())
            manager->jobs_active = active;
}

void TranscriptionJobs::save_pending_locked() {
    // A job cut off by the queue's own end stays pending for the next start.
    if (parts_.pending_jobs_file.empty() || stopping_)
        return;
    // The running job is listed first, then retries, then files, so reading the list back in order
    // puts an interrupted job at the front of its queue again.
    std::vector<PendingJob> jobs;
    const auto restarts = [&](std::int64_t id) {
        auto found = restarts_.find(id);
        return found == restarts_.end() ? 0 : found->second;
    };
    if (current_)
        jobs.push_back({current_->entry_id, current_->retry, restarts(current_->entry_id)});
    for (auto id : retry_queue_)
        jobs.push_back({id, true, restarts(id)});
    for (auto id : file_queue_)
        jobs.push_back({id, false, restarts(id)});
    // Counts of entries that are no longer pending are forgotten, so an entry that finished and is
    // queued again later starts from 0 restarts.
    std::erase_if(restarts_, [&](const auto & kept) {
        return std::none_of(jobs.begin(), jobs.end(),
                            [&](const PendingJob & job) { return job.entry_id == kept.first; });
    });
    if (auto written = write_pending_jobs(parts_.pending_jobs_file, jobs); !written)
        log_to(jobs_target, spdlog::level::err, "Failed to keep the pending transcription jobs: {}",
               written.error());
}

void TranscriptionJobs::resume_pending_jobs() {
    if (parts_.pending_jobs_file.empty())
        return;
    auto pending = read_pending_jobs(parts_.pending_jobs_file);
    if (!pending) {
        log_to(jobs_target, spdlog::level::warn, "Pending transcription jobs not resumed: {}",
               pending.error());
        return;
    }
    std::vector<std::int64_t> resumed;
    {
        std::lock_guard guard(lock_);
        for (const auto & job : *pending) {
            // The stored count is the number of earlier resumptions. The first run was cut off
            // too, which is why the message adds one: a job with restarts 2 was interrupted 3
            // times.
            if (job.restarts >= max_job_restarts) {
                log_to(jobs_target, spdlog::level::warn,
                       "Transcription of history entry {} was cut off {} times; not resuming it",
                       job.entry_id, job.restarts + 1);
                continue;
            }
            auto & queue = job.retry ? retry_queue_ : file_queue_;
            // An entry queued before start() may also be in the file; it keeps its place and is
            // not counted as resumed.
            if (std::find(queue.begin(), queue.end(), job.entry_id) != queue.end())
                continue;
            queue.push_back(job.entry_id);
            restarts_[job.entry_id] = job.restarts + 1;
            resumed.push_back(job.entry_id);
        }
        mirror_active_locked();
        // Saving here puts the raised counts on disk before a job runs. If a job brings the whole
        // process down, that attempt is already counted, and the limit ends the cycle.
        save_pending_locked();
    }
    if (resumed.empty())
        return;
    log_to(jobs_target, spdlog::level::info,
           "Resuming {} transcription job(s) interrupted when the application last stopped", resumed.size());
    for (auto id : resumed)
        emit(id, JobQueued{});
    refresh_tray();
}

void TranscriptionJobs::enqueue(std::int64_t entry_id, bool retry) {
    {
        std::lock_guard guard(lock_);
        const auto queued = [&](const std::deque<std::int64_t> & queue) {
            return std::find(queue.begin(), queue.end(), entry_id) != queue.end();
        };
        // An entry that is running or waiting in either queue is left as it is, even if `retry`
        // differs, and no second JobQueued event is sent.
        if ((current_ && current_->entry_id == entry_id) || queued(retry_queue_) || queued(file_queue_))
            return;
        (retry ? retry_queue_ : file_queue_).push_back(entry_id);
        mirror_active_locked();
        save_pending_locked();
    }
    emit(entry_id, JobQueued{});
    refresh_tray();
    wakeup_.notify_all();
}

void TranscriptionJobs::cancel_entry(std::int64_t entry_id) {
    bool removed = false;
    bool idle = false;
    {
        std::lock_guard guard(lock_);
        for (auto * queue : {&retry_queue_, &file_queue_}) {
            const auto before = queue->size();
            std::erase(*queue, entry_id);
            removed = removed || queue->size() != before;
        }
        // A running job is only flagged here. run_loop() clears current_, rewrites the file and
        // sends JobFinished once the job has returned, which is why this method goes on only when
        // a queued job was removed.
        if (current_ && current_->entry_id == entry_id)
            *current_->cancelled = true;
        mirror_active_locked();
        if (removed)
            save_pending_locked();
        idle = !current_ && retry_queue_.empty() && file_queue_.empty();
    }
    if (!removed)
        return;
    if (idle)
        unload_if_idle();
    refresh_tray();
    emit(entry_id, JobFinished{});
}

void TranscriptionJobs::unload_if_idle() {
    // A dictation in progress may be using the model, so unloading is not attempted until a later
    // call.
    if (dictation_in_progress() || !parts_.transcription)
        return;
    if (auto manager = parts_.transcription())
        manager->maybe_unload_after_transcription("background transcription");
}

void TranscriptionJobs::run_loop() {
    for (;;) {
        std::int64_t entry_id = 0;
        // The flag is shared with current_ so that cancel_entry() and the destructor can reach it.
        // The loop keeps its own reference because it reads the flag after current_ has been
        // reset.
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        {
            std::unique_lock guard(lock_);
            wakeup_.wait(guard, [&] { return stopping_ || !retry_queue_.empty() || !file_queue_.empty(); });
            if (stopping_)
                return;
            const bool retry = !retry_queue_.empty();
            auto & queue = retry ? retry_queue_ : file_queue_;
            entry_id = queue.front();
            queue.pop_front();
            // The entry leaves its queue and becomes current_ under one lock, so active() and the
            // duplicate test in enqueue() never see it missing from both. The job state stays
            // active throughout and needs no mirroring here.
            current_ = Current{entry_id, retry, cancelled};
            save_pending_locked();
        }
        emit(entry_id, JobRunning{0});
        auto outcome = run_job(entry_id, *cancelled);
        bool idle = false;
        {
            std::lock_guard guard(lock_);
            current_.reset();
            // On a normal finish the save drops the entry from the file. During shutdown it writes
            // nothing, so the entry stays there for the next start.
            mirror_active_locked();
            save_pending_locked();
            idle = retry_queue_.empty() && file_queue_.empty();
        }
        if (idle)
            unload_if_idle();
        refresh_tray();
        // A cancelled job often ends with an error of its own; the flag is tested too so that it
        // is reported as finished and not as failed.
        if (outcome || *cancelled) {
            emit(entry_id, JobFinished{});
        } else {
            log_to(jobs_target, spdlog::level::warn, "Transcription of history entry {} failed: {}", entry_id,
                   outcome.error());
            emit(entry_id, JobFailed{outcome.error()});
        }
    }
}

bool TranscriptionJobs::wait_while_dictation_active(const std::atomic<bool> & cancelled) {
    while (!cancelled) {
        if (!dictation_in_progress())
            return true;
        // Dictation state is polled, so a cancel from cancel_entry(), which does not notify, is
        // seen after at most about one dictation_poll. The destructor sets the cancel flag along
        // with stopping_, which ends the outer loop as well.
        std::unique_lock guard(lock_);
        // The jobs lock doubles as the sleep's clock, so that stopping the thread ends the wait at once.
        wakeup_.wait_for(guard, parts_.dictation_poll, [&] { return stopping_; });
    }
    return false;
}

void TranscriptionJobs::emit(std::int64_t entry_id, const TranscriptionJobStatus & status) const {
    if (!parts_.emit)
        return;
    if (auto sent = parts_.emit(transcription_job_event, transcription_job_json(entry_id, status)); !sent)
        log_to(jobs_target, spdlog::level::err, "Failed to emit transcription job event: {}", sent.error());
}

std::vector<std::string> TranscriptionJobs::unconnected_hooks() const {
    // dictation_poll and pending_jobs_file are left out because they are settings, and an empty
    // path is a valid choice. now_ms has a default but can still be overwritten with an empty
    // function.
    UnconnectedHooks hooks;
    hooks.check(parts_.history, "history");
    hooks.check(parts_.transcription, "transcription");
    hooks.check(parts_.emit, "emit");
    hooks.check(parts_.dictation_in_progress, "dictation_in_progress");
    hooks.check(parts_.refresh_tray, "refresh_tray");
    hooks.check(parts_.post_process, "post_process");
    hooks.check(parts_.vad_factory, "vad_factory");
    hooks.check(parts_.now_ms, "now_ms");
    return hooks.names;
}

bool TranscriptionJobs::dictation_in_progress() const {
    if (!parts_.dictation_in_progress)
        return false;
    // Without a tray there is no dictation state to read, and jobs then run as if no dictation
    // were in progress.
    return parts_.dictation_in_progress().value_or(false);
}

void TranscriptionJobs::refresh_tray() const {
    if (parts_.refresh_tray)
        parts_.refresh_tray();
}

} // namespace sonvera::transcription_jobs
