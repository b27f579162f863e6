// Helpers shared by the unit tests: a scratch directory and fixed clock
// readings.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace lumaport::basetest {

// The moment of the given local date and time.
inline std::time_t localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // An isdst of -1 lets mktime decide from the time zone whether daylight saving applies, so the
    // result is the local wall-clock moment given.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// A fresh directory per test, removed afterwards; optionally the working
// directory while the test runs.
class TempDir {
public:
    enum class Enter { no, yes };

    explicit TempDir(Enter enter = Enter::no) {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern sits in a writable string
        // that then names the created directory.
        std::string pattern = (std::filesystem::temp_directory_path() / "lumaport-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::filesystem::filesystem_error("mkdtemp", pattern,
                                                    std::error_code(errno, std::generic_category()));
        }
        path_ = pattern;
        if (enter == Enter::yes) {
            // previous_ is set only when entering, so an empty one tells the destructor not to
            // change the working directory back.
            previous_ = std::filesystem::current_path();
            std::filesystem::current_path(path_);
        }
    }
    ~TempDir() {
        // The working directory is moved back before remove_all runs.
        if (!previous_.empty()) {
            std::filesystem::current_path(previous_);
        }
        // Removal errors go to an error code, so the destructor never throws and a directory that
        // cannot be removed is left behind.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string path(const std::string& name) const { return (path_ / name).string(); }

    // The stream is a temporary, so the file is written and closed before write returns.
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(path(name), std::ios::binary) << text;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};

}  // namespace lumaport::basetest
