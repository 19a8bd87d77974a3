// Reads 32-bit float samples from standard input and prints the meter's 16 bars for every whole
// 512-sample window, one window per line; the numpy comparison drives it.
#include "audio_toolkit/audio/level_meter.h"

#include <cstdio>

int main() {
    sonvera::audio_toolkit::LevelMeter meter;
    float sample = 0.0f;
    while (std::fread(&sample, sizeof sample, 1, stdin) == 1) {
        meter.buffer().push_back(sample);
        if (meter.buffer().size() < sonvera::audio_toolkit::LevelMeter::window_size)
            continue;
        const auto bars = meter.compute_levels();
        meter.buffer().clear();
        for (std::size_t i = 0; i < bars.size(); ++i)
            std::printf(i ? " %.9g" : "%.9g", double(bars[i]));
        std::printf("\n");
    }
    return 0;
}
