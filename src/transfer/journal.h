// The change journal in the transfer (Client.Rsync.Journal): every pass
// after the first copies only the paths changed since the pass before it
// began, so that the cut-over passes take seconds whatever the size of the
// tree. With the verification, a checksum pass runs before the pre-script
// while the services still run, and the check after the last pass compares
// only what changed since.
//
// The journal drives a pass only while it is complete; otherwise the pass is
// the full one, and the log says once why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "journal/paths.h"

namespace lumaport::journal {
class JournalWatch;
}

namespace lumaport::transfer {

using journal::JournalPaths;
using journal::JournalWatch;
using journal::PassLists;

// The memory the journal may take before it gives up: the paths it holds,
// the lists built from them, and the watch's share.
inline constexpr std::size_t kJournalMaxBytes = 64 * 1024 * 1024;
// The watch's share: the paths between two looks and its folders' cache.
inline constexpr std::size_t kJournalWatchBytes = kJournalMaxBytes / 4;

// Whether Client.Rsync.Journal is true.
bool journalEnabled();

// Follows one transfer's passes, in the transfer task. With the setting
// absent or false every call does what the transfer always did.
class ChangeJournal {
public:
    // Starts watching when the setting is on and the journal can be kept.
    explicit ChangeJournal(int passes);
    ~ChangeJournal();
    ChangeJournal(const ChangeJournal&) = delete;
    ChangeJournal& operator=(const ChangeJournal&) = delete;

    // Just before the pre-script: with the verification, the checksum pass
    // over the whole tree. "rsync stopped" after a stop request.
    Status beforePreScript();
    // Pass `pass` of the copy, journal-driven where it can be.
    Result<bool> copyPass(int pass);
    // The verification after the last pass (verifyCopy when the journal
    // cannot stand in for it).
    Status verify();

private:
    void giveUp(const std::string& why);
    bool usable();
    void collect();
    Result<bool> journalPass(int pass, const JournalPaths& paths);
    Result<bool> runLists(int pass, const PassLists& lists);

    bool enabled_ = false;
    int passes_ = 0;
    std::unique_ptr<JournalWatch> watch_;
    bool gaveUp_ = false;
    bool lastPassRecorded_ = false;
    // Changes since the previous copy pass began.
    JournalPaths sincePass_;
    // Changes since the checksum pass began, once it has run.
    std::optional<JournalPaths> sinceChecksum_;
    std::uint64_t checksumFiles_ = 0;
    // The exclude list the journal decides by.
    std::string excludeText_;
};

}  // namespace lumaport::transfer
