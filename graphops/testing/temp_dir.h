#pragma once
// Test support: a scratch directory for files a test writes.

#include <string>

namespace vxg_test {

// A fresh directory under the system's temporary directory, removed with its files
// when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace vxg_test
