// The synthesiser on X11: XTest fake key events, keys resolved from the server's XKB keymap (read anew
// for every request, so a layout switch counts at once), and spare keycodes remapped for characters the
// layout lacks.
#include "key_synthesizer/key_synthesizer.h"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace key_synthesizer {
namespace {

// These deleters let unique_ptr own the C handles, so an early return in keymap() or
// open_x11_synthesizer() frees whatever was acquired up to that point.
struct DisplayCloser {
    void operator()(Display * display) const { XCloseDisplay(display); }
};
struct KeymapUnref {
    void operator()(xkb_keymap * keymap) const { xkb_keymap_unref(keymap); }
};
struct StateUnref {
    void operator()(xkb_state * state) const { xkb_state_unref(state); }
};
struct ContextUnref {
    void operator()(xkb_context * context) const { xkb_context_unref(context); }
};

// Where a character is on the keyboard: a keycode and the real modifiers (X11 mask) that pick its level.
struct KeyPlace {
    xkb_keycode_t keycode = 0;
    // Bit 0 is Shift, bit 1 Lock, bit 2 Control and bits 3 to 7 Mod1 to Mod5, so 0x81 means Shift
    // with Mod5.
    unsigned modifiers = 0;
};

// One snapshot of the keymap with the group in effect.
struct Keymap {
    std::unique_ptr<xkb_keymap, KeymapUnref> keymap;
    // The layout group in effect. A key may define fewer groups than this index, which find() has
    // to allow for.
    xkb_layout_index_t layout = 0;
    xkb_mod_mask_t latched = 0; // the user's Caps Lock and the like count too
    xkb_mod_mask_t locked = 0;
};

// Strict decoding: one malformed sequence rejects the whole text, so text() can refuse it before
// any key is sent. An empty text gives an empty vector, not a failure.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view text) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the length. A stray continuation byte such as 0x80, or a
        // byte such as 0xff, matches no pattern and gets 0.
        int length = byte < 0x80         ? 1
                     : (byte >> 5) == 6  ? 2
                     : (byte >> 4) == 14 ? 3
                     : (byte >> 3) == 30 ? 4
                                         : 0;
        // The second test catches a sequence cut off by the end of the text, so the loop below
        // never reads past it.
        if (length == 0 || i + length > text.size())
            return std::nullopt;
        // The shift leaves just the payload bits of the lead byte: 0x1f for two bytes, 0x0f for
        // three, 0x07 for four. For é, C3 A9, this gives 3, and the loop then makes (3 << 6) |
        // 0x29 = 0xE9.
        char32_t code = length == 1 ? byte : byte & (0x7f >> length);
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next >> 6) != 2)
                return std::nullopt;
            code = (code << 6) | (next & 0x3f);
        }
        // Indexed by length: the smallest code that needs that many bytes. C0 80 decodes to 0,
        // which is below 0x80, and is refused as an overlong form. Surrogates and codes above
        // 0x10ffff are refused as well.
        static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return std::nullopt;
        out.push_back(code);
        i += length;
    }
    return out;
}

class X11Synthesizer final : public KeySynthesizer {
public:
    // The thread starts in the last initialiser and uses the mutex, the condition variable and the
    // flags at once, so restorer_ must remain the last member: members are initialised in
    // declaration order, whatever the order written here.
    X11Synthesizer(std::unique_ptr<Display, DisplayCloser> display,
                   std::unique_ptr<xkb_context, ContextUnref> context, std::int32_t device,
                   X11Options options)
        : display_(std::move(display)), context_(std::move(context)), device_(device), options_(options),
          restorer_([this] { restore_when_due(); }) {}

    ~X11Synthesizer() override {
        {
            // Setting the flag under the lock means the restorer cannot miss it between testing
            // stopping_ and starting to wait. The lock is released before the join, because the
            // restorer needs it to leave its loop.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        restorer_.join();
        // Nothing stays held, and no remapped keycode outlives us.
        for (auto it = held_.rbegin(); it != held_.rend(); ++it)
            XTestFakeKeyEvent(display_.get(), *it, False, CurrentTime);
        // The remaps go back at once here, without the grace period. The thread has been joined,
        // so the display needs no lock any more, and the XSync below gets the requests processed
        // before the display is closed.
        restore_remaps();
        XSync(display_.get(), False);
    }

    // Press and release are separate requests: a pressed key stays in held_ until its release or
    // the destructor. The keycode is looked up anew each time.
    std::expected<void, std::string> key(Key key, Direction direction) override {
        std::lock_guard lock(mutex_);
        auto map = keymap();
        if (!map)
            return std::unexpected(map.error());
        const xkb_keysym_t sym = key == Key::meta      ? XKB_KEY_Super_L
                                 : key == Key::shift   ? XKB_KEY_Shift_L
                                 : key == Key::control ? XKB_KEY_Control_L
                                                       : XKB_KEY_Return;
        // The lookup goes by symbol, not by a fixed keycode, so a layout that moves Control or
        // Super to another key is followed.
        auto place = find_keysym(*map, sym);
        if (!place)
            return std::unexpected(std::string("the keyboard layout has no key for ") + keysym_name(sym));
        return send(place->keycode, direction);
    }

    std::expected<void, std::string> raw(std::uint16_t keycode, Direction direction) override {
        std::lock_guard lock(mutex_);
        // The check comes before send(), whose KeyCode parameter has 8 bits and would turn 300
        // into 44. The limits are those check_connection() read from the server.
        if (keycode < min_keycode_ || keycode > max_keycode_)
            return std::unexpected("keycode " + std::to_string(keycode) +
                                   " is outside the keyboard's range " + std::to_string(min_keycode_) + "-" +
                                   std::to_string(max_keycode_));
        return send(keycode, direction);
    }

    std::expected<void, std::string> text(std::string_view utf8) override {
        // Decoding needs no display, so it runs before the lock is taken, and bad or empty input
        // returns without waiting for another request.
        auto characters = decode_utf8(utf8);
        if (!characters)
            return std::unexpected(std::string("the text is not valid UTF-8"));
        if (characters->empty())
            return {};
        std::lock_guard lock(mutex_);
        auto map = keymap();
        if (!map)
            return std::unexpected(map.error());
        auto result = type_all(*map, *characters);
        // This runs even when type_all failed halfway, since characters typed before the failure
        // may have left remaps behind. Any text that ends with remaps outstanding moves the
        // deadline forward, and the notification makes the restorer take up the new one.
        if (!remapped_.empty()) {
            restore_at_ =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.remap_grace_ms);
            wake_.notify_all();
        }
        return result;
    }

    // Called once after construction: it proves that the keymap and state can be read, and
    // replaces the default keycode limits that raw() checks against.
    std::expected<void, std::string> check_connection() {
        std::lock_guard lock(mutex_);
        auto map = keymap();
        if (!map)
            return std::unexpected(map.error());
        min_keycode_ = xkb_keymap_min_keycode(map->keymap.get());
        max_keycode_ = xkb_keymap_max_keycode(map->keymap.get());
        return {};
    }

private:
    // One connection serves both the Xlib calls and, through its XCB handle, the xkbcommon ones.
    std::unique_ptr<Display, DisplayCloser> display_;
    std::unique_ptr<xkb_context, ContextUnref> context_;
    std::int32_t device_;
    X11Options options_;
    // Keycodes pressed and not yet released, in press order; the destructor releases them last
    // first. Modifiers held around a character are listed here too while it is being typed.
    std::vector<KeyCode> held_;
    std::uint32_t min_keycode_ = 8;
    std::uint32_t max_keycode_ = 255;
    // Spare keycodes given a character, until they are put back.
    std::map<char32_t, xkb_keycode_t> remapped_;
    // Every use of the display, from the caller or the restorer, holds this.
    std::mutex mutex_;
    std::condition_variable wake_;
    // Empty while no restore is scheduled. text() sets it and the restorer clears it, both under
    // mutex_.
    std::optional<std::chrono::steady_clock::time_point> restore_at_;
    bool stopping_ = false;
    std::thread restorer_;

    static const char * keysym_name(xkb_keysym_t sym) {
        return sym == XKB_KEY_Super_L     ? "Super"
               : sym == XKB_KEY_Shift_L   ? "Shift"
               : sym == XKB_KEY_Control_L ? "Control"
                                          : "Return";
    }

    // Fetches keymap and state from the server; the caller must hold mutex_. A broken connection
    // is tested first, so it gets an error message of its own.
    std::expected<Keymap, std::string> keymap() {
        auto * connection = XGetXCBConnection(display_.get());
        if (xcb_connection_has_error(connection))
            return std::unexpected(std::string("the connection to the X server is broken"));
        Keymap map;
        map.keymap.reset(
            xkb_x11_keymap_new_from_device(context_.get(), connection, device_, XKB_KEYMAP_COMPILE_NO_FLAGS));
        if (!map.keymap)
            return std::unexpected(std::string("the X server returned no keyboard map"));
        std::unique_ptr<xkb_state, StateUnref> state(
            xkb_x11_state_new_from_device(map.keymap.get(), connection, device_));
        if (!state)
            return std::unexpected(std::string("the X server returned no keyboard state"));
        // The effective group says which layout is active now. Latched and locked modifiers are
        // kept apart because with_locks() passes them on as separate arguments.
        map.layout = xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE);
        map.latched = xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_LATCHED);
        map.locked = xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_LOCKED);
        return map;
    }

    // The fewest real modifiers that pick a level, as an X11 mask; none when every way needs Lock.
    static std::optional<unsigned> level_modifiers(xkb_keymap * keymap, xkb_keycode_t keycode,
                                                   xkb_layout_index_t layout, xkb_level_index_t level) {
        // A level can be reached in several ways, of which up to eight are examined. The capital
        // level of a letter is typically given by Shift or by Lock; the Lock entry is skipped and
        // Shift, mask 1, is chosen.
        xkb_mod_mask_t masks[8];
        const auto count = xkb_keymap_key_get_mods_for_level(keymap, keycode, layout, level, masks, 8);
        std::optional<unsigned> best;
        const xkb_mod_index_t lock = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CAPS);
        for (std::size_t i = 0; i < count; ++i) {
            if (lock != XKB_MOD_INVALID && (masks[i] & (1u << lock)))
                continue;
            // An empty mask has no bits set, so it beats every other choice.
            if (!best || std::popcount(masks[i]) < std::popcount(*best))
                best = masks[i];
        }
        if (!best)
            return std::nullopt;
        // The masks hold real modifiers only; keymaps from the server number them as X11 does (Shift,
        // Lock, Control, Mod1 to Mod5), so the mask is the core one.
        if (*best >> 8)
            return std::nullopt;
        return *best;
    }

    // The modifiers to press so that, with the latched and locked ones already in effect (Caps Lock),
    // the key gives `sym`: the level's own, or those with Shift flipped.
    static std::optional<unsigned> with_locks(const Keymap & map, xkb_keycode_t keycode, xkb_keysym_t sym,
                                              unsigned modifiers) {
        // A scratch state for trying out modifiers; nothing is sent to the server.
        std::unique_ptr<xkb_state, StateUnref> state(xkb_state_new(map.keymap.get()));
        if (!state)
            return std::nullopt;
        // A character is compared after Caps Lock's case change, as the target's toolkit makes it.
        const auto character = xkb_keysym_to_utf32(sym);
        // Bit 0 is Shift. With Caps Lock on, a plain "a" key gives "A", so the first try fails and
        // the second, with Shift, gives "a"; for "A" the level's own Shift is dropped instead.
        // When neither try fits, the key is unusable for this symbol.
        for (unsigned pressed : {modifiers, modifiers ^ 1u}) {
            // The modifiers under test count as held down, next to the user's latches and locks;
            // the zeros are the held and latched groups, so the group in effect is map.layout.
            xkb_state_update_mask(state.get(), pressed, map.latched, map.locked, 0, 0, map.layout);
            if (character ? xkb_state_key_get_utf32(state.get(), keycode) == character
                          : xkb_state_key_get_one_sym(state.get(), keycode) == sym)
                return pressed;
        }
        return std::nullopt;
    }

    // The first key (lowest keycode, fewest modifiers) whose symbol satisfies `matches` in the layout in
    // effect.
    template <class Match> std::optional<KeyPlace> find(const Keymap & map, Match matches) const {
        auto * keymap = map.keymap.get();
        std::optional<KeyPlace> best;
        for (auto keycode = xkb_keymap_min_keycode(keymap); keycode <= xkb_keymap_max_keycode(keymap);
             ++keycode) {
            const auto layouts = xkb_keymap_num_layouts_for_key(keymap, keycode);
            if (layouts == 0)
                continue;
            // A key with fewer groups than the active one is read in its first group. With layout
            // 1 active, a key that has a single group is still considered.
            const auto layout = map.layout < layouts ? map.layout : 0;
            const auto levels = xkb_keymap_num_levels_for_key(keymap, keycode, layout);
            for (xkb_level_index_t level = 0; level < levels; ++level) {
                const xkb_keysym_t * syms = nullptr;
                // Levels with no symbol or with several at once are passed over, so syms[0] is the
                // level's single symbol.
                if (xkb_keymap_key_get_syms_by_level(keymap, keycode, layout, level, &syms) != 1 ||
                    !matches(syms[0]))
                    continue;
                auto modifiers = level_modifiers(keymap, keycode, layout, level);
                if (modifiers)
                    modifiers = with_locks(map, keycode, syms[0], *modifiers);
                // A level also counts as unusable when one of its modifiers has no key in the
                // server's modifier map, since click_at() could not press it.
                if (!modifiers || !reachable(*modifiers))
                    continue;
                // The strict comparison keeps the lower keycode when two keys need equally many
                // modifiers.
                if (!best || std::popcount(*modifiers) < std::popcount(best->modifiers))
                    best = KeyPlace{keycode, *modifiers};
                // Nothing can beat a key that needs no modifiers, so the search ends here.
                if (*modifiers == 0)
                    return best;
                // One usable level is enough for this key; the search goes on with the next
                // keycode.
                break;
            }
        }
        return best;
    }

    std::optional<KeyPlace> find_keysym(const Keymap & map, xkb_keysym_t wanted) const {
        return find(map, [wanted](xkb_keysym_t sym) { return sym == wanted; });
    }

    std::optional<KeyPlace> find_character(const Keymap & map, char32_t character) const {
        // Line ends and tabs are looked up by key symbol, so both '\n' and '\r' press Return
        // rather than some key whose symbol converts to that control character.
        if (character == U'\n' || character == U'\r')
            return find_keysym(map, XKB_KEY_Return);
        if (character == U'\t')
            return find_keysym(map, XKB_KEY_Tab);
        return find(map, [character](xkb_keysym_t sym) {
            // Keypad symbols depend on Num Lock; the main keys come first anyway.
            return xkb_keysym_to_utf32(sym) == character && !(sym >= XKB_KEY_KP_Space && sym <= XKB_KEY_KP_9);
        });
    }

    // A keycode for each core modifier bit, from the server's modifier map.
    std::optional<std::vector<KeyCode>> modifier_keys(unsigned mask) const {
        std::vector<KeyCode> keys;
        // An empty mask succeeds without asking the server, which spares a round trip for each key
        // that needs no modifiers.
        if (mask == 0)
            return keys;
        XModifierKeymap * modmap = XGetModifierMapping(display_.get());
        if (!modmap)
            return std::nullopt;
        // The map is eight rows of max_keypermod entries, one row for each modifier, with 0 for an
        // unused entry. With four entries to a row, Mod5 (bit 7) starts at index 28. The first
        // used entry of a row is taken.
        for (int bit = 0; bit < 8; ++bit) {
            if (!(mask & (1u << bit)))
                continue;
            KeyCode found = 0;
            for (int k = 0; k < modmap->max_keypermod && !found; ++k)
                found = modmap->modifiermap[bit * modmap->max_keypermod + k];
            // One modifier without a key makes the whole mask impossible, so no partial list is
            // returned.
            if (!found) {
                XFreeModifiermap(modmap);
                return std::nullopt;
            }
            keys.push_back(found);
        }
        XFreeModifiermap(modmap);
        return keys;
    }

    bool reachable(unsigned mask) const { return modifier_keys(mask).has_value(); }

    // Each press and release made on request goes through here, which keeps held_ in step with
    // what was sent. The event may stay in Xlib's buffer until the caller synchronises.
    std::expected<void, std::string> fake(KeyCode keycode, bool press) {
        if (!XTestFakeKeyEvent(display_.get(), keycode, press ? True : False, CurrentTime))
            return std::unexpected("the X server refused the key event for keycode " +
                                   std::to_string(keycode));
        // Pressing the same key twice lists it twice, but a single release removes both entries,
        // as one release event lifts the key.
        if (press)
            held_.push_back(keycode);
        else
            std::erase(held_, keycode);
        return {};
    }

    std::expected<void, std::string> send(KeyCode keycode, Direction direction) {
        // Starts out as success, so a plain release skips the first step and still reaches the
        // second; after a failed press no release is sent.
        std::expected<void, std::string> done;
        if (direction != Direction::release)
            done = fake(keycode, true);
        if (done && direction != Direction::press)
            done = fake(keycode, false);
        // Waits until the server has processed the events, so the key's new state is visible to
        // other clients when the request returns.
        XSync(display_.get(), False);
        return done;
    }

    // One character at its place: its level's modifiers held around a click of its key.
    std::expected<void, std::string> click_at(const KeyPlace & place) {
        auto modifiers = modifier_keys(place.modifiers);
        if (!modifiers)
            return std::unexpected(std::string("no key gives the modifiers of a character's level"));
        std::expected<void, std::string> done;
        std::size_t pressed = 0;
        for (; pressed < modifiers->size() && done; ++pressed)
            done = fake((*modifiers)[pressed], true);
        // The loop counts a failed press too. If the second of two modifiers fails, pressed is 2
        // and drops to 1, so only the first one is released below.
        if (!done)
            --pressed;
        if (done)
            done = fake(static_cast<KeyCode>(place.keycode), true);
        if (done)
            done = fake(static_cast<KeyCode>(place.keycode), false);
        // Runs after a failure as well, so the modifiers do not stay down. They are released in
        // reverse order, and their results are ignored to keep the first error.
        for (std::size_t i = pressed; i-- > 0;)
            (void)fake((*modifiers)[i], false);
        return done;
    }

    // Keycodes that carry no symbol at all, highest first.
    std::vector<xkb_keycode_t> spare_keycodes(const Keymap & map) const {
        std::vector<xkb_keycode_t> spare;
        auto * keymap = map.keymap.get();
        // Counting down cannot wrap below zero, because X11 keycodes start at 8.
        for (auto keycode = xkb_keymap_max_keycode(keymap); keycode >= xkb_keymap_min_keycode(keymap);
             --keycode) {
            // Core key events and KeyCode have 8 bits, so a higher keycode could not be sent.
            if (keycode > 255)
                continue;
            // A keycode without layouts, or with no symbol on any level, is spare. One still
            // remapped when the snapshot was taken carries a symbol and is not listed, so its
            // character is not overwritten.
            bool empty = true;
            const auto layouts = xkb_keymap_num_layouts_for_key(keymap, keycode);
            for (xkb_layout_index_t layout = 0; layout < layouts && empty; ++layout) {
                const auto levels = xkb_keymap_num_levels_for_key(keymap, keycode, layout);
                for (xkb_level_index_t level = 0; level < levels && empty; ++level) {
                    const xkb_keysym_t * syms = nullptr;
                    empty = xkb_keymap_key_get_syms_by_level(keymap, keycode, layout, level, &syms) == 0;
                }
            }
            if (empty)
                spare.push_back(keycode);
        }
        return spare;
    }

    // A cased character gets both cases, so Caps Lock and Shift pick between them as on any letter key.
    void set_mapping(xkb_keycode_t keycode, KeySym sym) {
        // Two symbols are set, for the plain and the Shift level. A request for "É" stores é and
        // É, so the capital then needs Shift; an uncased character fills both levels, and NoSymbol
        // empties the key.
        KeySym syms[2] = {sym, sym};
        if (sym != NoSymbol)
            XConvertCase(sym, &syms[0], &syms[1]);
        XChangeKeyboardMapping(display_.get(), static_cast<int>(keycode), 2, syms, 1);
    }

    // Spare keycodes were empty when chosen, so NoSymbol is their former state. The caller
    // synchronises afterwards and, while the restorer runs, must hold mutex_.
    void restore_remaps() {
        for (auto & [character, keycode] : remapped_)
            set_mapping(keycode, NoSymbol);
        remapped_.clear();
    }

    // The restorer thread: puts the spare keycodes back once the last text that used them is a grace
    // period old. A target reads the changed keymap only when it handles the key event, which a busy
    // application does late, so the caller does not wait for it.
    void restore_when_due() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (!restore_at_) {
                // Without a deadline there is nothing to time, so the thread sleeps until text()
                // sets one or the destructor stops it. Waiting releases the mutex for other
                // requests.
                wake_.wait(lock);
                continue;
            }
            wake_.wait_until(lock, *restore_at_);
            // The wait may end early, on a spurious wake-up or because a newer text moved the
            // deadline. The clock decides: if it is not due yet, the loop waits again for the
            // current deadline.
            if (restore_at_ && std::chrono::steady_clock::now() >= *restore_at_) {
                restore_remaps();
                XSync(display_.get(), False);
                restore_at_.reset();
            }
        }
    }

    // Within one text, before spare keycodes are reused: the caller waits the grace period.
    void restore_after_grace() {
        if (remapped_.empty())
            return;
        // The events typed so far must leave Xlib's buffer before the sleep, or the target would
        // receive them only after the grace period had passed.
        XSync(display_.get(), False);
        // The lock is held during the sleep, so neither the restorer nor another request can touch
        // the remaps meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(options_.remap_grace_ms));
        restore_remaps();
        XSync(display_.get(), False);
    }

    std::expected<void, std::string> type_all(const Keymap & map, const std::vector<char32_t> & characters) {
        // The list is made once for each text, and next_spare marks how much of it is in use. With
        // two spares and three missing characters, the third waits for the grace period and then
        // reuses the first.
        auto spare = spare_keycodes(map);
        std::size_t next_spare = 0;
        for (std::size_t i = 0; i < characters.size(); ++i) {
            const char32_t character = characters[i];
            // In a "\r\n" pair the '\r' is skipped and the '\n' presses Return, so the pair gives
            // one line end; a '\r' on its own still gives one.
            if (character == U'\r' && i + 1 < characters.size() && characters[i + 1] == U'\n')
                continue;
            // The snapshot dates from the start of the text, so it does not show remaps made
            // below; those are found through remapped_.
            if (auto place = find_character(map, character)) {
                if (auto done = click_at(*place); !done)
                    return done;
                continue;
            }
            // A character that occurs again in the same text reuses its keycode instead of taking
            // another spare.
            auto it = remapped_.find(character);
            if (it == remapped_.end()) {
                if (spare.empty())
                    return std::unexpected(
                        std::string("the keyboard has no spare keycode for characters its layout lacks"));
                if (next_spare == spare.size()) {
                    // Every spare is in use: let the target catch up before they are reused.
                    restore_after_grace();
                    next_spare = 0;
                }
                const auto keycode = spare[next_spare++];
                set_mapping(keycode, xkb_utf32_to_keysym(character));
                // The server must have taken over the new mapping before the keymap is read again
                // below and the key is clicked.
                XSync(display_.get(), False);
                it = remapped_.emplace(character, keycode).first;
            }
            // The server may give the new key a case of its own (Caps Lock then matters): ask it.
            KeyPlace place{it->second, 0};
            // A capital may now sit on the Shift level of its new key, and Caps Lock can swap the
            // two. If the keymap cannot be read or the character is not found in it, the key is
            // clicked without modifiers.
            if (auto fresh = keymap())
                if (auto found = find_character(*fresh, character))
                    place = *found;
            if (auto done = click_at(place); !done)
                return done;
        }
        // Returns once the server has processed the events, so the grace period set by text()
        // starts after the last key and not while events are still buffered.
        XSync(display_.get(), False);
        return {};
    }
};

} // namespace

std::expected<std::unique_ptr<KeySynthesizer>, std::string> open_x11_synthesizer(X11Options options) {
    const char * display_name = std::getenv("DISPLAY");
    // An empty DISPLAY counts as unset, and an empty WAYLAND_DISPLAY does not count as a Wayland
    // session.
    if (!display_name || !*display_name) {
        const char * wayland = std::getenv("WAYLAND_DISPLAY");
        if (wayland && *wayland)
            return std::unexpected(std::string(
                "no X display: this Wayland session gives no XWayland access (DISPLAY is not set)"));
        return std::unexpected(std::string("no X display (DISPLAY is not set)"));
    }
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display)
        return std::unexpected("cannot open the X display " + std::string(display_name));
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor))
        return std::unexpected(std::string("the X server has no XTEST extension"));
    std::uint16_t xkb_major = 0, xkb_minor = 0;
    std::uint8_t xkb_event = 0, xkb_error = 0;
    auto * connection = XGetXCBConnection(display.get());
    // The extension has to be set up on this connection before the other xkb_x11 functions, such
    // as the device lookup below, may use it.
    if (!xkb_x11_setup_xkb_extension(connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, &xkb_major, &xkb_minor, &xkb_event,
                                     &xkb_error))
        return std::unexpected(std::string("the X server has no XKB extension"));
    const auto device = xkb_x11_get_core_keyboard_device_id(connection);
    if (device < 0)
        return std::unexpected(std::string("the X server has no core keyboard"));
    // The keymap comes from the server, not from files, so the context needs neither the default
    // include paths nor layout names from the environment.
    std::unique_ptr<xkb_context, ContextUnref> context(xkb_context_new(
        static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES)));
    if (!context)
        return std::unexpected(std::string("cannot create a keyboard context"));
    // The restorer thread is running from here on, but it only waits, as no restore is scheduled
    // yet.
    auto synthesizer =
        std::make_unique<X11Synthesizer>(std::move(display), std::move(context), device, options);
    // On failure the synthesizer is destroyed on return, which stops its thread and closes the
    // display.
    if (auto checked = synthesizer->check_connection(); !checked)
        return std::unexpected(checked.error());
    return synthesizer;
}

} // namespace key_synthesizer
