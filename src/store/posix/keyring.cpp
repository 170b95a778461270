#include "store/keyring.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace vorn::keyring {
namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {"org.vorn.Secret",
                                       SECRET_SCHEMA_NONE,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

// Runs fn(cancellable), cancelling it when the time limit passes; libsecret's
// blocking calls return G_IO_ERROR_CANCELLED then.
template <class Fn>
auto with_time_limit(Fn fn) {
  GCancellable* cancellable = g_cancellable_new();
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, kCallLimit, [&] { return done; })) g_cancellable_cancel(cancellable);
  });
  auto result = fn(cancellable);
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_one();
  watchdog.join();
  g_object_unref(cancellable);
  return result;
}

std::string error_text(GError* error) {
  std::string text;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    text = fmt::format("no answer from the Secret Service within {}s", kCallLimit.count());
  } else {
    text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  }
  g_clear_error(&error);
  return text;
}

std::optional<Failure> check_entry(std::string_view service, std::string_view name) {
  if (!is_valid_utf8(service) || !is_valid_utf8(name) ||
      name.find('\0') != std::string_view::npos) {
    return Failure{true, "the secret name is not valid text"};
  }
  return std::nullopt;
}

// The session bus a client would use, without GIO's fallback of launching one.
std::optional<std::string> session_bus_address() {
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env != nullptr && *env != '\0') {
    return std::string(env);
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && *runtime != '\0') {
    const std::string socket = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + socket;
  }
  return std::nullopt;
}

std::mutex g_init_mutex;
std::optional<std::string> g_checked_address;  // the bus the last check was made on
bool g_available = false;

}  // namespace

bool available() {
  std::lock_guard lock(g_init_mutex);
  const auto address = session_bus_address();
  if (!address) return false;
  if (g_checked_address == address) return g_available;
  if (g_checked_address) secret_service_disconnect();  // bound to another bus
  g_checked_address = address;
  g_available = with_time_limit([](GCancellable* c) {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, c, &error);
    g_clear_error(&error);
    if (service == nullptr) return false;
    g_object_unref(service);
    return true;
  });
  return g_available;
}

Result<std::optional<std::string>, Failure> get(std::string_view service, std::string_view name) {
  if (auto bad = check_entry(service, name)) return *bad;
  const std::string svc(service), key(name);
  return with_time_limit([&](GCancellable* c) -> Result<std::optional<std::string>, Failure> {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(
        schema(), c, &error, "service", svc.c_str(), "name", key.c_str(), nullptr);
    if (error != nullptr) return Failure{false, error_text(error)};
    if (value == nullptr) return std::optional<std::string>();
    gsize len = 0;
    const gchar* bytes = secret_value_get(value, &len);
    std::string out(bytes, len);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(out));
  });
}

Result<void, Failure> set(std::string_view service, std::string_view name, std::string_view value) {
  if (auto bad = check_entry(service, name)) return *bad;
  const std::string svc(service), key(name);
  const std::string label = fmt::format("vorn {} {}", svc, key);
  return with_time_limit([&](GCancellable* c) -> Result<void, Failure> {
    GError* error = nullptr;
    SecretValue* secret =
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    const gboolean ok = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret, c, &error, "service",
        svc.c_str(), "name", key.c_str(), nullptr);
    secret_value_unref(secret);
    if (!ok || error != nullptr) return Failure{false, error_text(error)};
    return {};
  });
}

Result<bool, Failure> remove(std::string_view service, std::string_view name) {
  if (auto bad = check_entry(service, name)) return *bad;
  const std::string svc(service), key(name);
  return with_time_limit([&](GCancellable* c) -> Result<bool, Failure> {
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(schema(), c, &error, "service", svc.c_str(),
                                                        "name", key.c_str(), nullptr);
    if (error != nullptr) return Failure{false, error_text(error)};
    return removed != FALSE;
  });
}

}  // namespace vorn::keyring
