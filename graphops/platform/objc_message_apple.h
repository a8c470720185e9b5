#pragma once
// Typed sends through objc_msgSend for the library's plain C++ Apple sources.

#include <objc/message.h>
#include <objc/runtime.h>

namespace vxg::platform::objc_apple {

template <class R, class... Args>
R send(void* receiver, const char* selector, Args... args) {
    using Fn = R (*)(id, SEL, Args...);
    return reinterpret_cast<Fn>(objc_msgSend)(static_cast<id>(receiver), sel_registerName(selector), args...);
}

inline void release(void* object) {
    if (object) send<void>(object, "release");
}

}  // namespace vxg::platform::objc_apple
