// Back ends and devices. The device registry and the allowed mask live once per process, so every case
// that touches them runs in a forked child and reports its failed checks on standard error.
#include <gtest/gtest.h>

#include "child_process.h"
#include "core/backend_mask.h"
#include "core/backend_select.h"
#include "core/backend_teardown.h"
#include "core/devices.h"
#include "fake_devices.h"
#include "log_capture.h"
#include "scoped_env.h"

#include <ggml-cpu.h>
#include "temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Lives in the child while a body runs, so the parent does not see its value; the result travels
// back as an exit code.
int failures = 0;
// A failed check prints itself and lets the body go on, so one run reports all failed checks. The
// do/while wrapper makes the macro a single statement that takes a semicolon.
#define CHILD_CHECK(cond)                                                                                \
    do {                                                                                                 \
        if (!(cond)) {                                                                                   \
            std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond);                      \
            ++failures;                                                                                  \
        }                                                                                                \
    } while (0)

void expect_clean_child(const std::function<int()> & body) {
    const auto child = murmex_test::run_in_child([&] {
        // The child inherits the parent's memory, so the count is set to zero before the body. The
        // verdict comes from this count and not from the number the body returns.
        failures = 0;
        body();
        return failures == 0 ? 0 : 1;
    });
    EXPECT_EQ(child.exit_code, 0) << child.standard_error;
}

using murmex_test::ScopedEnv;

// Gives the ggml names of the started back ends in selection order, such as "CPU", so a test can
// compare both content and order.
std::vector<std::string> kinds_of(const murmex::DeviceSelection & selection) {
    std::vector<std::string> names;
    for (ggml_backend_t backend : selection.backends) {
        names.emplace_back(ggml_backend_name(backend));
    }
    return names;
}

}  // namespace

TEST(BackendMask, EnvironmentNamesParse) {
    struct Row {
        const char * value;
        uint32_t mask;
        const char * logged;
    };
    // Bits as the rows show them: cpu 0x1, metal 0x2, vulkan 0x4 by the names test below, cuda
    // 0x8, rocm 0x10, other 0x80000000. "cuda\trocm other" therefore adds up to 0x80000018. Unset
    // and empty both allow everything, while a value made only of separators allows no named back
    // end. The mask is the parsed one: "metal, gpu" gives 0x2 although its message also lists cpu.
    const std::vector<Row> rows = {
        {nullptr, 0xFFFFFFFFu, nullptr},
        {"", 0xFFFFFFFFu, nullptr},
        {"metal, gpu", 0x2u, "MURMEX_BACKENDS='metal, gpu': unknown backend name(s) ignored; it now allows: cpu,metal"},
        {"gpu", 0x0u, "it now allows: cpu (valid: cpu, metal, vulkan, cuda, rocm, other, all)"},
        {"CPU", 0x1u, nullptr},
        {" ,\t, ", 0x0u, nullptr},
        {"cuda\trocm other", 0x80000018u, nullptr},
        {"All", 0xFFFFFFFFu, nullptr},
        {"all,bogus", 0xFFFFFFFFu, "it now allows: all ("},
    };
    for (const Row & row : rows) {
        SCOPED_TRACE(row.value != nullptr ? row.value : "(unset)");
        // Both objects are made anew for each row, so a message or variable from one row cannot
        // reach the next.
        murmex_test::LogCapture log;
        ScopedEnv env("MURMEX_BACKENDS", row.value);
        EXPECT_EQ(murmex::parse_backends_env(), row.mask);
        if (row.logged != nullptr) {
            EXPECT_TRUE(log.contains(row.logged)) << (log.lines.empty() ? "" : log.lines[0].second);
        } else {
            // A row without an expected message demands silence, so a valid value must not log at
            // all.
            EXPECT_TRUE(log.lines.empty());
        }
    }
}

// These are registry names, not the names the environment variable takes. BLAS and ZenDNN share
// the cpu bit, and "hip" maps to 0x10, the bit the variable calls rocm, while "rocm" itself is
// unknown here and falls to the "other" bit. "cpux" shows that a prefix is not enough.
TEST(BackendMask, RegistryNamesMapToBits) {
    EXPECT_EQ(murmex::backend_bit_for_name("cpu"), 0x1u);
    EXPECT_EQ(murmex::backend_bit_for_name("BLAS"), 0x1u);
    EXPECT_EQ(murmex::backend_bit_for_name("zendnn"), 0x1u);
    EXPECT_EQ(murmex::backend_bit_for_name("Metal"), 0x2u);
    EXPECT_EQ(murmex::backend_bit_for_name("vulkan"), 0x4u);
    EXPECT_EQ(murmex::backend_bit_for_name("cuda"), 0x8u);
    EXPECT_EQ(murmex::backend_bit_for_name("hip"), 0x10u);
    EXPECT_EQ(murmex::backend_bit_for_name("rocm"), 0x80000000u);
    EXPECT_EQ(murmex::backend_bit_for_name("cpux"), 0x80000000u);
    EXPECT_EQ(murmex::backend_bit_for_name(""), 0x80000000u);
    EXPECT_EQ(murmex::backend_bit_for_name(nullptr), 0x80000000u);
}

TEST(BackendMask, CpuOnlyEnvironmentRefusesMetalAtDebugLevel) {
    // Set before the fork so that the child starts with it; the mask is taken from the variable
    // when the child builds its registry.
    ScopedEnv env("MURMEX_BACKENDS", "CPU");
    expect_clean_child([] {
        murmex_test::LogCapture log;
        CHILD_CHECK(murmex_device_count() >= 1);
        CHILD_CHECK(!murmex::backend_filter("metal"));
        CHILD_CHECK(murmex::backend_filter("cpu"));
        // The metal refusal must still be the last line after the cpu query, so an allowed back
        // end logs nothing here.
        CHILD_CHECK(!log.lines.empty() && log.lines.back().first == MURMEX_LOG_DEBUG);
        CHILD_CHECK(log.contains("backend 'metal' not registered: excluded by allowed-backend mask"));
        CHILD_CHECK(murmex_allowed_backends() == 0x1u);
        return 0;
    });
}

TEST(BackendMask, ModuleNamedByTheEnvironmentIsNeverLoaded) {
    expect_clean_child([] {
        // "external" is the name the registry asks about for a module given by path in the
        // environment. It is refused even though another back end, vulkan, passes under the same
        // mask.
        CHILD_CHECK(!murmex::backend_filter("external"));
        CHILD_CHECK(murmex::backend_filter("vulkan"));
        return 0;
    });
}

// Two children are needed because the registry can be built only once per process: the first sets
// the mask before that, the second after it.
TEST(BackendInit, MaskCanChangeOnlyBeforeTheRegistryIsBuilt) {
    expect_clean_child([] {
        murmex_backend_init_params params;
        murmex_backend_init_params_init(&params);
        params.allowed_backends = 0x2;
        CHILD_CHECK(murmex_init_backends_ex(&params) == MURMEX_STATUS_OK);
        // Only 0x2 was requested; the cpu bit is added, which gives 0x3.
        CHILD_CHECK(murmex_allowed_backends() == 0x3u);
        return 0;
    });
    expect_clean_child([] {
        murmex_test::LogCapture log;
        CHILD_CHECK(murmex_device_count() >= 1);  // builds the registry, which fixes the mask
        murmex_backend_init_params params;
        murmex_backend_init_params_init(&params);
        params.allowed_backends = 0x2;
        CHILD_CHECK(murmex_init_backends_ex(&params) == MURMEX_STATUS_BACKEND_ERROR);
        CHILD_CHECK(log.contains("allowed-backend mask is already fixed at 0xffffffff"));
        // Asking for the mask already in force is accepted; only a different one is an error once
        // the registry exists.
        params.allowed_backends = 0xFFFFFFFFu;
        CHILD_CHECK(murmex_init_backends_ex(&params) == MURMEX_STATUS_OK);
        return 0;
    });
}

TEST(BackendInit, RecordSizes) {
    expect_clean_child([] {
        // A raw buffer lets the test declare any size. struct_size is the first 8 bytes, so
        // copying a number there changes just that field. The limit is 20: 19 is refused and 20 is
        // taken.
        unsigned char record[24] = {};
        murmex_backend_init_params_init(reinterpret_cast<murmex_backend_init_params *>(record));
        uint64_t size = 19;
        std::memcpy(record, &size, sizeof size);
        CHILD_CHECK(murmex_init_backends_ex(reinterpret_cast<murmex_backend_init_params *>(record)) ==
                    MURMEX_STATUS_BAD_STRUCT_SIZE);
        size = 20;
        std::memcpy(record, &size, sizeof size);
        CHILD_CHECK(murmex_init_backends_ex(reinterpret_cast<murmex_backend_init_params *>(record)) == MURMEX_STATUS_OK);
        // Null parameters are accepted and mean the defaults.
        CHILD_CHECK(murmex_init_backends_ex(nullptr) == MURMEX_STATUS_OK);
        CHILD_CHECK(murmex_init_backends_default() == MURMEX_STATUS_OK);
        return 0;
    });
}

TEST(BackendInit, EachFolderIsScannedOnce) {
    murmex_test::TempDir dir;
    const std::string path = dir.path();
    expect_clean_child([&] {
        murmex_test::LogCapture log;
        CHILD_CHECK(murmex_init_backends(path.c_str()) == MURMEX_STATUS_OK);
        // The same folder under another spelling, through its parent. A comparison of plain
        // strings would take it for a new one and scan twice, and the count below would be 2.
        const std::string other_name = path + "/../" + std::filesystem::path(path).filename().string();
        CHILD_CHECK(murmex_init_backends(other_name.c_str()) == MURMEX_STATUS_OK);
        CHILD_CHECK(log.count_containing("compute device(s) registered after scanning") == 1);
        // The folder is empty, so the scan adds nothing and the CPU stays the one device.
        CHILD_CHECK(log.contains("murmex_init_backends: 1 compute device(s) registered after scanning " + path + ": CPU"));
        CHILD_CHECK(murmex_init_backends(nullptr) == MURMEX_STATUS_INVALID_ARGUMENT);
        CHILD_CHECK(murmex_init_backends("") == MURMEX_STATUS_INVALID_ARGUMENT);
        // A folder that does not exist has its own status, apart from the null and empty paths
        // above.
        CHILD_CHECK(murmex_init_backends((path + "/none").c_str()) == MURMEX_STATUS_FILE_NOT_FOUND);
        CHILD_CHECK(log.contains("/none is not an existing directory"));
        return 0;
    });
}

TEST(Devices, InfoOfTheCpuDevice) {
    // Builds the registry in the test process itself, so a child forked later in the same run
    // starts with it already built.
    ASSERT_GE(murmex_device_count(), 1);
    ggml_backend_dev_t cpu = murmex_device_get(0);
    ASSERT_NE(cpu, nullptr);
    // Valid indexes run from 0 to the count minus one; the values just outside both ends give null
    // instead of failing.
    EXPECT_EQ(murmex_device_get(-1), nullptr);
    EXPECT_EQ(murmex_device_get(murmex_device_count()), nullptr);

    murmex_device_info info;
    murmex_device_info_init(&info);
    ASSERT_EQ(murmex_device_get_info(cpu, &info), MURMEX_STATUS_OK);
    EXPECT_STREQ(info.name, "CPU");
    EXPECT_STREQ(info.backend, "cpu");
    EXPECT_EQ(info.device_type, 0);
    EXPECT_GT(info.memory_total, 0u);

    unsigned char small[64];
    // The filler shows where writing stops: the record declares 32 bytes, so byte 32, the first
    // one past it, must still hold 0xCD. 31 is one below the accepted minimum.
    std::memset(small, 0xCD, sizeof small);
    uint64_t size = 32;
    std::memcpy(small, &size, sizeof size);
    ASSERT_EQ(murmex_device_get_info(cpu, reinterpret_cast<murmex_device_info *>(small)), MURMEX_STATUS_OK);
    EXPECT_EQ(small[32], 0xCD) << "only the first 32 bytes are written";
    size = 31;
    std::memcpy(small, &size, sizeof size);
    EXPECT_EQ(murmex_device_get_info(cpu, reinterpret_cast<murmex_device_info *>(small)), MURMEX_STATUS_BAD_STRUCT_SIZE);
    EXPECT_EQ(murmex_device_get_info(cpu, nullptr), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(murmex_device_get_info(nullptr, &info), MURMEX_STATUS_INVALID_ARGUMENT);
    // The address of a plain int stands for a handle that the registry does not know; it has to be
    // refused with a status.
    int not_a_device = 0;
    EXPECT_EQ(murmex_device_get_info(reinterpret_cast<ggml_backend_dev_t>(&not_a_device), &info),
              MURMEX_STATUS_INVALID_ARGUMENT);
    // Zero is tested beside 9 because it is not a kind either, so a value that was left unset does
    // not read as a real back end.
    EXPECT_STREQ(murmex::backend_kind_name(9), "unknown");
    EXPECT_STREQ(murmex::backend_kind_name(0), "unknown");
}

TEST(BackendSelect, CpuRequests) {
    murmex_test::LogCapture log;
    murmex::DeviceSelection selection;
    ASSERT_EQ(murmex::select_model_backend(MURMEX_BACKEND_CPU, nullptr, "fam", selection), MURMEX_STATUS_OK);
    EXPECT_EQ(selection.primary_kind, murmex::DeviceKind::cpu);
    EXPECT_EQ(kinds_of(selection), std::vector<std::string>{"CPU"});
    EXPECT_TRUE(log.contains("fam: using cpu backend (strict)"));
    // Passing a device is a separate path from naming a back end: the request is automatic, and
    // the message says "selected" in place of "(strict)".
    ASSERT_EQ(murmex::select_model_backend(MURMEX_BACKEND_AUTO, murmex_device_get(0), "fam", selection),
              MURMEX_STATUS_OK);
    EXPECT_TRUE(log.contains("fam: using selected cpu device: CPU"));
    EXPECT_EQ(murmex::select_model_backend(9, nullptr, "fam", selection), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("fam: invalid murmex_backend_request value 9"));
    // The refused value 9 is not kept in the selection; the request reads 0 afterwards.
    EXPECT_EQ(selection.request, 0);
    // A known back end with no device is a back-end error, whereas the unknown number above was an
    // invalid argument.
    EXPECT_EQ(murmex::select_model_backend(MURMEX_BACKEND_VULKAN, nullptr, "fam", selection),
              MURMEX_STATUS_BACKEND_ERROR);
    EXPECT_TRUE(log.contains("fam: vulkan backend requested but not available"));
}

TEST(BackendSelect, FakeMetalAndAcceleratorDevices) {
    expect_clean_child([] {
        // Registered inside the child, so the fake devices vanish with it and the other cases see
        // only real ones.
        ggml_backend_dev_t metal = murmex_test::register_fake_device("Metal", "FakeMetal", GGML_BACKEND_DEVICE_TYPE_GPU);
        ggml_backend_dev_t accel = murmex_test::register_fake_device("Fake", "FakeAccel", GGML_BACKEND_DEVICE_TYPE_ACCEL);
        CHILD_CHECK(murmex::device_kind_of(metal) == murmex::DeviceKind::metal);
        CHILD_CHECK(murmex::device_kind_of(accel) == murmex::DeviceKind::accel);
        murmex_test::LogCapture log;
        murmex::DeviceSelection s;

        // Automatic selection prefers the GPU as primary and still starts the accelerator and the
        // CPU behind it.
        CHILD_CHECK(murmex::select_model_backend(MURMEX_BACKEND_AUTO, nullptr, "fam", s) == MURMEX_STATUS_OK);
        CHILD_CHECK(s.primary_kind == murmex::DeviceKind::metal);
        CHILD_CHECK(s.backends.size() == 3);  // the GPU, the accelerator, the CPU last
        CHILD_CHECK(log.contains("fam: using metal backend: FakeMetal"));
        CHILD_CHECK(log.contains("fam: using accel backend: FakeAccel"));

        CHILD_CHECK(murmex::select_model_backend(MURMEX_BACKEND_CPU, nullptr, "fam", s) == MURMEX_STATUS_OK);
        CHILD_CHECK(s.backends.size() == 1);  // strict CPU starts no accelerator
        CHILD_CHECK(murmex::select_model_backend(MURMEX_BACKEND_CPU_ACCEL, nullptr, "fam", s) == MURMEX_STATUS_OK);
        // Here the accelerator comes along but does not lead: the primary is the last of the two
        // back ends.
        CHILD_CHECK(s.backends.size() == 2 && s.backends.back() == s.primary);

        // The Apple7 rule: without simdgroup matrix multiply, automatic selection skips the device and an
        // explicit Metal request takes it with a warning.
        setenv("MURMEX_TEST_METAL_NO_SIMDGROUP_MM", "Fake", 1);
        log.lines.clear();
        CHILD_CHECK(murmex::select_model_backend(MURMEX_BACKEND_AUTO, nullptr, "fam", s) == MURMEX_STATUS_OK);
        // The value "Fake" is only part of the device name FakeMetal and still selects it. With
        // its one GPU skipped, automatic selection succeeds on the CPU.
        CHILD_CHECK(s.primary_kind == murmex::DeviceKind::cpu);
        CHILD_CHECK(log.contains("fam: skipping Metal device \"FakeMetal\": no simdgroup matrix multiply (pre-Apple7 GPU)"));
        CHILD_CHECK(murmex::select_model_backend(MURMEX_BACKEND_METAL, nullptr, "fam", s) == MURMEX_STATUS_OK);
        CHILD_CHECK(s.primary_kind == murmex::DeviceKind::metal);
        CHILD_CHECK(log.contains("fam: Metal device \"FakeMetal\" has no simdgroup matrix multiply (pre-Apple7 GPU); "
                                 "transcription may be incorrect and very slow"));
        // The warning was already logged by the explicit Metal request above. Without this
        // clearing, the last check of this group would pass on that old line.
        log.lines.clear();
        // Handing over the device counts as an explicit choice even with an automatic request, so
        // it is used with the warning and not skipped.
        CHILD_CHECK(murmex::select_model_backend(MURMEX_BACKEND_AUTO, metal, "fam", s) == MURMEX_STATUS_OK);
        CHILD_CHECK(log.contains("fam: using selected metal device: FakeMetal"));
        CHILD_CHECK(log.contains("has no simdgroup matrix multiply"));
        // Must be gone before the start-up failure below; otherwise automatic selection would pass
        // over FakeMetal for the missing matrix multiply and the throw would not be reached.
        unsetenv("MURMEX_TEST_METAL_NO_SIMDGROUP_MM");

        // An accelerator can join a selection, as above, but cannot lead one.
        CHILD_CHECK(murmex::select_model_backend(MURMEX_BACKEND_AUTO, accel, "fam", s) ==
                    MURMEX_STATUS_INVALID_ARGUMENT);
        CHILD_CHECK(log.contains("fam: accelerator device FakeAccel cannot be a model primary"));
        // When both a back end and a device are given they must agree; neither silently overrides
        // the other.
        CHILD_CHECK(murmex::select_model_backend(MURMEX_BACKEND_VULKAN, metal, "fam", s) ==
                    MURMEX_STATUS_INVALID_ARGUMENT);
        CHILD_CHECK(log.contains("fam: selected metal device does not match requested vulkan backend"));
        int not_a_device = 0;
        CHILD_CHECK(murmex::select_model_backend(MURMEX_BACKEND_AUTO, reinterpret_cast<ggml_backend_dev_t>(&not_a_device),
                                                 "fam", s) == MURMEX_STATUS_INVALID_ARGUMENT);
        CHILD_CHECK(log.contains("fam: device handle is not registered with this runtime"));

        // A device that throws when started is skipped.
        setenv("MURMEX_TEST_DEV_INIT_THROW", "FakeMetal", 1);
        log.lines.clear();
        // The failed start costs only that device, and automatic selection ends on the CPU.
        CHILD_CHECK(murmex::select_model_backend(MURMEX_BACKEND_AUTO, nullptr, "fam", s) == MURMEX_STATUS_OK);
        CHILD_CHECK(s.primary_kind == murmex::DeviceKind::cpu);
        CHILD_CHECK(log.contains("fam: device \"FakeMetal\" init threw: MURMEX_TEST_DEV_INIT_THROW fault injection - "
                                 "skipping it"));
        // A device chosen by the caller has no fallback: the same failure is now returned as an
        // error.
        CHILD_CHECK(murmex::select_model_backend(MURMEX_BACKEND_METAL, metal, "fam", s) == MURMEX_STATUS_BACKEND_ERROR);
        CHILD_CHECK(log.contains("fam: failed to initialize selected device FakeMetal"));
        unsetenv("MURMEX_TEST_DEV_INIT_THROW");

        murmex_device_info info;
        murmex_device_info_init(&info);
        CHILD_CHECK(murmex_device_get_info(accel, &info) == MURMEX_STATUS_OK);
        // The accelerator reports type 3, where the CPU device above reports 0.
        CHILD_CHECK(std::strcmp(info.backend, "accel") == 0 && info.device_type == 3);
        CHILD_CHECK(info.device_id != nullptr && std::strcmp(info.device_id, "fake:0") == 0);
        return 0;
    });
}

TEST(Teardown, FaultInjectionIsContainedAfterTheFree) {
    // The switch goes by presence, so even "0" turns the injected throw on.
    ScopedEnv env("MURMEX_TEST_TEARDOWN_THROW", "0");  // any non-empty value
    murmex_test::LogCapture log;
    // The throw must not leave the guarded call; it appears as one warning, and the test goes on
    // to the next line.
    murmex::guarded_backend_free(ggml_backend_cpu_init());
    EXPECT_TRUE(log.contains("ggml_backend_free threw during teardown (contained; resource may leak): "
                             "MURMEX_TEST_TEARDOWN_THROW fault injection"));
    EXPECT_EQ(log.lines.back().first, MURMEX_LOG_WARN);
    // The variable is still set, so a line count that stays at 1 shows that a null scheduler
    // returns before the injected throw.
    murmex::guarded_sched_free(nullptr);
    EXPECT_EQ(log.lines.size(), 1u) << "null frees nothing";
}
