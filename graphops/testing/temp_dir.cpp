/*
 * Creates a uniquely named scratch directory on construction and deletes it with its contents on
 * destruction.
 */
#include "testing/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace vxg_test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vxg-test-XXXXXX").string();
    // mkdtemp writes the final name into tmpl in place, so path_ can be set only afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary directory");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace vxg_test
