#pragma once
// This computer's storage roots as the workspace names them ("/v1/helpers/roots", combined with the
// pairing's overrides), and the one check of whether a local folder is one this computer may work in:
// inside a storage root, a clone root, or one more folder the caller names.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/base/helper_services.h"
#include "helper/agent-host/src/pb/records.h"
#include "workspace-paths/roots.h"

namespace palvenor::agent {

// GET "/v1/helpers/roots": the answer's items with this system's folder key and the overrides; no
// roots when the request fails.
Task<std::vector<paths::RootEntry>> fetch_storage_roots(PbClient& client, HelperServices& services);

// The roots a folder text is resolved or checked against: fetched when the trimmed text is a workspace
// path ("<root>:<path>"), "~", "~/..." or a full path (which counts only inside a root), else none.
Task<std::vector<paths::RootEntry>> roots_fetch(PbClient& client, HelperServices& services, std::string path_text);

// Whether `folder`, resolved (links followed; a missing tail kept as named), lies inside one of the
// storage roots, the clone roots or `extra`, compared component by component. Blocking: file system.
bool folder_counts(std::filesystem::path const& folder, std::vector<paths::RootEntry> const& roots,
                   std::vector<std::filesystem::path> const& clone_roots,
                   std::optional<std::filesystem::path> const& extra = std::nullopt);

}  // namespace palvenor::agent
