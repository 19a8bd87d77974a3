/*
 * Keeps one content, one optional promise owner and a change count behind a single mutex, and
 * replaces them together whenever something new is written, declared or copied elsewhere. Writes
 * and clears meet in put. The owner that was replaced is told after the mutex is released, so it
 * may call back into the pasteboard. Reads of plain text through paste are timed, and text_reads
 * returns those times while the count still matches.
 */
#pragma once
// Test double of the pasteboard: contents in memory, any thread, with the moves of other applications
// (a read of the published text, a copy of their own) played by the test.

#include "pasteboard/pasteboard.h"

#include <mutex>
#include <variant>

namespace pasteboard {

class MemoryPasteboard final : public Pasteboard {
public:
    using Content = std::variant<std::monostate, std::string, Image>;

    // Failures to play back; set by the test.
    std::optional<std::string> fail_writes;
    // While true, declare_types returns 0 and leaves the owner, content and count as they were.
    bool refuse_declarations = false;

    std::expected<std::string, std::string> read_text() override {
        // While a promise stands, content_ is empty, so this returns the error and does not ask
        // the owner.
        std::lock_guard lock(mutex_);
        if (auto * text = std::get_if<std::string>(&content_))
            return *text;
        return std::unexpected(std::string("no text"));
    }
    std::expected<Image, std::string> read_image() override {
        std::lock_guard lock(mutex_);
        if (auto * image = std::get_if<Image>(&content_))
            return *image;
        return std::unexpected(std::string("no image"));
    }
    std::expected<void, std::string> write_text(std::string text) override { return put(std::move(text)); }
    std::expected<void, std::string> write_image(Image image) override { return put(std::move(image)); }
    std::expected<void, std::string> clear() override { return put(std::monostate{}); }

    std::int64_t declare_types(const std::vector<std::string> & types,
                               std::shared_ptr<PasteboardOwner> owner) override {
        std::shared_ptr<PasteboardOwner> previous;
        {
            std::lock_guard lock(mutex_);
            if (refuse_declarations)
                return 0;
            // The old owner is moved out under the lock but called after it. It is told even when
            // the same object declares again.
            previous = std::exchange(owner_, std::move(owner));
            declared_ = types;
            content_ = std::monostate{};
            reads_.clear();
            ++change_count_;
        }
        if (previous)
            previous->changed_owner();
        std::lock_guard lock(mutex_);
        return change_count_;
    }

    std::int64_t change_count() const override {
        std::lock_guard lock(mutex_);
        return change_count_;
    }
    std::optional<std::vector<Clock::time_point>> text_reads(std::int64_t change_count) const override {
        std::lock_guard lock(mutex_);
        // A promise, an image or an older count gives no value. An empty list means the text
        // stands but has not been pasted.
        if (change_count != change_count_ || owner_ || !std::holds_alternative<std::string>(content_))
            return std::nullopt;
        return reads_;
    }

    // An application pastes: the text it receives (the promise's answer or the plain text).
    std::optional<std::string> paste(std::string_view type = plain_text_type) {
        std::shared_ptr<PasteboardOwner> owner;
        {
            std::lock_guard lock(mutex_);
            if (!owner_) {
                if (auto * text = std::get_if<std::string>(&content_)) {
                    reads_.push_back(Clock::now());
                    return *text;
                }
                return std::nullopt;
            }
            owner = owner_;
        }
        // Asked outside the lock, on a copied shared_ptr, so the owner stays alive even if another
        // thread replaces it meanwhile.
        return owner->provide_data(type);
    }
    // Another application copies its own text.
    void copy_elsewhere(std::string text) {
        std::shared_ptr<PasteboardOwner> previous;
        {
            std::lock_guard lock(mutex_);
            // Nobody owns the new text as a promise, so later pastes take it from content_.
            previous = std::exchange(owner_, nullptr);
            content_ = std::move(text);
            reads_.clear();
            ++change_count_;
        }
        if (previous)
            previous->changed_owner();
    }
    Content content() const {
        std::lock_guard lock(mutex_);
        return content_;
    }
    bool has_owner() const {
        std::lock_guard lock(mutex_);
        return owner_ != nullptr;
    }
    std::vector<std::string> declared() const {
        std::lock_guard lock(mutex_);
        return declared_;
    }
    std::size_t writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }

private:
    mutable std::mutex mutex_;
    // Empty whenever owner_ is set: a promise and a stored content never stand together.
    Content content_;
    std::shared_ptr<PasteboardOwner> owner_;
    // The list from the last accepted declaration; later writes and copies leave it in place.
    std::vector<std::string> declared_;
    std::vector<Clock::time_point> reads_;
    std::int64_t change_count_ = 0;
    // Counts successful writes, clears included. Declarations and copy_elsewhere do not add to it.
    std::size_t writes_ = 0;

    std::expected<void, std::string> put(Content content) {
        std::shared_ptr<PasteboardOwner> previous;
        {
            std::lock_guard lock(mutex_);
            // Checked before anything changes, so a failed write keeps the old content, owner and
            // count, and the owner is not told.
            if (fail_writes)
                return std::unexpected(*fail_writes);
            previous = std::exchange(owner_, nullptr);
            content_ = std::move(content);
            reads_.clear();
            ++change_count_;
            ++writes_;
        }
        if (previous)
            previous->changed_owner();
        return {};
    }
};

} // namespace pasteboard
