// The Objective-C runtime's own calls behind the hook's opaque handles.
#include "platform/objc_class_hook.h"

#include <dispatch/dispatch.h>

#include "platform/objc_message_apple.h"

// Exported by the runtime without a public declaration.
extern "C" id objc_alloc_init(Class cls);
// Push returns a token for the matching pop, which also drains pools pushed after it.
extern "C" void* objc_autoreleasePoolPush(void);
extern "C" void objc_autoreleasePoolPop(void* pool);

namespace vxg::platform::objc {

using objc_apple::send;

Class get_class(const char* name) { return name ? (void*)objc_getClass(name) : nullptr; }

Id alloc_init(Class cls) { return cls ? (void*)objc_alloc_init(static_cast<::Class>(cls)) : nullptr; }

// Gives the object's actual class, which for a class cluster may be a subclass of the one passed
// to alloc_init.
Class class_of(Id object) { return object ? (void*)object_getClass(static_cast<id>(object)) : nullptr; }

void release(Id object) { objc_apple::release(object); }

// The runtime returns one address per name, so selectors can be compared as pointers.
Sel init_selector() { return sel_registerName("init"); }

// The search includes superclasses, so the method found may be inherited; changing its
// implementation then changes it for the superclass too.
Method instance_method(Class cls, Sel sel) {
    if (!cls) return nullptr;
    return class_getInstanceMethod(static_cast<::Class>(cls), static_cast<SEL>(const_cast<void*>(sel)));
}

InitImp method_implementation(Method method) {
    return method ? reinterpret_cast<InitImp>(method_getImplementation(static_cast<::Method>(method))) : nullptr;
}

const char* method_type_encoding(Method method) {
    return method ? method_getTypeEncoding(static_cast<::Method>(method)) : nullptr;
}

// Fails when the class itself already defines the selector; an inherited method does not count and
// is overridden.
bool add_method(Class cls, Sel sel, InitImp imp, const char* types) {
    return class_addMethod(static_cast<::Class>(cls), static_cast<SEL>(const_cast<void*>(sel)),
                           reinterpret_cast<IMP>(imp), types);
}

InitImp set_method_implementation(Method method, InitImp imp) {
    return reinterpret_cast<InitImp>(
        method_setImplementation(static_cast<::Method>(method), reinterpret_cast<IMP>(imp)));
}

// The type arguments must match the real method signature, since send() casts objc_msgSend to
// exactly that function type.
uint64_t language_version(Id options) { return send<unsigned long>(options, "languageVersion"); }

void set_language_version(Id options, uint64_t version) {
    send<void, unsigned long>(options, "setLanguageVersion:", static_cast<unsigned long>(version));
}

void* autorelease_pool_push() { return objc_autoreleasePoolPush(); }
void autorelease_pool_pop(void* pool) { objc_autoreleasePoolPop(pool); }

// The predicate must start as zero; callers that arrive during the first run wait until fn
// returns.
void run_once(OncePredicate* predicate, void* context, void (*fn)(void*)) {
    dispatch_once_f(reinterpret_cast<dispatch_once_t*>(predicate), context, fn);
}

void compile_options_standin_reset(const CompileOptionsStandin&) {}

}  // namespace vxg::platform::objc
