#pragma once

namespace sonvera::worker {

// The transcription worker: answers request frames on standard input with response frames on the
// descriptor that was standard output at start. Returns the exit status (0, 1 or 2); the request reader
// ends the process itself when standard input ends (0) or cannot be read (1).
int run_transcribe_worker(int argc, char ** argv);

} // namespace sonvera::worker
