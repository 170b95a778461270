#include "store/keyring.hpp"

#include <dlfcn.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace vorn::keyring {
namespace {

// libsecret, and with it GLib, GIO and their own dependencies, is loaded on first
// use: the daemon and most commands never touch the keyring and map none of them
// (some 2 MiB of resident pages). A system without libsecret has no keyring.
struct Api {
  decltype(&g_cancellable_new) cancellable_new;
  decltype(&g_cancellable_cancel) cancellable_cancel;
  decltype(&g_object_unref) object_unref;
  decltype(&g_error_matches) error_matches;
  decltype(&g_clear_error) clear_error;
  decltype(&g_io_error_quark) io_error_quark;
  decltype(&secret_service_disconnect) service_disconnect;
  decltype(&secret_service_get_sync) service_get_sync;
  decltype(&secret_password_lookup_binary_sync) password_lookup;
  decltype(&secret_password_store_binary_sync) password_store;
  decltype(&secret_password_clear_sync) password_clear;
  decltype(&secret_value_get) value_get;
  decltype(&secret_value_new) value_new;
  decltype(&secret_value_unref) value_unref;
};

const Api* api() {
  static const Api* loaded = []() -> const Api* {
    void* lib = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    static Api a{};
    bool found = true;
    auto bind = [&](auto& fn, const char* name) {
      void* p = ::dlsym(lib, name);
      found = found && p != nullptr;
      std::memcpy(&fn, &p, sizeof p);
    };
    bind(a.cancellable_new, "g_cancellable_new");
    bind(a.cancellable_cancel, "g_cancellable_cancel");
    bind(a.object_unref, "g_object_unref");
    bind(a.error_matches, "g_error_matches");
    bind(a.clear_error, "g_clear_error");
    bind(a.io_error_quark, "g_io_error_quark");
    bind(a.service_disconnect, "secret_service_disconnect");
    bind(a.service_get_sync, "secret_service_get_sync");
    bind(a.password_lookup, "secret_password_lookup_binary_sync");
    bind(a.password_store, "secret_password_store_binary_sync");
    bind(a.password_clear, "secret_password_clear_sync");
    bind(a.value_get, "secret_value_get");
    bind(a.value_new, "secret_value_new");
    bind(a.value_unref, "secret_value_unref");
    return found ? &a : nullptr;
  }();
  return loaded;
}

const Failure kNoLibrary{false, "libsecret is not installed"};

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
  GCancellable* cancellable = api()->cancellable_new();
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, kCallLimit, [&] { return done; })) api()->cancellable_cancel(cancellable);
  });
  auto result = fn(cancellable);
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_one();
  watchdog.join();
  api()->object_unref(cancellable);
  return result;
}

std::string error_text(GError* error) {
  std::string text;
  if (api()->error_matches(error, api()->io_error_quark(), G_IO_ERROR_CANCELLED)) {
    text = fmt::format("no answer from the Secret Service within {}s", kCallLimit.count());
  } else {
    text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  }
  api()->clear_error(&error);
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
  if (!address || api() == nullptr) return false;
  if (g_checked_address == address) return g_available;
  if (g_checked_address) api()->service_disconnect();  // bound to another bus
  g_checked_address = address;
  g_available = with_time_limit([](GCancellable* c) {
    GError* error = nullptr;
    SecretService* service = api()->service_get_sync(SECRET_SERVICE_OPEN_SESSION, c, &error);
    api()->clear_error(&error);
    if (service == nullptr) return false;
    api()->object_unref(service);
    return true;
  });
  return g_available;
}

Result<std::optional<std::string>, Failure> get(std::string_view service, std::string_view name) {
  if (auto bad = check_entry(service, name)) return *bad;
  if (api() == nullptr) return kNoLibrary;
  const std::string svc(service), key(name);
  return with_time_limit([&](GCancellable* c) -> Result<std::optional<std::string>, Failure> {
    GError* error = nullptr;
    SecretValue* value = api()->password_lookup(
        schema(), c, &error, "service", svc.c_str(), "name", key.c_str(), nullptr);
    if (error != nullptr) return Failure{false, error_text(error)};
    if (value == nullptr) return std::optional<std::string>();
    gsize len = 0;
    const gchar* bytes = api()->value_get(value, &len);
    std::string out(bytes, len);
    api()->value_unref(value);
    return std::optional<std::string>(std::move(out));
  });
}

Result<void, Failure> set(std::string_view service, std::string_view name, std::string_view value) {
  if (auto bad = check_entry(service, name)) return *bad;
  if (api() == nullptr) return kNoLibrary;
  const std::string svc(service), key(name);
  const std::string label = fmt::format("vorn {} {}", svc, key);
  return with_time_limit([&](GCancellable* c) -> Result<void, Failure> {
    GError* error = nullptr;
    SecretValue* secret =
        api()->value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    const gboolean ok = api()->password_store(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret, c, &error, "service",
        svc.c_str(), "name", key.c_str(), nullptr);
    api()->value_unref(secret);
    if (!ok || error != nullptr) return Failure{false, error_text(error)};
    return {};
  });
}

Result<bool, Failure> remove(std::string_view service, std::string_view name) {
  if (auto bad = check_entry(service, name)) return *bad;
  if (api() == nullptr) return kNoLibrary;
  const std::string svc(service), key(name);
  return with_time_limit([&](GCancellable* c) -> Result<bool, Failure> {
    GError* error = nullptr;
    const gboolean removed = api()->password_clear(schema(), c, &error, "service", svc.c_str(),
                                                        "name", key.c_str(), nullptr);
    if (error != nullptr) return Failure{false, error_text(error)};
    return removed != FALSE;
  });
}

}  // namespace vorn::keyring
