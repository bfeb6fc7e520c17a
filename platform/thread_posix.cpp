/*
 * Runs a function on a pthread with a chosen stack size and joins it before returning. Because the
 * caller waits, the start data can stay on its stack and be handed over by pointer. The pthread
 * calls return their error numbers instead of setting errno.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <memory>

#include "platform/files.h"

namespace palvenor::platform {

namespace {

struct ThreadStart {
    std::string name;
    std::function<void()> const* body;
};

// Nothing here catches an exception from the body or hands it to the waiting caller, so the body
// must handle its own.
void* thread_start_trampoline(void* arg) {
    auto const* start = static_cast<ThreadStart const*>(arg);
    // Names longer than the system's limit are refused whole: keep the first 15 bytes.
    (void)::pthread_setname_np(::pthread_self(), start->name.substr(0, 15).c_str());
    (*start->body)();
    return nullptr;
}

}  // namespace

std::expected<void, Error> run_thread_and_wait(std::string const& name, std::size_t stack_bytes,
                                               std::function<void()> const& body) {
    pthread_attr_t attr;
    if (int rc = ::pthread_attr_init(&attr); rc != 0) return fail(os_error_text(rc));
    // Destroys the attributes on every way out, the early error returns included.
    std::unique_ptr<pthread_attr_t, int (*)(pthread_attr_t*)> attr_guard(&attr, ::pthread_attr_destroy);
    // A size below the system's minimum is refused here, before a thread exists.
    if (int rc = ::pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) return fail(os_error_text(rc));
    ThreadStart start{name, &body};
    pthread_t thread;
    if (int rc = ::pthread_create(&thread, &attr, thread_start_trampoline, &start); rc != 0)
        return fail(os_error_text(rc));
    ::pthread_join(thread, nullptr);
    return {};
}

}  // namespace palvenor::platform
