/*
 * Stores, reads and deletes secrets through libsecret, which is loaded at run time into a table of
 * function pointers. Each operation fetches that table, starts a Deadline whose timer thread can
 * cancel the blocking call, makes the call, and stops the timer before looking at the outcome.
 * Failures become reason texts that keep an unreachable store, a missing entry and other store
 * errors apart.
 */
#include "platform/credentials.h"

#include <dlfcn.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "platform/text.h"

namespace palvenor::platform {

namespace {

// libsecret and its GLib chain are loaded on the first use of the store, not at the program's start
// (most runs never touch the keyring). Only these functions are used.
struct Keyring {
    // The operands of decltype are not evaluated, so the headers supply the exact signatures
    // without a link-time reference to the library.
    decltype(&secret_password_store_sync) store = nullptr;
    decltype(&secret_password_lookup_sync) lookup = nullptr;
    decltype(&secret_password_clear_sync) clear = nullptr;
    decltype(&secret_password_free) free_password = nullptr;
    decltype(&g_cancellable_new) cancellable_new = nullptr;
    decltype(&g_cancellable_cancel) cancellable_cancel = nullptr;
    decltype(&g_object_unref) object_unref = nullptr;
    decltype(&g_error_free) error_free = nullptr;
    decltype(&g_dbus_error_quark) dbus_error_quark = nullptr;
    decltype(&g_io_error_quark) io_error_quark = nullptr;
    std::string failure;  // why the library could not be loaded; empty when it was
};

constexpr char kLibrary[] = "libsecret-1.so.0";

Keyring load_keyring() {
    Keyring k;
    // RTLD_NOW resolves the library's symbols here, so an unusable library fails at this point and
    // not in the middle of a later call.
    void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        char const* why = ::dlerror();
        k.failure = fmt::format("cannot load {}: {}", kLibrary, why ? why : "unknown error");
        return k;
    }
    // The library stays loaded for the process's life. GLib's functions come through it (they are
    // among its dependencies).
    auto bind = [&](auto& slot, char const* name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(handle, name));
        // Only the first missing name is kept. Binding goes on, but keyring() refuses a table with
        // a failure, so a null slot is never called.
        if (!slot && k.failure.empty()) k.failure = fmt::format("cannot load {}: {} is missing", kLibrary, name);
    };
    bind(k.store, "secret_password_store_sync");
    bind(k.lookup, "secret_password_lookup_sync");
    bind(k.clear, "secret_password_clear_sync");
    bind(k.free_password, "secret_password_free");
    bind(k.cancellable_new, "g_cancellable_new");
    bind(k.cancellable_cancel, "g_cancellable_cancel");
    bind(k.object_unref, "g_object_unref");
    bind(k.error_free, "g_error_free");
    bind(k.dbus_error_quark, "g_dbus_error_quark");
    bind(k.io_error_quark, "g_io_error_quark");
    return k;
}

// The loaded library, or the store's failure when it cannot be loaded: a missing library is a store
// that cannot be reached.
std::expected<Keyring const*, CredentialError> keyring() {
    // Loaded once, even when several threads arrive together. A failed load is remembered too and
    // is not tried again in this process.
    static Keyring const k = load_keyring();
    if (!k.failure.empty())
        return std::unexpected(CredentialError{fmt::format("Couldn't access platform secure storage: {}", k.failure)});
    return &k;
}

SecretSchema const* schema() {
    // Not matching the schema name means that lookups go by attributes alone. The entry with the
    // null name ends the attribute list.
    static SecretSchema const s = {
        "com.palvenor.helper.Credential",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

// Cancels the store call it guards once `limit` has passed.
class Deadline {
public:
    Deadline(Keyring const& k, std::chrono::milliseconds limit) : m_keyring(k), m_cancel(k.cancellable_new()) {
        // Started in the constructor's body, after the mutex, the condition variable and the flags
        // it uses have been constructed.
        m_thread = std::thread([this, limit] {
            std::unique_lock lock(m_mutex);
            // The predicate is checked before waiting, so a finish() that runs before this thread
            // gets here is not missed.
            if (!m_cv.wait_for(lock, limit, [this] { return m_done; })) {
                m_expired = true;
                m_keyring.cancellable_cancel(m_cancel);
            }
        });
    }
    ~Deadline() {
        // The timer thread must be joined before the cancellable is released, or it could cancel a
        // freed object. This also covers a caller that did not call finish(); a second call is
        // harmless.
        finish();
        m_keyring.object_unref(m_cancel);
    }
    Deadline(Deadline const&) = delete;
    Deadline& operator=(Deadline const&) = delete;

    GCancellable* cancellable() const { return m_cancel; }
    // Stops the timer; answers whether it had fired.
    bool finish() {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        // Notified after the lock is dropped, so the woken thread can take it at once.
        m_cv.notify_all();
        if (m_thread.joinable()) m_thread.join();
        // Read without the lock because the timer thread has ended. True does not prove that the
        // call failed, as the timer can fire just while the call returns; callers use it only to
        // word an error.
        return m_expired;
    }

private:
    Keyring const& m_keyring;
    GCancellable* m_cancel;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    bool m_expired = false;
    std::thread m_thread;
};

// Turns a failed call into its reason text and frees `error`, which the caller must not use
// afterwards.
CredentialError reason_of(Keyring const& k, GError* error, bool expired, std::chrono::milliseconds limit) {
    // Copied, because the message belongs to the error freed below.
    std::string message = error && error->message ? error->message : "unknown error";
    bool unreachable =
        expired || (error && (error->domain == k.dbus_error_quark() || error->domain == k.io_error_quark()));
    // Replaces the library's own text about a cancelled call, for example with "no answer within
    // 10000 ms".
    if (expired) message = fmt::format("no answer within {} ms", limit.count());
    if (error) k.error_free(error);
    if (unreachable) return CredentialError{fmt::format("Couldn't access platform secure storage: {}", message)};
    return CredentialError{fmt::format("Platform secure storage failure: {}", message)};
}

}  // namespace

std::expected<void, CredentialError> store_credential(CredentialEntry const& entry, std::string_view secret,
                                                      CredentialLimits limits) {
    std::string const target = entry.target();
    // The C interface needs a null-terminated string, which a string_view does not promise.
    std::string const password(secret);
    std::string const label = fmt::format("Palvenor Helper ({})", target);
    auto const k = keyring();
    if (!k) return std::unexpected(k.error());
    GError* error = nullptr;
    Deadline deadline(**k, limits.call);
    // The attributes are passed as name and value pairs ended by a null pointer. An item in the
    // collection with the same attributes is updated, not duplicated.
    gboolean ok = (*k)->store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(),
                                             deadline.cancellable(), &error, "target", target.c_str(), "service",
                                             entry.service.c_str(), "username", entry.user.c_str(), nullptr);
    bool expired = deadline.finish();
    if (!ok || error) return std::unexpected(reason_of(**k, error, expired, limits.call));
    return {};
}

std::expected<std::string, CredentialError> read_credential(CredentialEntry const& entry, CredentialLimits limits) {
    std::string const target = entry.target();
    auto const k = keyring();
    if (!k) return std::unexpected(k.error());
    GError* error = nullptr;
    Deadline deadline(**k, limits.call);
    // The target alone is the key, so the service and user attributes written by store_credential
    // play no part in finding an entry.
    gchar* found = (*k)->lookup(schema(), deadline.cancellable(), &error, "target", target.c_str(), nullptr);
    bool expired = deadline.finish();
    if (error) {
        if (found) (*k)->free_password(found);
        return std::unexpected(reason_of(**k, error, expired, limits.call));
    }
    // A null result without an error means that nothing matched, which is reported apart from a
    // failing store.
    if (!found) return std::unexpected(CredentialError{kNoCredential});
    // Copied first, since the returned buffer has to go back through the library's own free
    // function on each path.
    std::string value(found);
    (*k)->free_password(found);
    if (!text::is_valid_utf8(value)) return std::unexpected(CredentialError{"Data is not UTF-8 encoded"});
    return value;
}

std::expected<void, CredentialError> delete_credential(CredentialEntry const& entry, CredentialLimits limits) {
    std::string const target = entry.target();
    auto const k = keyring();
    if (!k) return std::unexpected(k.error());
    GError* error = nullptr;
    Deadline deadline(**k, limits.call);
    gboolean removed = (*k)->clear(schema(), deadline.cancellable(), &error, "target", target.c_str(), nullptr);
    bool expired = deadline.finish();
    if (error) return std::unexpected(reason_of(**k, error, expired, limits.call));
    // False without an error means that there was no entry to remove, so deleting twice gives this
    // reason the second time.
    if (!removed) return std::unexpected(CredentialError{kNoCredential});
    return {};
}

}  // namespace palvenor::platform
