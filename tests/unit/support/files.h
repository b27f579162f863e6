// Scratch directories and whole-file helpers for the tests, and fixed clock
// readings.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace lumaport::testsupport {

inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::vector<std::string> readLines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(readText(path));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// For files that a running simulator reads: it sees the old text or the new
// one, never a half-written file.
inline void replaceText(const std::filesystem::path& path, const std::string& text) {
    const std::filesystem::path temporary = path.string() + ".tmp";
    writeText(temporary, text);
    std::filesystem::rename(temporary, path);
}

inline std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The moment of the given local date and time.
inline std::time_t localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// What the tests that fix the clock set it to: their expected lines read
// "[2019-03-07 14:05:09]".
inline const std::time_t kFixedTime = localTime(2019, 3, 7, 14, 5, 9);

// A fresh directory, removed with everything in it afterwards; optionally
// the working directory while it lives.
class TempDir {
public:
    enum class Enter { no, yes };

    explicit TempDir(Enter enter = Enter::no) {
        std::string pattern = (std::filesystem::temp_directory_path() / "lumaport-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::filesystem::filesystem_error("mkdtemp", pattern,
                                                    std::error_code(errno, std::generic_category()));
        }
        path_ = pattern;
        if (enter == Enter::yes) {
            previous_ = std::filesystem::current_path();
            std::filesystem::current_path(path_);
        }
    }
    ~TempDir() {
        if (!previous_.empty()) {
            std::filesystem::current_path(previous_);
        }
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

    // Writes `name` (parent directories made as needed), with `mode` when
    // given, and gives its path.
    std::string write(const std::string& name, const std::string& text,
                      std::optional<mode_t> mode = std::nullopt) const {
        const std::string target = file(name);
        std::filesystem::create_directories(std::filesystem::path(target).parent_path());
        writeText(target, text);
        if (mode) {
            ::chmod(target.c_str(), *mode);
        }
        return target;
    }
    std::string read(const std::string& name) const { return readText(file(name)); }

private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};

}  // namespace lumaport::testsupport
