/*
 * Carries answers and message streams from commands to a sink function. Copies of a Reply or
 * Channel share one state, so the first answer settles a call for all copies, and closing one
 * channel closes them all.
 */
#include "desktop/ipc.h"

namespace desktop {

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) {
    state_->sink = std::move(sink);
}

void Reply::answer(bool ok, std::string body, bool binary) const {
    // The exchange is atomic, so when two threads answer at once only one reaches the sink; the
    // later answer is dropped silently.
    if (!state_ || state_->answered.exchange(true))
        return;
    state_->sink(ok, std::move(body), binary);
}

void Reply::resolve(std::string json_text) const {
    answer(true, std::move(json_text), false);
}
void Reply::reject(std::string json_text) const {
    answer(false, std::move(json_text), false);
}
void Reply::reject_text(const std::string & text) const {
    reject(nlohmann::json(text).dump());
}
void Reply::resolve_binary(std::string bytes) const {
    answer(true, std::move(bytes), true);
}
bool Reply::answered() const {
    return state_ && state_->answered.load();
}

Channel::Channel(Sink sink) : state_(std::make_shared<State>()) {
    state_->sink = std::move(sink);
}

void Channel::send(const nlohmann::json & message) const {
    if (state_->closed.load())
        return;
    auto index = state_->next.fetch_add(1);
    state_->sink(nlohmann::json{{"index", index}, {"message", message}}.dump());
}

void Channel::close() const {
    if (state_->closed.exchange(true))
        return;
    // The end marker carries the next unused index: after messages 0 and 1 it is 2.
    state_->sink(nlohmann::json{{"index", state_->next.load()}, {"end", true}}.dump());
}

} // namespace desktop
