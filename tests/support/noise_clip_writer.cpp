// Writes one clip of noise_clips as a WAV file, for the tests outside C++:
//   noise_clip_writer KIND SECONDS FILE
#include "support/noise_clips.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char ** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: noise_clip_writer silence|pink|brown|hum|clicks SECONDS FILE\n");
        return 2;
    }
    for (const auto & named : test_support::noise_kinds) {
        if (std::string_view(argv[1]) == named.name) {
            const double seconds = std::atof(argv[2]);
            return test_support::write_wav16(argv[3], test_support::noise_clip(named.kind, seconds)) ? 0 : 1;
        }
    }
    std::fprintf(stderr, "noise_clip_writer: unknown kind %s\n", argv[1]);
    return 2;
}
