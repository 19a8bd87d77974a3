/*
 * Types text or sends a key chord by trying the given roads in order and stopping at the first
 * that works. type_text and send_chord hand first_that_works a callback that builds a road's
 * program call, plus the two in-process callables; run_road then picks among them by road. Each
 * failure is logged when it happens, and all are joined into one error if the list runs out.
 */
#include "typing_tools/typing.h"

#include "typing_tools/typing_log.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace sonvera::typing_tools {
namespace {

constexpr std::chrono::milliseconds chord_time_limit{5000};

using InProcess = std::function<Result()>;

// The xtest and remote_desktop roads ignore `run`. The other roads need it, and an empty one means
// the road has no program call for this input.
Result run_road(Road road, const std::optional<ProgramRun> & run, const InProcess & own,
                const InProcess & portal) {
    if (road == Road::xtest) {
        if (!own)
            return std::unexpected(std::string("our own typing is not available"));
        return own();
    }
    if (road == Road::remote_desktop) {
        if (!portal)
            return std::unexpected(std::string("the desktop portal's keyboard is not available"));
        return portal();
    }
    if (!run)
        return std::unexpected(fmt::format("'{}' cannot send this", road_name(road)));
    auto done = run_program(*run);
    if (!done)
        return std::unexpected(done.error());
    return {};
}

Result first_that_works(const std::vector<Road> & roads, const char * what,
                        const std::function<std::optional<ProgramRun>(Road)> & make_run,
                        const InProcess & own, const InProcess & portal) {
    std::vector<std::string> failures;
    // make_run is called for the in-process roads too, so it must accept them even though run_road
    // drops the result.
    for (auto road : roads) {
        auto done = run_road(road, make_run(road), own, portal);
        if (done) {
            if (!failures.empty())
                typing_log().info("{} through {} after: {}", what, road_name(road),
                                  fmt::join(failures, "; "));
            return {};
        }
        typing_log().warn("{} through {} failed: {}", what, road_name(road), done.error());
        failures.push_back(done.error());
    }
    // Each failed road adds an entry, so this is empty only when `roads` was.
    if (failures.empty())
        return std::unexpected(fmt::format("{} failed: no typing tool to use", what));
    return std::unexpected(fmt::format("{} failed: {}", what, fmt::join(failures, "; ")));
}

} // namespace

std::chrono::milliseconds typing_time_limit(std::string_view text) {
    // 5 s plus 20 ms per byte, not per character: 500 bytes give 5000 + 10000 = 15000 ms.
    return std::chrono::milliseconds(5000 + 20 * text.size());
}

Result type_text(const std::vector<Road> & roads, std::string_view text, const OwnTyping & own) {
    const auto limit = typing_time_limit(text);
    // An unset callable is passed on as null: a lambda around it would pass run_road's test and
    // then throw when called.
    return first_that_works(
        roads, "Typing",
        [&](Road road) {
            auto run = typing_run(road, text);
            if (run)
                run->time_limit = limit;
            return run;
        },
        own.type_text ? InProcess([&] { return own.type_text(text); }) : nullptr,
        own.portal_type_text ? InProcess([&] { return own.portal_type_text(text); }) : nullptr);
}

Result send_chord(const std::vector<Road> & roads, const Chord & chord, const OwnTyping & own) {
    return first_that_works(
        roads, "Sending the key chord",
        [&](Road road) {
            auto run = chord_run(road, chord);
            if (run)
                run->time_limit = chord_time_limit;
            return run;
        },
        own.send_chord ? InProcess([&] { return own.send_chord(chord); }) : nullptr,
        own.portal_send_chord ? InProcess([&] { return own.portal_send_chord(chord); }) : nullptr);
}

} // namespace sonvera::typing_tools
