/*
 * Swaps the init method of Metal's compile options at library load and raises the language version
 * of new objects that ask for less than the chosen one. Installing saves the original method; the
 * variable and the GPU are looked at later, when the first object passes through the replacement.
 * g_chosen_version carries that decision to later calls, and 0 there means that objects are left
 * as they are.
 */
#include "runtime/core/msl_default_hook.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/gpu_device.h"

namespace vxg {

namespace objc = platform::objc;

namespace {

constexpr int64_t kMaxMinorVersion = 0xFFFF;

std::atomic<objc::InitImp> g_saved_init{nullptr};
objc::OncePredicate g_decision_once = 0;
std::atomic<uint64_t> g_chosen_version{0};
std::atomic<bool> g_message_printed{false};

bool names_off(const char* v) {
    // The whole value must match, in either letter case: "OFF" switches the hook off, "offline"
    // does not.
    for (const char* off : {"off", "0", "false", "no"})
        if (strcasecmp(v, off) == 0) return true;
    return false;
}

void decide_once(void*) { vxg_msl_decide(); }

[[gnu::constructor]] void install_at_load() { vxg_metal_msl_default_install(); }

}  // namespace

MslDefaultSetting parse_msl_default(const char* value) {
    if (!value || !*value) return {kMslVersion4_0, false};
    if (names_off(value)) return {0, false};
    int major = 0;
    int minor = 0;
    // The minor part shares 16 bits with nothing else; outside them it would change the major.
    if (std::sscanf(value, "%d.%d", &major, &minor) == 2 && major >= 1 && minor >= 0 && minor <= kMaxMinorVersion) {
        // "3.1" gives 3 * 65536 + 1 = 0x30001. The product is taken in 64 bits because a large
        // major would overflow an int.
        const int64_t v = static_cast<int64_t>(major) * 65536 + static_cast<int64_t>(minor);
        return {static_cast<uint64_t>(v), false};
    }
    return {kMslVersion4_0, true};
}

void vxg_msl_decide() {
    const char* value = std::getenv("VEXILON_METAL_MSL_DEFAULT");
    const MslDefaultSetting setting = parse_msl_default(value);
    if (setting.unparseable)
        std::fprintf(stderr, "vexilon: ignoring unparseable VEXILON_METAL_MSL_DEFAULT='%s'\n", value);
    // An "off" value ends here, before a GPU device is asked for.
    if (setting.version == 0) return;
    objc::AutoreleasePool pool;
    platform::GpuDevice device = platform::gpu_default_device();
    if (!device) return;
    const bool supported = platform::gpu_device_supports_family(device, platform::kGpuFamilyMetal3);
    platform::gpu_device_release(device);
    if (supported) g_chosen_version.store(setting.version);
}

objc::Id vxg_compile_options_init(objc::Id self, objc::Sel cmd) {
    objc::InitImp saved = g_saved_init.load();
    // The original runs first because the version is read and raised on an initialised object, and
    // an init may return another object or null.
    objc::Id options = saved ? saved(self, cmd) : self;
    if (!options) return nullptr;
    objc::run_once(&g_decision_once, nullptr, &decide_once);
    const uint64_t chosen = g_chosen_version.load();
    if (chosen == 0) return options;
    const uint64_t current = objc::language_version(options);
    // An equal or newer version is kept, so the hook raises but does not lower: with 3.1 chosen,
    // an object at 3.2 stays at 3.2.
    if (current >= chosen) return options;
    objc::set_language_version(options, chosen);
    // exchange lets a single caller see false, so the message appears once per process even when
    // threads create options at the same time.
    if (!g_message_printed.exchange(true)) {
        std::fprintf(stderr,
                     "vexilon: default Metal language version raised from %u.%u to %u.%u (host executable records "
                     "an old SDK; set VEXILON_METAL_MSL_DEFAULT=off to disable)\n",
                     static_cast<unsigned>(current / 65536), static_cast<unsigned>(current % 65536),
                     static_cast<unsigned>(chosen / 65536), static_cast<unsigned>(chosen % 65536));
    }
    return options;
}

void vxg_metal_msl_default_install() {
    objc::Class cls = objc::get_class("MTLCompileOptions");
    if (!cls) return;
    objc::Id probe = objc::alloc_init(cls);
    if (!probe) return;
    // The runtime may hand out a subclass; that is the class whose init runs.
    objc::Class concrete = objc::class_of(probe);
    objc::release(probe);
    objc::Method method = objc::instance_method(concrete, objc::init_selector());
    if (!method) return;
    objc::InitImp original = objc::method_implementation(method);
    // A second install would make the replacement call itself.
    if (original == &vxg_compile_options_init) return;
    // Stored before the swap, because another thread may enter the replacement as soon as it is in
    // place and needs the original to call.
    g_saved_init.store(original);
    // Adding succeeds when the class merely inherits init, and the override then stays on this
    // class. When the class has its own init the add fails, so that method's implementation is
    // exchanged and the one returned becomes the saved original.
    if (!objc::add_method(concrete, objc::init_selector(), &vxg_compile_options_init,
                          objc::method_type_encoding(method)))
        g_saved_init.store(objc::set_method_implementation(method, &vxg_compile_options_init));
}

}  // namespace vxg
