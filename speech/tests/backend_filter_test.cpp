// The back-end filter hook of our ggml build. The device registry is built once per process, on first
// use, so each case runs in a forked child that reports what it saw through its exit status.
#include <gtest/gtest.h>

#include <ggml-backend.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>

namespace {

// Runs `body` in a child process and returns the child's exit status (or -1 if it did not exit).
int in_child(const std::function<int()> & body) {
    pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

bool refuse_cpu(const char * name) {
    return std::strcmp(name, "cpu") != 0;
}

std::atomic<int> asked_for_cpu{0};
bool count_cpu(const char * name) {
    if (std::strcmp(name, "cpu") == 0) {
        asked_for_cpu.fetch_add(1);
    }
    return true;
}

bool cpu_is_listed() {
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        if (ggml_backend_dev_type(ggml_backend_dev_get(i)) == GGML_BACKEND_DEVICE_TYPE_CPU) {
            return true;
        }
    }
    return false;
}

}  // namespace

TEST(BackendFilter, RefusingCpuLeavesNoDevices) {
    int devices = in_child([] {
        ggml_backend_set_filter(refuse_cpu);
        return static_cast<int>(ggml_backend_dev_count());
    });
    EXPECT_EQ(devices, 0);
}

TEST(BackendFilter, WithoutFilterTheCpuDeviceIsListed) {
    EXPECT_EQ(in_child([] { return cpu_is_listed() ? 0 : 1; }), 0);
}

TEST(BackendFilter, NullFilterAllowsEverything) {
    EXPECT_EQ(in_child([] {
                  ggml_backend_set_filter(refuse_cpu);
                  ggml_backend_set_filter(nullptr);
                  return cpu_is_listed() ? 0 : 1;
              }),
              0);
}

TEST(BackendFilter, RegistryAsksOnceForTheCompiledInCpuBackEnd) {
    EXPECT_EQ(in_child([] {
                  ggml_backend_set_filter(count_cpu);
                  ggml_backend_dev_count();
                  ggml_backend_dev_count();
                  return asked_for_cpu.load();
              }),
              1);
}

namespace {

std::string * asked_names = nullptr;
bool record_and_refuse(const char * name) {
    *asked_names += name;
    *asked_names += ' ';
    return false;
}

}  // namespace

TEST(BackendFilter, ModuleLoadingAsksEveryModuleInOrderThenExternal) {
    EXPECT_EQ(in_child([] {
                  std::string names;
                  asked_names = &names;
                  setenv("GGML_BACKEND_PATH", "/nonexistent/libggml-extra.so", 1);
                  ggml_backend_dev_count();  // build the registry first: only module loading is asked below
                  ggml_backend_set_filter(record_and_refuse);
                  ggml_backend_load_all_from_path("/nonexistent");
                  const std::string expected =
                      "blas zendnn cann cuda hip metal rpc sycl vulkan virtgpu opencl hexagon musa "
                      "openvino cpu external ";
                  return names == expected ? 0 : 1;
              }),
              0);
}
