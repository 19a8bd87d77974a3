// The worker with the speech library's test family registered: a worker that can load and run a model
// before any real family is built into the library.
#include "core/registry.h"
#include "fake_family.h"
#include "worker/worker.h"

int main(int argc, char ** argv) {
    const murmex::ScopedExtraArch test_family(&fake_family::ops);
    return sonvera::worker::run_transcribe_worker(argc, argv);
}
