/*
 * Returns the library version as a static string; callers must not free it.
 */
#include "murmex.h"

extern "C" const char * murmex_version(void) {
    return "0.4.0";
}
