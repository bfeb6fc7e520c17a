#include "platform/awake.h"

#include <fmt/format.h>

#include <string>

#include "platform/pipes.h"
#include "platform/process.h"
#include "platform/text.h"

namespace palvenor::platform {

namespace {

class InhibitHold final : public AwakeRequest {
public:
    InhibitHold(Child child, AwakeLimits limits) : m_child(std::move(child)), m_limits(limits) {}
    ~InhibitHold() override { release(); }

    void release() override {
        if (m_released) return;
        m_released = true;
        // Its program ends when the pipe it reads ends; the group goes if it does not.
        m_child.close_stdin();
        if (!m_child.wait_for(m_limits.release_wait)) m_child.kill_and_reap();
    }

private:
    Child m_child;
    AwakeLimits m_limits;
    bool m_released = false;
};

}  // namespace

std::expected<std::unique_ptr<AwakeRequest>, Error> request_awake(AwakeLimits const& limits) {
    auto const program = find_program("systemd-inhibit");
    if (!program) return fail("systemd-inhibit was not found");
    ProcessOptions options;
    options.argv = {program->string(), "--what=sleep:idle", "--who=Palvenor Helper", "--why=Agents are working",
                    "--mode=block", "cat"};
    // Its standard input is a pipe whose writing end only this process holds (close-on-exec): when
    // this process ends, "cat" reads the end and the hold goes with it.
    options.in = Stdio::Pipe;
    options.out = Stdio::Null;
    options.err = Stdio::Pipe;
    auto child = spawn(options);
    if (!child) return std::unexpected(child.error());
    if (auto ended = child->wait_for(limits.settle)) {
        std::string err;
        while (read_some(child->stderr_fd(), std::chrono::milliseconds(200), err) == ReadState::Data) {
        }
        return fail(fmt::format("systemd-inhibit ended at once: {}", text::trim_white_space(err)));
    }
    return std::make_unique<InhibitHold>(std::move(*child), limits);
}

}  // namespace palvenor::platform
