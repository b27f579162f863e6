// A program directory for the tests of start-up, pre-flight and the
// clean-ups: the test runs in it with the run state reset, the console
// captured and the process end thrown; everything is put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "config/state.h"
#include "exit.h"
#include "files.h"
#include "main/state.h"

namespace lumaport::testsupport {

class ProgramDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_ = std::make_unique<TempDir>(TempDir::Enter::yes);
        dir_ = scratch_->path();
        run::resetRunStateForTests();
        gCurDir = dir_.string();
        console_ = std::make_unique<ConsoleCapture>();
        exitHook_ = std::make_unique<ExitHook>();
    }

    void TearDown() override {
        exitHook_.reset();
        console_.reset();
        logging::closeLog();
        run::resetRunStateForTests();
        scratch_.reset();
    }

    void clearConsole() { console_->clear(); }
    std::vector<std::string> consoleLines() { return console_->textLines(); }
    std::vector<std::string> logLines(const std::filesystem::path& log) { return logBareLines(log); }
    std::filesystem::path path(const std::string& name) const { return dir_ / name; }

    // Runs `body`, which must end the run, and gives the exit code.
    template <class F>
    int exitCodeOf(F&& body) {
        const int code = testsupport::exitCodeOf(std::forward<F>(body));
        if (code == -1) {
            ADD_FAILURE() << "the run did not end";
        }
        return code;
    }

    std::filesystem::path dir_;

private:
    std::unique_ptr<TempDir> scratch_;
    std::unique_ptr<ConsoleCapture> console_;
    std::unique_ptr<ExitHook> exitHook_;
};

}  // namespace lumaport::testsupport
