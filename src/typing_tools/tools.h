#pragma once
// The typing roads and the command lines of the external typing programs: how each one types a text
// and sends a key chord.

#include "typing_tools/program.h"

#include "settings/enums.h"

#include <optional>
#include <string>
#include <string_view>

namespace sonvera::typing_tools {

// xtest is the application's own X11 typing, remote_desktop the desktop portal's keyboard; the others
// are the programs of the same names.
enum class Road { xtest, wtype, kwtype, dotool, ydotool, xdotool, remote_desktop };

// The setting's name for a program road ("wtype", ...); "xtest" for our own.
const char * road_name(Road road);
// The road of a named typing tool; none for "auto".
std::optional<Road> road_of(settings::TypingTool tool);

// A chord: modifiers held around one key.
struct Chord {
    bool control = false;
    bool shift = false;
    bool super = false;
    enum class Key { v, insert, enter } key = Key::v;
};

std::optional<Chord> paste_chord(settings::PasteMethod method);
Chord submit_chord(settings::AutoSubmitKey key);

// The run that types `text` (none for the in-process roads, xtest and remote_desktop). Text goes on standard
// input or as one argument after
// "--", never through a shell.
std::optional<ProgramRun> typing_run(Road road, std::string_view text);
// The run that sends `chord`; none where the program cannot send chords (kwtype)
// and for the in-process roads.
std::optional<ProgramRun> chord_run(Road road, const Chord & chord);

} // namespace sonvera::typing_tools
