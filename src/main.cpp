#include "app/run.h"
#include "worker/worker.h"

#include <string_view>

int main(int argc, char ** argv) {
    // Only the first argument selects the worker role.
    if (argc > 1 && std::string_view(argv[1]) == "--transcribe-worker")
        return sonvera::worker::run_transcribe_worker(argc, argv);
    return sonvera::app::run(argc, argv);
}
