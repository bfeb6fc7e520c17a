#include "helper/agent-host/src/lane/landed.h"

#include <chrono>
#include <string>
#include <system_error>

#include "platform/process.h"

namespace palvenor::agent {

void clean_landed(std::filesystem::path const&, bool) {}

// ---- Landed worktrees of a repository -----------------------------------------------------------

namespace {

constexpr std::chrono::milliseconds kGitLimit{30'000};

class NoRemoval final : public LandedWorktrees {
public:
    std::vector<std::filesystem::path> remove_landed_worktrees(std::filesystem::path const&,
                                                               std::vector<std::filesystem::path> const&,
                                                               std::vector<std::filesystem::path> const&,
                                                               bool) override {
        return {};
    }
};

}  // namespace

bool has_landed_marks(std::filesystem::path const& folder) {
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return false;
    platform::ProcessOptions options;
    options.argv = {"git", "rev-parse", "--git-common-dir"};
    options.cwd = folder;
    auto ran = platform::run(std::move(options), "", kGitLimit);
    if (!ran || ran->timed_out || !ran->status.success()) return false;
    auto text = ran->out;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return false;
    std::filesystem::path common(text);
    if (common.is_relative()) common = folder / common;  // git answers relative to the folder
    auto const marks = common / "palvenor" / "landed";
    if (!std::filesystem::is_directory(marks, ec)) return false;
    std::filesystem::directory_iterator it(marks, ec);
    return !ec && it != std::filesystem::directory_iterator();
}

std::shared_ptr<LandedWorktrees> landed_worktrees() { return std::make_shared<NoRemoval>(); }

}  // namespace palvenor::agent
