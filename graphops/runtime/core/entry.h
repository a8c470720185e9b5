#pragma once
// The shared shape of every exported entry point: no exception crosses the C API, and
// the last error says what went wrong in the family's wording.

#include <exception>
#include <string>

#include "runtime/core/last_error.h"

namespace vxg {

// How an entry point names an exception that carries no text.
enum class UnknownErrorForm {
    kInOperation,   // "Unknown error in <name>"
    kGgmlFailure,   // "Unknown ggml <name> failure."
    kEntrySuffix,   // "<name>: unknown error."
    kSentence,      // name is the whole sentence
};

struct EntryName {
    UnknownErrorForm form;
    const char* name;

    std::string unknown_error_text() const {
        switch (form) {
            case UnknownErrorForm::kInOperation: return std::string("Unknown error in ") + name;
            case UnknownErrorForm::kGgmlFailure: return std::string("Unknown ggml ") + name + " failure.";
            case UnknownErrorForm::kEntrySuffix: return std::string(name) + ": unknown error.";
            case UnknownErrorForm::kSentence: return std::string(name);
        }
        return std::string(name);
    }
};

// Runs body; an exception becomes the last error and the entry returns `failure`.
template <class R, class F>
R guarded_entry(const EntryName& entry, R failure, F&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        set_last_error(e.what());
    } catch (...) {
        set_last_error(entry.unknown_error_text());
    }
    return failure;
}

// The same for entries without a result.
template <class F>
void guarded_void_entry(const EntryName& entry, F&& body) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        set_last_error(e.what());
    } catch (...) {
        set_last_error(entry.unknown_error_text());
    }
}

// Stores the message and yields the entry's failure result.
inline int fail(const std::string& message) {
    set_last_error(message);
    return 0;
}

// Clears the last error and yields success.
inline int succeed() {
    clear_last_error();
    return 1;
}

}  // namespace vxg
