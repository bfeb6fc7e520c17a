#pragma once
// The landing script, "land.sh": the worktree code writes it into a repository's shared git folder,
// and an agent runs it from its task's worktree to land the task's branch on the main checkout's
// branch. Its source is lane/land.sh, compiled in as it stands; the text never varies, so a written
// copy is recognised by its exact content.
#include <string_view>

namespace palvenor::agent {

std::string_view land_script_text();

}  // namespace palvenor::agent
