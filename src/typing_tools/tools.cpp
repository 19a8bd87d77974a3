/*
 * Translates a text or a key chord into the command line and standard input of each typing
 * program. The settings are first mapped to a Road or a Chord; typing_run and chord_run then build
 * a ProgramRun for that road, or return nothing where no program can do it. Chords are spelled
 * from one name table per program. Nothing is started here, so the results can be compared as
 * plain data.
 */
#include "typing_tools/tools.h"

#include <fmt/format.h>

#include <vector>

namespace sonvera::typing_tools {
namespace {

// The modifier and key names of each program for a chord.
struct ChordNames {
    // The tables below are filled by position, so the order of these fields must match theirs.
    const char * control;
    const char * shift;
    const char * super;
    const char * v;
    const char * insert;
    const char * enter;
};

// The spellings differ by program: super is "logo" for wtype, insert is lower case for dotool, and
// Enter is "Return", "enter" or "Enter".
constexpr ChordNames wtype_names{"ctrl", "shift", "logo", "v", "Insert", "Return"};
constexpr ChordNames dotool_names{"ctrl", "shift", "super", "v", "insert", "enter"};
constexpr ChordNames ydotool_names{"ctrl", "shift", "super", "v", "Insert", "Enter"};
constexpr ChordNames xdotool_names{"ctrl", "shift", "super", "v", "Insert", "Return"};

// The switch has no default, so a compiler can warn when a new key is not handled; the last return
// covers values outside the enum.
const char * key_name(const ChordNames & names, Chord::Key key) {
    switch (key) {
    case Chord::Key::v:
        return names.v;
    case Chord::Key::insert:
        return names.insert;
    case Chord::Key::enter:
        return names.enter;
    }
    return names.v;
}

// The order is fixed as control, shift, super, and wtype's releases depend on it by walking the
// list backwards. A plain Enter gives an empty list.
std::vector<std::string> held(const ChordNames & names, const Chord & chord) {
    std::vector<std::string> modifiers;
    if (chord.control)
        modifiers.emplace_back(names.control);
    if (chord.shift)
        modifiers.emplace_back(names.shift);
    if (chord.super)
        modifiers.emplace_back(names.super);
    return modifiers;
}

// "ctrl+shift+v".
std::string plus_joined(const ChordNames & names, const Chord & chord) {
    std::string joined;
    for (const auto & modifier : held(names, chord))
        joined += modifier + "+";
    return joined + key_name(names, chord.key);
}

// dotool takes one command a line: each line of the text is typed, each line break is the Enter key.
std::string dotool_script(std::string_view text) {
    // For "a\n\nb" the script is "type a", "key enter", "key enter", "type b", one per line. Since
    // each piece of text follows "type ", a line such as "key enter" in the text is typed and not
    // obeyed.
    std::string script;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find('\n', start);
        const auto line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        // An empty line needs no type command; its line break still adds an Enter. A text ending
        // in a line break therefore ends with "key enter".
        if (!line.empty())
            script += fmt::format("type {}\n", line);
        if (end == std::string_view::npos)
            break;
        script += "key enter\n";
        start = end + 1;
    }
    return script;
}

} // namespace

const char * road_name(Road road) {
    switch (road) {
    case Road::xtest:
        return "xtest";
    case Road::wtype:
        return "wtype";
    case Road::kwtype:
        return "kwtype";
    case Road::dotool:
        return "dotool";
    case Road::ydotool:
        return "ydotool";
    case Road::xdotool:
        return "xdotool";
    case Road::remote_desktop:
        return "remote_desktop";
    }
    return "xtest";
}

// xtest and remote_desktop are never returned, as no setting names them.
std::optional<Road> road_of(settings::TypingTool tool) {
    using settings::TypingTool;
    switch (tool) {
    case TypingTool::auto_:
        return std::nullopt;
    case TypingTool::wtype:
        return Road::wtype;
    case TypingTool::kwtype:
        return Road::kwtype;
    case TypingTool::dotool:
        return Road::dotool;
    case TypingTool::ydotool:
        return Road::ydotool;
    case TypingTool::xdotool:
        return Road::xdotool;
    }
    return std::nullopt;
}

std::optional<Chord> paste_chord(settings::PasteMethod method) {
    using settings::PasteMethod;
    switch (method) {
    case PasteMethod::ctrl_v:
        // The values are control, shift, super, then the key.
        return Chord{true, false, false, Chord::Key::v};
    case PasteMethod::shift_insert:
        return Chord{false, true, false, Chord::Key::insert};
    case PasteMethod::ctrl_shift_v:
        return Chord{true, true, false, Chord::Key::v};
    // The remaining methods press no paste keys.
    default:
        return std::nullopt;
    }
}

// Unlike paste_chord this always gives a chord, with plain Enter as the fallback; cmd becomes the
// super modifier.
Chord submit_chord(settings::AutoSubmitKey key) {
    using settings::AutoSubmitKey;
    switch (key) {
    case AutoSubmitKey::enter:
        return Chord{false, false, false, Chord::Key::enter};
    case AutoSubmitKey::ctrl_enter:
        return Chord{true, false, false, Chord::Key::enter};
    case AutoSubmitKey::cmd_enter:
        return Chord{false, false, true, Chord::Key::enter};
    }
    return Chord{false, false, false, Chord::Key::enter};
}

// Only the arguments and input are filled in, so the default time limit and output capture of
// ProgramRun apply.
std::optional<ProgramRun> typing_run(Road road, std::string_view text) {
    switch (road) {
    case Road::xtest:
    case Road::remote_desktop:
        return std::nullopt;
    case Road::wtype:
        return ProgramRun{{"wtype", "-"}, std::string(text)};
    // The text is an argument here and the input stays empty; "--" stops a text such as "-x" from
    // being read as an option.
    case Road::kwtype:
        return ProgramRun{{"kwtype", "--", std::string(text)}, {}};
    case Road::dotool:
        return ProgramRun{{"dotool"}, dotool_script(text)};
    case Road::ydotool:
        return ProgramRun{{"ydotool", "type", "--file", "-"}, std::string(text)};
    // --clearmodifiers makes xdotool lift modifiers the user still holds, which would otherwise
    // turn typed letters into shortcuts.
    case Road::xdotool:
        return ProgramRun{{"xdotool", "type", "--clearmodifiers", "--file", "-"}, std::string(text)};
    }
    return std::nullopt;
}

std::optional<ProgramRun> chord_run(Road road, const Chord & chord) {
    switch (road) {
    case Road::xtest:
    case Road::kwtype:
    case Road::remote_desktop:
        return std::nullopt;
    // wtype presses with -M and releases with -m, so the chord is spelled out step by step: ctrl+v
    // becomes -M ctrl -k v -m ctrl. Without the releases the command would not end the hold it
    // began.
    case Road::wtype: {
        std::vector<std::string> argv{"wtype"};
        const auto modifiers = held(wtype_names, chord);
        for (const auto & modifier : modifiers)
            argv.insert(argv.end(), {"-M", modifier});
        argv.insert(argv.end(), {"-k", key_name(wtype_names, chord.key)});
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
            argv.insert(argv.end(), {"-m", *it});
        return ProgramRun{std::move(argv), {}};
    }
    // dotool reads commands from standard input, one a line, so the chord goes there and the
    // argument list holds just the program's name.
    case Road::dotool:
        return ProgramRun{{"dotool"}, fmt::format("key {}\n", plus_joined(dotool_names, chord))};
    case Road::ydotool:
        return ProgramRun{{"ydotool", "key", plus_joined(ydotool_names, chord)}, {}};
    case Road::xdotool:
        return ProgramRun{{"xdotool", "key", "--clearmodifiers", plus_joined(xdotool_names, chord)}, {}};
    }
    return std::nullopt;
}

} // namespace sonvera::typing_tools
