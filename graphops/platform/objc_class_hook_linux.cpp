// A small class runtime: classes with a superclass and a method table, objects that know
// their class, method lookup along the superclass chain. It holds a compile-options
// class shaped like Metal's so that replacing its initialiser can be exercised here.
#include "platform/objc_class_hook.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vxg::platform::objc {

namespace {

// The array's address is the selector: own_method compares pointers, so an equal string stored
// elsewhere would not match.
const char kInitSelector[] = "init";
const char kInitTypes[] = "@16@0:8";

// Method handles point at these records, so the class holds them through unique_ptr and they stay
// put when its table grows.
struct StandinMethod {
    Sel sel;
    InitImp imp;
    std::string types;
};

struct StandinClass {
    std::string name;
    StandinClass* super = nullptr;
    StandinClass* alloc_as = nullptr;  // class clusters hand out a subclass
    std::vector<std::unique_ptr<StandinMethod>> methods;

    // Leaves superclasses out, which lets add_method tell an override from a duplicate.
    StandinMethod* own_method(Sel sel) {
        for (auto& m : methods)
            if (m->sel == sel) return m.get();
        return nullptr;
    }
};

struct StandinObject {
    StandinClass* isa;
    uint64_t language_version = 0;
};

// Atomic because compile_options_init reads them without the runtime mutex while a reset may store
// new values.
std::atomic<uint64_t> g_default_language_version{0x30002};
std::atomic<bool> g_init_fails{false};

Id root_init(Id self, Sel) { return self; }

Id compile_options_init(Id self, Sel) {
    if (g_init_fails.load()) return nullptr;
    static_cast<StandinObject*>(self)->language_version = g_default_language_version.load();
    return self;
}

struct Runtime {
    std::mutex mutex;
    std::vector<std::unique_ptr<StandinClass>> classes;

    Runtime() { build(CompileOptionsStandin{}); }

    StandinClass* add_class(const char* name, StandinClass* super) {
        classes.push_back(std::make_unique<StandinClass>());
        StandinClass* c = classes.back().get();
        c->name = name;
        c->super = super;
        return c;
    }

    // Destroys every class and method first, so handles obtained earlier dangle and installed
    // replacements are gone. Runs under the mutex, except in the constructor, where no other
    // thread can reach the runtime yet.
    void build(const CompileOptionsStandin& config) {
        classes.clear();
        g_default_language_version = config.default_language_version;
        g_init_fails = config.init_fails;
        StandinClass* root = add_class("NSObject", nullptr);
        root->methods.push_back(std::make_unique<StandinMethod>(StandinMethod{kInitSelector, &root_init, kInitTypes}));
        if (!config.class_present) return;
        StandinClass* options = add_class("MTLCompileOptions", root);
        options->methods.push_back(
            std::make_unique<StandinMethod>(StandinMethod{kInitSelector, &compile_options_init, kInitTypes}));
        // The subclass gets no init of its own, so lookup reaches the one in MTLCompileOptions,
        // while add_method on the subclass still succeeds.
        if (config.hands_out_subclass) options->alloc_as = add_class("MTLCompileOptionsInternal", options);
    }
};

Runtime& runtime() {
    static Runtime r;
    return r;
}

// Walks from the class upwards, so the nearest definition wins. The caller holds the runtime
// mutex.
StandinMethod* lookup(StandinClass* c, Sel sel) {
    for (; c; c = c->super)
        if (StandinMethod* m = c->own_method(sel)) return m;
    return nullptr;
}

}  // namespace

Class get_class(const char* name) {
    if (!name) return nullptr;
    Runtime& r = runtime();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto& c : r.classes)
        if (c->name == name) return c.get();
    return nullptr;
}

Id alloc_init(Class cls) {
    if (!cls) return nullptr;
    auto* c = static_cast<StandinClass*>(cls);
    InitImp imp = nullptr;
    // With alloc_as set, the object belongs to the subclass, so class_of differs from the class
    // asked for.
    auto* object = new StandinObject{c->alloc_as ? c->alloc_as : c};
    {
        // Only the lookup is locked: the mutex is not recursive, so a replacement that called
        // instance_method with it held would deadlock.
        std::lock_guard<std::mutex> lock(runtime().mutex);
        if (StandinMethod* m = lookup(object->isa, kInitSelector)) imp = m->imp;
    }
    // The initialiser may be a replacement that calls back into the runtime.
    Id result = imp ? imp(object, kInitSelector) : object;
    if (!result) delete object;
    return result;
}

Class class_of(Id object) { return object ? static_cast<StandinObject*>(object)->isa : nullptr; }

void release(Id object) { delete static_cast<StandinObject*>(object); }

Sel init_selector() { return kInitSelector; }

Method instance_method(Class cls, Sel sel) {
    if (!cls) return nullptr;
    std::lock_guard<std::mutex> lock(runtime().mutex);
    return lookup(static_cast<StandinClass*>(cls), sel);
}

InitImp method_implementation(Method method) {
    if (!method) return nullptr;
    std::lock_guard<std::mutex> lock(runtime().mutex);
    return static_cast<StandinMethod*>(method)->imp;
}

// The pointer stays valid until the next reset destroys the method.
const char* method_type_encoding(Method method) {
    return method ? static_cast<StandinMethod*>(method)->types.c_str() : nullptr;
}

bool add_method(Class cls, Sel sel, InitImp imp, const char* types) {
    if (!cls) return false;
    auto* c = static_cast<StandinClass*>(cls);
    std::lock_guard<std::mutex> lock(runtime().mutex);
    if (c->own_method(sel)) return false;
    c->methods.push_back(std::make_unique<StandinMethod>(StandinMethod{sel, imp, types ? types : ""}));
    return true;
}

InitImp set_method_implementation(Method method, InitImp imp) {
    if (!method) return nullptr;
    std::lock_guard<std::mutex> lock(runtime().mutex);
    auto* m = static_cast<StandinMethod*>(method);
    // Read and replace happen under one lock, so the caller gets exactly the implementation it
    // displaced and can chain to it.
    InitImp previous = m->imp;
    m->imp = imp;
    return previous;
}

uint64_t language_version(Id options) { return options ? static_cast<StandinObject*>(options)->language_version : 0; }

void set_language_version(Id options, uint64_t version) {
    if (options) static_cast<StandinObject*>(options)->language_version = version;
}

void* autorelease_pool_push() { return nullptr; }
void autorelease_pool_pop(void*) {}

// Double-checked: a finished predicate costs one acquire load; otherwise the mutex admits one
// caller and the second check stops those that waited. The mutex is shared by all predicates, so
// fn must not call run_once itself.
void run_once(OncePredicate* predicate, void* context, void (*fn)(void*)) {
    constexpr long kDone = ~0L;
    std::atomic_ref<long> state(*predicate);
    if (state.load(std::memory_order_acquire) == kDone) return;
    static std::mutex once_mutex;
    std::lock_guard<std::mutex> lock(once_mutex);
    if (state.load(std::memory_order_relaxed) == kDone) return;
    fn(context);
    // Stored only after fn returns; the release pairs with the acquire load above, so a caller
    // that sees kDone also sees what fn wrote.
    state.store(kDone, std::memory_order_release);
}

void compile_options_standin_reset(const CompileOptionsStandin& config) {
    Runtime& r = runtime();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.build(config);
}

}  // namespace vxg::platform::objc
