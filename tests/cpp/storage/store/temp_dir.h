// A fresh directory for one test, removed with everything in it afterwards; and a count of open
// descriptors, for tests that check files are closed.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace korvel::testing {

class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("KORVEL_TEST_TMP");
        std::string dir = base && *base ? base : std::filesystem::temp_directory_path().string();
        std::filesystem::create_directories(dir);
        std::string templ = dir + "/korvel-XXXXXX";
        if (::mkdtemp(templ.data())) path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string sub(const std::string& rest) const { return path_ + "/" + rest; }

private:
    std::string path_;
};

// The descriptors this process holds open.
inline size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

}  // namespace korvel::testing
