// Writes the small streaming Moonshine model with seeded random weights to the path given, marked as a
// streaming English model, for scenarios that install it in the application as a custom model.
#include "small_model.h"

#include "support/gguf_writer.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char ** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.gguf\n", argv[0]);
        return 2;
    }
    moonshine_streaming_test::SmallModel model;
    model.edit = [](test_support::GgufWriter & w) {
        w.set_str("general.name", "Random Streaming Moonshine");
        w.set_strings("general.languages", std::vector<std::string>{"en"});
        w.set_bool("stt.capability.streaming", true);
    };
    std::string why;
    if (!model.write(argv[1], why)) {
        std::fprintf(stderr, "cannot write %s: %s\n", argv[1], why.c_str());
        return 1;
    }
    return 0;
}
