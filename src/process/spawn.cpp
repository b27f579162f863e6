#include "process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cerrno>

extern char** environ;

namespace lumaport::process {

namespace {

std::vector<char*> pointers(const std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (const auto& s : items) {
        out.push_back(const_cast<char*>(s.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

// One spawn set-up object, destroyed with its scope.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class Scoped {
public:
    Scoped() { ok_ = Init(&value_) == 0; }
    ~Scoped() {
        if (ok_) {
            Destroy(&value_);
        }
    }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;
    T* get() { return &value_; }
    bool ok() const { return ok_; }

private:
    T value_{};
    bool ok_ = false;
};

using Actions = Scoped<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using Attributes = Scoped<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// Every signal, including the two that the C library keeps for itself and
// that sigfillset leaves out: the spawn sets those to "ignored" in the child
// when the client handles them, and an ignored signal stays ignored across
// exec. Listing them for the default disposition gives the child a clean
// start.
sigset_t everySignal() {
    sigset_t set;
    sigemptyset(&set);
    constexpr int kBits = 8 * sizeof(unsigned long);
    for (int sig = 1; sig < NSIG; ++sig) {
        set.__val[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
    }
    return set;
}

}  // namespace

int spawnChild(const std::vector<std::string>& argv, const SpawnOptions& options, pid_t& pid) {
    if (argv.empty()) {
        return EINVAL;
    }
    Actions actions;
    Attributes attributes;
    if (!actions.ok() || !attributes.ok()) {
        return ENOMEM;
    }
    int rc = 0;
    if (options.outFd >= 0 && options.errFd >= 0) {
        // The pipe ends are at 3 or above (the caller sees to it), so opening
        // /dev/null on 0 cannot clobber one of them.
        rc = ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
        rc = rc ? rc : ::posix_spawn_file_actions_adddup2(actions.get(), options.outFd, 1);
        rc = rc ? rc : ::posix_spawn_file_actions_adddup2(actions.get(), options.errFd, 2);
    }
    // Close-on-exec covers our own descriptors; this also covers any that a
    // library opened without it.
    rc = rc ? rc : ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

    const sigset_t all = everySignal();
    sigset_t none;
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.group == Group::own) {
        flags |= POSIX_SPAWN_SETPGROUP;
        rc = rc ? rc : ::posix_spawnattr_setpgroup(attributes.get(), 0);
    } else if (options.group == Group::session) {
        flags |= POSIX_SPAWN_SETSID;
    }
    rc = rc ? rc : ::posix_spawnattr_setsigdefault(attributes.get(), &all);
    rc = rc ? rc : ::posix_spawnattr_setsigmask(attributes.get(), &none);
    rc = rc ? rc : ::posix_spawnattr_setflags(attributes.get(), flags);
    if (rc != 0) {
        return rc;
    }

    std::vector<char*> args = pointers(argv);
    std::vector<char*> env = options.env.empty() ? std::vector<char*>{} : pointers(options.env);
    char* const* envp = options.env.empty() ? environ : env.data();
    const char* file = options.executable.empty() ? args[0] : options.executable.c_str();
    if (options.lookup == Lookup::path) {
        return ::posix_spawnp(&pid, file, actions.get(), attributes.get(), args.data(), envp);
    }
    return ::posix_spawn(&pid, file, actions.get(), attributes.get(), args.data(), envp);
}

}  // namespace lumaport::process
