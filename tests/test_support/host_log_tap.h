#pragma once
// The agent host's log in a test program. Its sink can be filled only once per process, while the test
// files of one program each read the log their own way: the tap fills it once, and hands every line
// to each reader added, from the moment it was added.
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/base/host_log.h"

namespace palvenor::test {

class HostLogTap {
public:
    using Reader = std::function<void(std::string_view)>;

    static void add(Reader reader) {
        auto& tap = get();
        std::lock_guard lock(tap.m_mutex);
        tap.m_readers.push_back(std::move(reader));
    }

private:
    static HostLogTap& get() {
        static HostLogTap* const tap = [] {
            auto* made = new HostLogTap;   // lives as long as the program: the sink keeps it
            agent::set_log_sink([made](std::string_view line) { made->hand_out(line); });
            return made;
        }();
        return *tap;
    }
    void hand_out(std::string_view line) {
        std::lock_guard lock(m_mutex);
        for (auto const& reader : m_readers) reader(line);
    }

    std::mutex m_mutex;
    std::vector<Reader> m_readers;
};

}  // namespace palvenor::test
