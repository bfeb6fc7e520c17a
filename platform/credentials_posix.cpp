#include "platform/credentials.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/text.h"

namespace palvenor::platform {

namespace {

SecretSchema const* schema() {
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
    explicit Deadline(std::chrono::milliseconds limit) : m_cancel(g_cancellable_new()) {
        m_thread = std::thread([this, limit] {
            std::unique_lock lock(m_mutex);
            if (!m_cv.wait_for(lock, limit, [this] { return m_done; })) {
                m_expired = true;
                g_cancellable_cancel(m_cancel);
            }
        });
    }
    ~Deadline() {
        finish();
        g_object_unref(m_cancel);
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
        m_cv.notify_all();
        if (m_thread.joinable()) m_thread.join();
        return m_expired;
    }

private:
    GCancellable* m_cancel;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    bool m_expired = false;
    std::thread m_thread;
};

CredentialError reason_of(GError* error, bool expired, std::chrono::milliseconds limit) {
    std::string message = error && error->message ? error->message : "unknown error";
    bool unreachable = expired || (error && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR));
    if (expired) message = fmt::format("no answer within {} ms", limit.count());
    if (error) g_error_free(error);
    if (unreachable) return CredentialError{fmt::format("Couldn't access platform secure storage: {}", message)};
    return CredentialError{fmt::format("Platform secure storage failure: {}", message)};
}

}  // namespace

std::expected<void, CredentialError> store_credential(CredentialEntry const& entry, std::string_view secret,
                                                      CredentialLimits limits) {
    std::string const target = entry.target();
    std::string const password(secret);
    std::string const label = fmt::format("Palvenor Helper ({})", target);
    GError* error = nullptr;
    Deadline deadline(limits.call);
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(),
                                             deadline.cancellable(), &error, "target", target.c_str(), "service",
                                             entry.service.c_str(), "username", entry.user.c_str(), nullptr);
    bool expired = deadline.finish();
    if (!ok || error) return std::unexpected(reason_of(error, expired, limits.call));
    return {};
}

std::expected<std::string, CredentialError> read_credential(CredentialEntry const& entry, CredentialLimits limits) {
    std::string const target = entry.target();
    GError* error = nullptr;
    Deadline deadline(limits.call);
    gchar* found = secret_password_lookup_sync(schema(), deadline.cancellable(), &error, "target", target.c_str(), nullptr);
    bool expired = deadline.finish();
    if (error) {
        if (found) secret_password_free(found);
        return std::unexpected(reason_of(error, expired, limits.call));
    }
    if (!found) return std::unexpected(CredentialError{kNoCredential});
    std::string value(found);
    secret_password_free(found);
    if (!text::is_valid_utf8(value)) return std::unexpected(CredentialError{"Data is not UTF-8 encoded"});
    return value;
}

std::expected<void, CredentialError> delete_credential(CredentialEntry const& entry, CredentialLimits limits) {
    std::string const target = entry.target();
    GError* error = nullptr;
    Deadline deadline(limits.call);
    gboolean removed = secret_password_clear_sync(schema(), deadline.cancellable(), &error, "target", target.c_str(), nullptr);
    bool expired = deadline.finish();
    if (error) return std::unexpected(reason_of(error, expired, limits.call));
    if (!removed) return std::unexpected(CredentialError{kNoCredential});
    return {};
}

}  // namespace palvenor::platform
