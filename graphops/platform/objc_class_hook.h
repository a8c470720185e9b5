#pragma once
// The slice of the Objective-C class runtime that the compile-options hook needs, with
// opaque handles so that the hook's logic is plain C++. On macOS these are the runtime's
// own calls; on Linux a small class runtime holds a stand-in compile-options class.

#include <cstdint>

namespace vxg::platform::objc {

using Id = void*;
using Class = void*;
using Sel = const void*;
using Method = void*;
using InitImp = Id (*)(Id self, Sel cmd);

Class get_class(const char* name);
// [[cls alloc] init]; null when either step gives nothing.
Id alloc_init(Class cls);
Class class_of(Id object);
void release(Id object);

Sel init_selector();
// The method the class answers to, its own or inherited; null when none.
Method instance_method(Class cls, Sel sel);
InitImp method_implementation(Method method);
const char* method_type_encoding(Method method);
// False when the class has its own method of that selector.
bool add_method(Class cls, Sel sel, InitImp imp, const char* types);
// Returns the previous implementation.
InitImp set_method_implementation(Method method, InitImp imp);

// The languageVersion property of a compile-options object (major << 16 | minor).
uint64_t language_version(Id options);
void set_language_version(Id options, uint64_t version);

void* autorelease_pool_push();
void autorelease_pool_pop(void* pool);

class AutoreleasePool {
public:
    AutoreleasePool() : pool_(autorelease_pool_push()) {}
    ~AutoreleasePool() { autorelease_pool_pop(pool_); }
    AutoreleasePool(const AutoreleasePool&) = delete;
    AutoreleasePool& operator=(const AutoreleasePool&) = delete;

private:
    void* pool_;
};

// dispatch_once_f: fn(context) runs once per predicate (zero-initialised), and callers
// arriving meanwhile wait for it.
using OncePredicate = long;
void run_once(OncePredicate* predicate, void* context, void (*fn)(void*));

// Stand-in controls (no-ops on macOS). reset rebuilds the class runtime: a root class,
// "MTLCompileOptions" with its own init and, when hands_out_subclass, a concrete subclass
// that alloc hands out and that only inherits init.
struct CompileOptionsStandin {
    bool class_present = true;
    bool hands_out_subclass = true;
    bool init_fails = false;
    uint64_t default_language_version = 0x30002;
};
void compile_options_standin_reset(const CompileOptionsStandin& config);

}  // namespace vxg::platform::objc
