/*
 * Makes scratch folders for sessions and clears out old ones. The two public functions share
 * nothing but the "agent-sessions" folder, and age is read from modification times on disk, not
 * from the number in a folder's name. Creating reports its errors, while pruning passes over what
 * it cannot read or delete.
 */
#include "helper/agent-host/src/agent/adapters/scratch.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/files.h"

namespace palvenor::agent {
namespace {
namespace fs = std::filesystem;

std::int64_t unix_ms_now() {
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A clock set before 1970 counts as 0, which keeps a minus sign out of the folder name.
    return ms < 0 ? 0 : ms;
}

// Last change of a file, as nanoseconds since the epoch.
std::optional<std::int64_t> changed_ns(fs::path const& p) {
    struct stat st {};
    // lstat looks at a link itself, so changes to a file outside that a link points to do not keep
    // a folder young.
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The newest change of a folder and everything in it.
std::optional<std::int64_t> newest_change(fs::path const& dir) {
    auto newest = changed_ns(dir);
    if (!newest) return std::nullopt;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec))
        if (auto t = changed_ns(it->path()); t && *t > *newest) newest = t;
    return newest;
}

fs::path normal(fs::path const& p) {
    std::error_code ec;
    // Resolves links and accepts a path whose end no longer exists, so two spellings of one folder
    // compare equal.
    auto c = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : c;
}
}  // namespace

std::expected<fs::path, Error> make_session_dir(fs::path const& home, std::string_view name) {
    auto const parent = home / "agent-sessions";
    if (auto made = platform::create_dirs(parent); !made)
        return fail("could not create session dir: " + made.error().text);
    auto ms = unix_ms_now();
    for (int attempt = 0; attempt < 1000; ++attempt, ++ms) {
        auto const dir = parent / fmt::format("{}-{}", name, ms);
        // mkdir checks and creates in one step and fails on an existing name, so two callers
        // cannot be given the same folder. If "claude-1000" is taken, "claude-1001" is next.
        if (::mkdir(dir.c_str(), 0777) == 0) return dir;
        if (errno != EEXIST) return fail("could not create session dir: " + platform::os_error_text(errno));
    }
    return fail("could not create session dir: " + platform::os_error_text(EEXIST));
}

void prune_session_dirs(fs::path const& home, std::set<fs::path> const& keep, std::chrono::seconds max_age) {
    std::set<fs::path> kept;
    for (auto const& k : keep) kept.insert(normal(k));
    std::error_code ec;
    fs::directory_iterator it(home / "agent-sessions", ec), end;
    auto const now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto const limit = std::chrono::duration_cast<std::chrono::nanoseconds>(max_age).count();
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // is_directory follows links, so links need their own test to be left alone.
        if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
        auto const path = it->path();
        if (kept.contains(normal(path))) continue;
        auto const changed = newest_change(path);
        // A change dated in the future, as after the clock was set back, has no usable age, so the
        // folder stays.
        if (!changed || *changed > now) continue;
        // At the default of 604800 seconds a folder exactly a week old stays; one nanosecond more
        // and it goes.
        if (now - *changed <= limit) continue;
        std::error_code rm_ec;
        fs::remove_all(path, rm_ec);
    }
}

}  // namespace palvenor::agent
