// The worker built on the fake speech library, which follows the script in FAKE_MURMEX.
#include "fake_murmex.h"
#include "worker/worker.h"

int main(int argc, char ** argv) {
    fake_murmex::script_from_environment();
    return sonvera::worker::run_transcribe_worker(argc, argv);
}
