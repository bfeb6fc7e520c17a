#pragma once
// What this computer saw of the stamps other computers write: a claim's time, a computer's presence
// "seen", a thread's liveness stamp. Each is written by its computer's clock, which may be minutes
// off this one's; what this computer saw is read by its own monotonic clock: for each thing watched,
// the newest stamp seen and since when this computer has seen it stand.
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "helper/agent-host/src/base/async.h"

namespace palvenor::agent {

class Sightings {
public:
    struct Sighting {
        std::string stamp;     // the newest stamp seen for the thing
        Clock::duration stood; // how long this computer has seen that stamp stand
    };
    // How a stamp other than the one held counts. `Later`: only when it is the later time (both
    // converting to times), so that an older copy read after a newer one changes nothing; for stamps
    // read from copies of differing age (a thread's liveness stamp, from the thread's own copy and
    // from the workspace). `Any`: every other text, for stamps read from one place only, whose writer's
    // clock may be stepped back (a computer's presence "seen").
    enum class Order { Later, Any };
    // Notes `stamp` for the thing `key` as read at `now`: a stamp that counts as another one restarts
    // the count. Things not read for a long while are forgotten.
    Sighting see(std::string const& key, std::string const& stamp, Clock::time_point now, Order order = Order::Later);

private:
    struct Entry {
        std::string stamp;
        Clock::time_point since, last_read;
    };
    std::mutex m_mutex;  // held only for one look-up and change
    std::map<std::string, Entry> m_entries;
    Clock::time_point m_last_sweep{};
};

}  // namespace palvenor::agent
