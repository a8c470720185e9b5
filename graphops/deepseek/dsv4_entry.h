#pragma once
// The shape of the DeepSeek entry points: they report by result and standard-error
// lines only, never through the last error, and no exception escapes. `report` gets
// the exception's text, or null for one without text.

#include <exception>

namespace vxg_dsv4 {

template <class R, class F, class Report>
R dsv4_entry(R failure, F&& body, Report&& report) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        try {
            report(e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            report(nullptr);
        } catch (...) {
        }
    }
    return failure;
}

}  // namespace vxg_dsv4
