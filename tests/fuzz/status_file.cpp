// status.json as -status and the start-up's refusal of a finished migration
// read it back: anyone who can write the program's folder can write the
// file, and what it holds reaches the operator's terminal. The summary has
// to stay the program's own lines: every text of the file escaped, so that
// none can steer the terminal or add a line that looks like ours.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "config/files.h"
#include "main/finished.h"
#include "main/status_command.h"

namespace {

std::string gDirectory;

bool setUp() {
    char pattern[] = "/tmp/fuzz_status_file.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    gDirectory = pattern;
    // -status prints its summary on standard output, once per input.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) {
        std::perror("/dev/null");
        std::abort();
    }
    ::close(null);
    std::atexit([] {
        ::unlink((gDirectory + "/status.json").c_str());
        ::rmdir(gDirectory.c_str());
    });
    return true;
}

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "%s:\n%.*s\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

// Strict UTF-8 without a code point that a terminal acts on: C0 controls
// but the line feed, DEL, the C1 controls, and the bidirectional controls
// that reorder what is shown.
void checkPrintable(std::string_view summary) {
    for (std::size_t i = 0; i < summary.size();) {
        const auto lead = static_cast<unsigned char>(summary[i]);
        const std::size_t length = lead < 0x80                    ? 1
                                   : lead >= 0xc2 && lead <= 0xdf ? 2
                                   : lead >= 0xe0 && lead <= 0xef ? 3
                                   : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                                  : 0;
        if (length == 0 || i + length > summary.size()) {
            fail("the summary is not UTF-8", summary);
        }
        char32_t point = length == 1 ? lead : lead & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(summary[i + k]);
            if ((next & 0xc0) != 0x80) {
                fail("the summary is not UTF-8", summary);
            }
            point = (point << 6) | (next & 0x3f);
        }
        const char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < shortest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
            fail("the summary is not UTF-8", summary);
        }
        if ((point < 0x20 && point != '\n') || (point >= 0x7f && point <= 0x9f) ||
            (point >= 0x202a && point <= 0x202e) || (point >= 0x2066 && point <= 0x2069)) {
            fail("a control character reached the summary", summary);
        }
        i += length;
    }
}

// Every line is one of the summary's own.
void checkLines(std::string_view summary) {
    if (summary.empty() || summary.back() != '\n') {
        fail("the summary does not end its last line", summary);
    }
    while (!summary.empty()) {
        const std::string_view line = summary.substr(0, summary.find('\n'));
        bool known = false;
        for (const std::string_view prefix :
             {"lumaport ", "State: ", "Stage: ", "Copy: ", "Verify: ", "Journal: ", "Message: ", "Started: "}) {
            known = known || line.starts_with(prefix);
        }
        if (!known) {
            fail("a line of the summary is not one of its own", line);
        }
        summary.remove_prefix(line.size() + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = setUp();
    (void)ready;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const auto decoded = lumaport::config::decode(bytes);
    if (decoded.ok()) {
        for (const bool alive : {true, false}) {
            const std::string summary = lumaport::run::summarizeStatus(decoded.value, alive);
            checkPrintable(summary);
            checkLines(summary);
        }
    }

    // The readers of the file itself, with what they decide from it: the
    // recorded process (probed with signal 0, never signalled) and the time
    // of the last success.
    FILE* file = std::fopen((gDirectory + "/status.json").c_str(), "wb");
    if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
        std::perror("status.json");
        std::abort();
    }
    lumaport::run::showStatus(gDirectory);
    if (const auto at = lumaport::run::lastSuccessTime(gDirectory)) {
        checkPrintable(*at);
        if (at->find('\n') != std::string::npos) {
            fail("the time of the last success breaks its line", *at);
        }
    }
    return 0;
}
