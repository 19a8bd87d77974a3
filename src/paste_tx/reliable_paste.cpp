/*
 * Pastes text by publishing it as a clipboard promise, sending the paste chord and giving the old
 * clipboard back once the text has been read. reliable_paste publishes, sends and records a
 * PendingPaste; a detached thread then polls the read times that the provider collects and hands
 * the finish to the main thread. The next paste can finish a pending one earlier, and the finished
 * flag lets only one of them do the work. Where both are held, a paste's mutex is taken before its
 * provider state's.
 */
#include "paste_tx/reliable_paste.h"

#include "input/keyboard_simulation.h"
#include "paste_tx/paste_tx_log.h"

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace sonvera::paste_tx {
namespace {

using Clock = std::chrono::steady_clock;

// Shared by the clipboard's provider, the PRIMARY one, the pasting thread and the settling thread,
// so its fields are used under the mutex. The publishing time is set on construction, just before
// the promise is declared.
struct PasteProviderState {
    std::mutex mutex;
    std::vector<Clock::time_point> reads;
    Clock::time_point published_at = Clock::now();
    std::optional<Clock::time_point> chord_sent_at;
    bool chord_failed = false;
    bool ownership_lost = false;
    bool primary_lost = false; // the PRIMARY selection has another owner; it never stops the settling
    bool first_read_logged = false;

    // Caller holds the lock.
    std::optional<Clock::time_point> last_read_after_chord() const {
        std::optional<Clock::time_point> last;
        if (!chord_sent_at)
            return last;
        // Reads from before the chord cannot come from this paste and are passed over; before a
        // chord time is set, none counts.
        for (auto read : reads)
            if (read >= *chord_sent_at && (!last || read > *last))
                last = read;
        return last;
    }
};

// The promise's owner: answers reads of the transcript and hears of a new owner.
class TarvoPasteProvider final : public pasteboard::PasteboardOwner {
public:
    TarvoPasteProvider(std::string text, std::shared_ptr<PasteProviderState> state, bool primary = false)
        : text_(std::move(text)), state_(std::move(state)), primary_(primary) {}

    std::string provide_data(std::string_view type) override {
        // The marker types are declared along with the text but have no content here. A request
        // for one gets an empty string and is not recorded as a read.
        if (type != pasteboard::plain_text_type)
            return {};
        const auto now = Clock::now();
        std::lock_guard lock(state_->mutex);
        // Recorded for both selections alike, so a target that takes the text from PRIMARY also
        // counts as having read it.
        state_->reads.push_back(now);
        if (!state_->first_read_logged && state_->chord_sent_at && now >= *state_->chord_sent_at) {
            state_->first_read_logged = true;
            paste_tx_log().info(
                "[reliable-paste] clipboard read {}ms after chord",
                std::chrono::duration_cast<std::chrono::milliseconds>(now - *state_->chord_sent_at).count());
        }
        return text_;
    }

    // Losing the clipboard ends the settling, while losing PRIMARY only means that its old content
    // is not put back.
    void changed_owner() override {
        std::lock_guard lock(state_->mutex);
        (primary_ ? state_->primary_lost : state_->ownership_lost) = true;
    }

private:
    std::string text_;
    std::shared_ptr<PasteProviderState> state_;
    bool primary_;
};

// What is needed to end one paste, whichever thread gets there first. The change counts are those
// from publishing; a different count at the end means that someone else has written since.
struct PendingPaste {
    std::mutex mutex;
    std::string text;
    SavedClipboard saved;
    std::shared_ptr<PasteProviderState> provider_state;
    std::int64_t change_count = 0;
    std::shared_ptr<TarvoPasteProvider> provider;
    // The same for the PRIMARY selection; no provider when it was not published there.
    SavedClipboard saved_primary;
    std::int64_t primary_change_count = 0;
    std::shared_ptr<TarvoPasteProvider> primary_provider;
    bool auto_submit = false;
    settings::ClipboardHandling clipboard_handling = settings::ClipboardHandling::dont_modify;
    bool finished = false;
    settings::AutoSubmitKey auto_submit_key = settings::AutoSubmitKey::enter;
};

// The latest pending paste that its settling has not finished yet.
std::mutex pending_paste_mutex;
std::shared_ptr<PendingPaste> pending_paste;

// Empties the slot under its lock, so only one caller gets a given paste. The settling thread has
// its own reference and stops when it sees the finished flag.
std::shared_ptr<PendingPaste> take_pending() {
    std::lock_guard lock(pending_paste_mutex);
    return std::exchange(pending_paste, nullptr);
}

// Ends a paste once: submits if asked, then settles the clipboard and PRIMARY separately. A
// non-null input is the simulator lock that the caller already holds; with null the lock is taken
// here when a key has to be sent.
void restore_clipboard_after_paste(PendingPaste & pending, const ReliablePastePorts & ports,
                                   const input::InputSimulatorState::Locked * input) {
    std::lock_guard lock(pending.mutex);
    if (pending.finished)
        return;
    pending.finished = true;
    bool read_after_chord;
    bool ownership_lost;
    bool primary_lost;
    {
        // Copied out and unlocked before the clipboard is touched, because changed_owner takes the
        // same mutex if replacing the content calls it.
        std::lock_guard state_lock(pending.provider_state->mutex);
        read_after_chord = pending.provider_state->last_read_after_chord().has_value();
        ownership_lost = pending.provider_state->ownership_lost;
        primary_lost = pending.provider_state->primary_lost;
    }
    // Without a read after the chord the text probably never arrived, and the key would submit
    // whatever the target held before.
    if (pending.auto_submit && read_after_chord) {
        if (input) {
            (void)input::send_auto_submit_key(*input, pending.auto_submit_key);
        } else if (auto state = ports.input_state ? ports.input_state() : nullptr) {
            if (auto locked = state->lock())
                (void)input::send_auto_submit_key(*locked, pending.auto_submit_key);
        }
    }
    // Either sign is enough to leave newer content alone. Otherwise the promise is replaced by
    // plain text or by the saved content, depending on the setting.
    if (ownership_lost || ports.clipboard->change_count() != pending.change_count) {
        reliable_paste_log().info("[reliable-paste] clipboard changed externally; leaving it untouched");
    } else if (pending.clipboard_handling == settings::ClipboardHandling::copy_to_clipboard) {
        (void)ports.clipboard->write_text(pending.text);
        reliable_paste_log().info("[reliable-paste] left transcript on clipboard as plain text");
    } else {
        restore_saved_clipboard(*ports.clipboard, pending.saved);
        reliable_paste_log().info("[reliable-paste] restored previous clipboard");
    }
    // PRIMARY is always given back as it was, unless someone selected something meanwhile.
    if (pending.primary_provider && ports.primary && !primary_lost &&
        ports.primary->change_count() == pending.primary_change_count)
        restore_saved_clipboard(*ports.primary, pending.saved_primary);
    pending.provider.reset();
    pending.primary_provider.reset();
}

void finish_pending_paste(const std::shared_ptr<PendingPaste> & pending, const ReliablePastePorts & ports) {
    restore_clipboard_after_paste(*pending, ports, nullptr);
    std::lock_guard lock(pending_paste_mutex);
    // A newer paste may have taken the slot by now, and it must stay there.
    if (pending_paste == pending)
        pending_paste.reset();
}

// Takes its arguments by value because the detached thread outlives the call that started it.
void run_paste_settling(std::shared_ptr<PendingPaste> pending, ReliablePastePorts ports) {
    const auto & limits = ports.settling;
    const char * reason = nullptr;
    while (!reason) {
        std::this_thread::sleep_for(limits.poll);
        // Locked only after the sleep, so that reads and an early finish are not held up between
        // polls.
        std::lock_guard lock(pending->mutex);
        if (pending->finished)
            return;
        auto & state = *pending->provider_state;
        std::lock_guard state_lock(state.mutex);
        const auto now = Clock::now();
        const auto last_read = state.last_read_after_chord();
        const auto since_published = std::max(Clock::duration::zero(), now - state.published_at);
        const auto limit = state.chord_failed ? limits.timeout_after_failed_chord : limits.timeout;
        // Each read starts the quiet period again, while the limit since publishing caps the whole
        // wait. If quiet were 200 ms, reads at 50 and 120 ms would end it at the first poll from
        // 320 ms on.
        const bool stop = state.ownership_lost || (last_read && now - *last_read >= limits.quiet) ||
                          since_published >= limit;
        if (!stop)
            continue;
        reason = state.ownership_lost ? "[reliable-paste] settling: clipboard ownership lost"
                 : last_read          ? "[reliable-paste] settling: reads went quiet"
                 : state.chord_failed ? "[reliable-paste] settling: chord injection failed, restoring quickly"
                                      : "[reliable-paste] settling: no read within timeout, restoring anyway";
    }
    reliable_paste_log().info("{}", reason);
    // The task gets its own references to the paste and the ports, as this thread ends right after
    // handing it over.
    if (ports.run_on_main)
        (void)ports.run_on_main([pending, ports] { finish_pending_paste(pending, ports); });
}

// A method without a clipboard chord gives an error, which reliable_paste treats like a failed key
// injection.
input::Result send_chord(const input::InputSimulatorState::Locked & input, settings::PasteMethod method) {
    switch (method) {
    case settings::PasteMethod::ctrl_v:
        return input::send_cmd_v(input);
    case settings::PasteMethod::shift_insert:
        return input::send_shift_insert(input);
    case settings::PasteMethod::ctrl_shift_v:
        return input::send_cmd_shift_v(input);
    default:
        return std::unexpected("Invalid paste method for clipboard paste: " +
                               std::string(settings::debug_name(method)));
    }
}

std::expected<std::shared_ptr<input::InputSimulatorState>, std::string>
find_state(const ReliablePastePorts & ports) {
    // A missing function and a null state end in the same error.
    auto state = ports.input_state ? ports.input_state() : nullptr;
    if (!state)
        return std::unexpected(std::string(input::missing_state_error));
    return state;
}

} // namespace

// To be called before the clipboard is saved for the next paste; otherwise the previous
// transcript, still published, would be saved as if it were the user's content.
std::expected<void, std::string> finish_previous_paste(const ReliablePastePorts & ports) {
    auto state = find_state(ports);
    if (!state)
        return std::unexpected(state.error());
    auto locked = (*state)->lock();
    if (!locked)
        return std::unexpected(locked.error());
    if (auto previous = take_pending())
        restore_clipboard_after_paste(*previous, ports, &*locked);
    return {};
}

// Fails only when the input simulator is unavailable or the clipboard refuses the promise. A
// failed chord is logged and still returns success, as the clipboard has to be given back all the
// same.
std::expected<void, std::string> reliable_paste(const ReliablePastePorts & ports,
                                                ReliablePasteRequest request, SavedClipboard saved,
                                                SavedClipboard saved_primary) {
    auto state = find_state(ports);
    if (!state)
        return std::unexpected(state.error());
    // Held until the function returns, so another paste cannot get between publishing, the chord
    // and the recording of the pending paste.
    auto locked = (*state)->lock();
    if (!locked)
        return std::unexpected(locked.error());
    // The caller finished the previous paste before it saved; one that slipped in is finished here.
    if (auto previous = take_pending())
        restore_clipboard_after_paste(*previous, ports, &*locked);

    auto provider_state = std::make_shared<PasteProviderState>();
    auto provider = std::make_shared<TarvoPasteProvider>(request.text, provider_state);
    const std::int64_t change_count = ports.clipboard->declare_types(
        {std::string(pasteboard::plain_text_type), transient_type, concealed_type, auto_generated_type},
        provider);
    if (change_count <= 0)
        return std::unexpected(std::string("declareTypes:owner: failed"));
    reliable_paste_log().info("[reliable-paste] published transcript as lazy promise (changeCount {})",
                              change_count);
    std::shared_ptr<TarvoPasteProvider> primary_provider;
    std::int64_t primary_change_count = 0;
    if (ports.primary) {
        // Uses the same state as the clipboard's provider, so reads of either selection feed one
        // settling.
        primary_provider = std::make_shared<TarvoPasteProvider>(request.text, provider_state, true);
        primary_change_count = ports.primary->declare_types(
            {std::string(pasteboard::plain_text_type), transient_type, concealed_type, auto_generated_type},
            primary_provider);
        // Without PRIMARY the clipboard still pastes; there is nothing of it to give back.
        if (primary_change_count <= 0) {
            reliable_paste_log().warn("[reliable-paste] the primary selection refused the promise");
            // An empty provider is what later tells the restore to leave PRIMARY alone.
            primary_provider.reset();
        }
    }

    {
        std::lock_guard lock(provider_state->mutex);
        // Stamped before the keys go out, because the target may read while they are still being
        // sent; with a later stamp that read would be ignored.
        provider_state->chord_sent_at = Clock::now();
    }
    if (auto chord = send_chord(*locked, request.method); !chord) {
        {
            std::lock_guard lock(provider_state->mutex);
            // Selects the separate timeout for failed chords, since a read is no longer expected.
            provider_state->chord_failed = true;
        }
        reliable_paste_log().error("[reliable-paste] failed to send paste chord: {}", chord.error());
    } else {
        reliable_paste_log().info("[reliable-paste] paste chord sent ({})",
                                  settings::debug_name(request.method));
    }

    auto pending = std::make_shared<PendingPaste>();
    // Moved only now, after both providers have taken their copies.
    pending->text = std::move(request.text);
    pending->saved = std::move(saved);
    pending->provider_state = provider_state;
    pending->change_count = change_count;
    pending->provider = std::move(provider);
    pending->saved_primary = std::move(saved_primary);
    pending->primary_change_count = primary_change_count;
    pending->primary_provider = std::move(primary_provider);
    pending->auto_submit = request.auto_submit;
    pending->clipboard_handling = request.clipboard_handling;
    pending->auto_submit_key = request.auto_submit_key;
    {
        std::lock_guard lock(pending_paste_mutex);
        // Stored before the thread starts, so that its finish finds the paste in the slot and can
        // clear it.
        pending_paste = pending;
    }
    // If no thread can be started, the paste is finished at once rather than never.
    try {
        std::thread(run_paste_settling, pending, ports).detach();
    } catch (const std::system_error &) {
        reliable_paste_log().error("[reliable-paste] cannot start the settling thread; restoring now");
        finish_pending_paste(pending, ports);
    }
    return {};
}

} // namespace sonvera::paste_tx
