#pragma once
// The shape of the DeepSeek entry points: they report by result and standard-error
// lines only, never through the last error, and no exception escapes. An exception
// prints `with_text` (a format taking the exception's text) or, for one without text,
// the `unknown` line; a null line prints nothing.

#include <cstdio>
#include <exception>

namespace vxg_dsv4 {

template <class R, class F>
R dsv4_entry(R failure, F&& body, const char* with_text, const char* unknown) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        if (with_text) std::fprintf(stderr, with_text, e.what());
    } catch (...) {
        if (unknown) std::fputs(unknown, stderr);
    }
    return failure;
}

}  // namespace vxg_dsv4
