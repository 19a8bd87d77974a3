#include "app/run.h"

int main(int argc, char ** argv) {
    return sonvera::app::run(argc, argv);
}
