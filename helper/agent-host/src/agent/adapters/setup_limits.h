#pragma once
// The periods and limits of tool setup, which the agent state carries for the tool preparations.
#include <chrono>

#include "helper/agent-host/src/base/async.h"

namespace palvenor::agent {

using namespace std::chrono_literals;

// Every period and limit of tool setup; tests shorten them.
struct ToolSetupLimits {
    Clock::duration progress = 2s;          // between two download progress reports
    Clock::duration npm_poll = 2s;          // between two measures of a growing adapter folder
    Clock::duration npm_stall = 90s;        // the folder did not grow for longer: stalled
    Clock::duration npm_total = 1200s;      // npm ran longer: timed out
    Clock::duration status = 10s;           // a tool's own status command
    Clock::duration status_poll = 50ms;
    Clock::duration signed_in_life = 60s;   // how long a signed-in answer is kept
    Clock::duration other_life = 3s;        // how long any other answer is kept
    Clock::duration connect = 30s;          // a download's connection, TLS included
    Clock::duration no_data = 60s;          // a download that delivers nothing for longer fails
    Clock::duration download = 30min;       // one whole download
    Clock::duration install_wait = 40min;   // for another install of the same folder to end
    Clock::duration start_notice = 10s;     // an adapter still starting after this is said to be awaited
};

}  // namespace palvenor::agent
