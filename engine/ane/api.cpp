/*
 * Builds one record of whether the Neural Engine backend can be used and shares it with later
 * callers. api() compares the installed backend with the one in the cached record and runs check()
 * only when they differ, holding the mutex throughout. check() returns at its first failure, so
 * client is non-null exactly when reason is empty.
 */
#include "engine/ane/api.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace kelvo::ane {
namespace {

std::string without_digits(std::string s) {
  // The lambda takes unsigned char because isdigit is undefined for negative char values.
  s.erase(std::remove_if(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; }), s.end());
  return s;
}

std::shared_ptr<const Api> check(std::shared_ptr<platform::ane::Backend> backend) {
  auto a = std::make_shared<Api>();
  a->backend = backend;
  if (!backend->open()) {
    a->reason = "AppleNeuralEngine.framework does not load";
    return a;
  }
  const std::vector<platform::ane::Method> has = backend->methods();
  for (const platform::ane::Method& m : platform::ane::required_methods()) {
    auto found = std::find_if(has.begin(), has.end(), [&](const platform::ane::Method& h) {
      return h.class_name == m.class_name && h.class_method == m.class_method && h.selector == m.selector;
    });
    // Only the backend's encoding is stripped, so the table's encodings must already be free of
    // digits.
    if (found == has.end() || without_digits(found->encoding) != m.encoding) {
      a->reason = std::string("AppleNeuralEngine lacks or changed ") + (m.class_method ? "+" : "-") + "[" +
                  m.class_name + " " + m.selector + "]";
      return a;
    }
  }
  try {
    a->client = backend->shared_connection();
  } catch (...) {
    a->client = nullptr;
  }
  if (a->client == nullptr) a->reason = "no connection to the Neural Engine service";
  return a;
}

}  // namespace

std::shared_ptr<const Api> api() {
  static std::mutex mu;
  static std::shared_ptr<const Api> cached;  // guarded by mu
  std::shared_ptr<platform::ane::Backend> backend = platform::ane::installed_backend();
  std::lock_guard<std::mutex> lock(mu);
  // A failed record is cached too, so a backend that did not open is not retried while it stays
  // installed.
  if (cached == nullptr || cached->backend != backend) cached = check(std::move(backend));
  return cached;
}

std::string unavailable() { return api()->reason; }

}  // namespace kelvo::ane
