// The language-version hook. Reading the variable is a pure function; the hook itself
// decides once per process, so each behaviour case runs in a fresh child.
#include "runtime/core/msl_default_hook.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/gpu_device.h"
#include "testing/capture_output.h"
#include "testing/test_backend.h"

namespace {

namespace objc = vxg::platform::objc;
using vxg::kMslVersion4_0;

// One reading of the variable: the input, then the two fields expected in the setting.
struct ParseCase {
    const char* value;
    uint64_t version;
    bool unparseable;
};

TEST(MslDefaultParse, Table) {
    // Rejected text gives 4.0 with the flag set, while an unset variable gives 4.0 without it.
    // "2.0junk" passes because sscanf stops after the second number, and "3" fails because only
    // one number is found. "3.65535" is the largest minor part, 0x30000 + 0xFFFF = 0x3FFFF; one
    // more would read as 4.0.
    const ParseCase cases[] = {
        {nullptr, kMslVersion4_0, false},
        {"", kMslVersion4_0, false},
        {"off", 0, false},
        {"OFF", 0, false},
        {"No", 0, false},
        {"0", 0, false},
        {"FaLsE", 0, false},
        {"3.1", 0x30001, false},
        {"4.2", 0x40002, false},
        {"2.0junk", 0x20000, false},
        {"3.65535", 0x3FFFF, false},
        {"0.5", kMslVersion4_0, true},
        {"-1.0", kMslVersion4_0, true},
        {"abc", kMslVersion4_0, true},
        {"3", kMslVersion4_0, true},
        {"offline", kMslVersion4_0, true},
        // A minor part outside 16 bits would spill into the major part.
        {"3.-1", kMslVersion4_0, true},
        {"3.65536", kMslVersion4_0, true},
    };
    for (const ParseCase& c : cases) {
        const vxg::MslDefaultSetting s = vxg::parse_msl_default(c.value);
        // The streamed value tells which row failed, with "(unset)" printed for null.
        EXPECT_EQ(s.version, c.version) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(s.unparseable, c.unparseable) << (c.value ? c.value : "(unset)");
    }
}

// Must match the hook's message byte for byte, since the captured standard error is compared as a
// whole.
std::string raised(const char* from, const char* to) {
    return std::string("vexilon: default Metal language version raised from ") + from + " to " + to +
           " (host executable records an old SDK; set VEXILON_METAL_MSL_DEFAULT=off to disable)\n";
}

// vxg_msl_decide prints this before a version is raised, so in an expected text it comes ahead of
// the raise message.
std::string ignoring(const char* value) {
    return std::string("vexilon: ignoring unparseable VEXILON_METAL_MSL_DEFAULT='") + value + "'\n";
}

// The setup of one child process and its outcome; messages is the entire standard error expected
// while two objects are made.
struct HookCase {
    const char* name;
    const char* env;  // null: unset
    vxg::platform::GpuDeviceStandin device;
    objc::CompileOptionsStandin options;
    uint64_t expected;  // languageVersion of new objects; 0: no object at all
    std::string messages;
};

// The default configuration is the device on which the hook acts. The other two make it leave
// versions alone, one through its family and one through the absence of a device.
const vxg::platform::GpuDeviceStandin kFamily5002{};
const vxg::platform::GpuDeviceStandin kOtherFamily{true, {5001}, false};
const vxg::platform::GpuDeviceStandin kNoDevice{false, {}, false};

// subclass is true by default, so a new object's class differs from MTLCompileOptions unless a
// case passes false.
objc::CompileOptionsStandin defaults_to(uint64_t version, bool subclass = true) {
    objc::CompileOptionsStandin o;
    o.default_language_version = version;
    o.hands_out_subclass = subclass;
    return o;
}

// Returns 0 on success, or a code for the first mismatch: 1 for an object's presence, 2 for its
// version, 3 for the messages, 4 for a device not released. It needs a fresh process because the
// decision and the printed flag last as long as the process.
int run_hook_case(const HookCase& c) {
    if (c.env) setenv("VEXILON_METAL_MSL_DEFAULT", c.env, 1);
    else unsetenv("VEXILON_METAL_MSL_DEFAULT");
    // Variable, device and options must be in place before the first object is made: the decision
    // is taken once and later changes would not be seen.
    vxg::platform::gpu_device_standin_configure(c.device);
    objc::compile_options_standin_reset(c.options);
    // Installing prints nothing and can stay outside the capture. The decision falls in the first
    // object made below, so its messages are caught.
    vxg::vxg_metal_msl_default_install();
    uint64_t versions[2] = {0, 0};
    bool made[2] = {false, false};
    const std::string err = vxg_test::capture_output(stderr, [&] {
        // Two objects show that the raise applies to later ones too, while its message is printed
        // once.
        for (int i = 0; i < 2; ++i) {
            objc::Id o = objc::alloc_init(objc::get_class("MTLCompileOptions"));
            made[i] = o != nullptr;
            versions[i] = objc::language_version(o);
            objc::release(o);
        }
    });
    const uint64_t want = c.expected;
    for (int i = 0; i < 2; ++i) {
        // An expected version of 0 stands for no object, so this one number checks both presence
        // and version.
        if (made[i] != (want != 0)) return 1;
        if (versions[i] != want) {
            std::fprintf(stderr, "%s: object %d has 0x%llx\n", c.name, i, static_cast<unsigned long long>(versions[i]));
            return 2;
        }
    }
    if (err != c.messages) {
        std::fprintf(stderr, "%s: standard error was [%s]\n", c.name, err.c_str());
        return 3;
    }
    // The decision has to release the device it asked for on each path it takes.
    if (vxg::platform::gpu_device_standin_counts().devices_live != 0) return 4;
    return 0;
}

TEST(MslDefaultHook, RaisesOnlyWhereChosen) {
    // Built separately because defaults_to has no parameter for a failing init.
    objc::CompileOptionsStandin init_fails = defaults_to(0x30002);
    init_fails.init_fails = true;
    // With "3.1" chosen, 0x30002 is already above 0x30001 and stays, while 0x30000 is raised to
    // 0x30001. "0.5" yields two messages: the value is ignored, then 4.0 is imposed on the 3.2
    // default.
    const HookCase cases[] = {
        {"unset raises 3.2", nullptr, kFamily5002, defaults_to(0x30002), 0x40000, raised("3.2", "4.0")},
        {"own init replaced", nullptr, kFamily5002, defaults_to(0x30002, false), 0x40000, raised("3.2", "4.0")},
        {"already 4.0", nullptr, kFamily5002, defaults_to(0x40000), 0x40000, ""},
        {"newer kept", nullptr, kFamily5002, defaults_to(0x40001), 0x40001, ""},
        {"OFF", "OFF", kFamily5002, defaults_to(0x30002), 0x30002, ""},
        {"No", "No", kFamily5002, defaults_to(0x30002), 0x30002, ""},
        {"0", "0", kFamily5002, defaults_to(0x30002), 0x30002, ""},
        {"0.5", "0.5", kFamily5002, defaults_to(0x30002), 0x40000, ignoring("0.5") + raised("3.2", "4.0")},
        {"abc", "abc", kFamily5002, defaults_to(0x30002), 0x40000, ignoring("abc") + raised("3.2", "4.0")},
        {"3.1 keeps 3.2", "3.1", kFamily5002, defaults_to(0x30002), 0x30002, ""},
        {"3.1 raises 3.0", "3.1", kFamily5002, defaults_to(0x30000), 0x30001, raised("3.0", "3.1")},
        {"other family", nullptr, kOtherFamily, defaults_to(0x30002), 0x30002, ""},
        {"other family 4.2", "4.2", kOtherFamily, defaults_to(0x30002), 0x30002, ""},
        {"no device", nullptr, kNoDevice, defaults_to(0x30002), 0x30002, ""},
        {"init fails", nullptr, kFamily5002, init_fails, 0, ""},
    };
    for (const HookCase& c : cases) EXPECT_EQ(vxg_test::run_in_child([&] { return run_hook_case(c); }), 0) << c.name;
}

// If the second install saved the replacement as the original, creating an object would make it
// call itself without end.
TEST(MslDefaultHook, SecondInstallKeepsOneReplacement) {
    EXPECT_EQ(vxg_test::run_in_child([] {
                  unsetenv("VEXILON_METAL_MSL_DEFAULT");
                  // Configured before installing, because the second install's probe object
                  // already passes through the replacement and triggers the decision.
                  vxg::platform::gpu_device_standin_configure(kFamily5002);
                  // Both passes share one child, so the second reuses the first's decision. Codes
                  // 1 and 2 tell which pass failed.
                  for (bool subclass : {true, false}) {
                      objc::compile_options_standin_reset(defaults_to(0x30002, subclass));
                      vxg::vxg_metal_msl_default_install();
                      vxg::vxg_metal_msl_default_install();
                      objc::Id o = objc::alloc_init(objc::get_class("MTLCompileOptions"));
                      const uint64_t v = objc::language_version(o);
                      objc::release(o);
                      if (v != 0x40000) return subclass ? 1 : 2;
                  }
                  return 0;
              }),
              0);
}

}  // namespace
