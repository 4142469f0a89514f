/*
 * Keeps the entered services in one process-wide vector and scans it from the front under its
 * mutex. The entries are shared pointers to const objects, so a caller can read a service it was
 * handed without taking the lock.
 */
#include "platform/ane/registry.h"

#include <mutex>
#include <utility>
#include <vector>

namespace kelvo::platform::ane {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<const Service>> services;  // guarded by mu, in entry order
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::optional<Property> Service::property(std::string_view name) const {
  // The map's transparent std::less<> lets a string_view be looked up without building a
  // std::string.
  auto it = properties.find(name);
  if (it == properties.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<const Service> first_matching_service(std::string_view class_name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (const auto& s : r.services) {
    if (s->class_name == class_name) return s;
  }
  return nullptr;
}

void enter_service(Service service) {
  Registry& r = registry();
  // Built before locking, so the allocation stays outside the critical section.
  auto s = std::make_shared<const Service>(std::move(service));
  std::lock_guard<std::mutex> lock(r.mu);
  r.services.push_back(std::move(s));
}

void clear_services() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.services.clear();
}

}  // namespace kelvo::platform::ane
