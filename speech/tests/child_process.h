#pragma once

// Runs a test body in a forked child, for state that lives once per process (the log sink before its
// first installation, ggml's device registry).

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace murmex_test {

struct ChildResult {
    int exit_code = -1; // -1 when the child did not exit normally
    std::string standard_error;
};

ChildResult run_in_child(const std::function<int()> & body);

// Runs the current test again in a new process of this executable, with `environment` added: settings
// read once per process (the dump folder, the repetition guard's switch) are read afresh there, whatever
// the tests before it read. Inside that process `in_fresh_process` is true and the test does its work.
// Exit code 0 means that one test ran there and passed.
using Environment = std::vector<std::pair<std::string, std::string>>;
ChildResult run_test_in_fresh_process(const Environment & environment);
bool in_fresh_process();

} // namespace murmex_test
