# The library sources the fuzz targets link, relative to the project folder: the fuzz build compiles
# only these (a target that needs one more fails to link until it is added here). The helper's own
# library, the platform layer and the workspace paths are compiled whole: their parts call each other
# too widely to list. So is the agent host, which the helper's agents supervisor starts.
set(PALVENOR_FUZZ_SOURCES
  platform/files_posix.cpp platform/json.cpp platform/text.cpp platform/process_posix.cpp
  platform/signals_posix.cpp platform/http_curl.cpp platform/credentials_posix.cpp platform/opener_posix.cpp
  platform/system_posix.cpp
  workspace-paths/url.cpp workspace-paths/url_encoding.cpp workspace-paths/url_host.cpp workspace-paths/unicode.cpp
  workspace-paths/roots.cpp workspace-paths/open_link.cpp
  helper/agent-host/src/host_log.cpp helper/agent-host/src/pb/http.cpp helper/agent-host/src/pb/realtime.cpp
  helper/agent-host/src/pb/records.cpp helper/agent-host/src/agent/acp.cpp helper/agent-host/src/agent/rpc.cpp
  helper/agent-host/src/agent/runtime.cpp helper/agent-host/src/agent/programs.cpp)
set(PALVENOR_FUZZ_WHOLE_COMPONENTS palvenor_helper_lib palvenor_platform palvenor_paths palvenor_agent_host)
