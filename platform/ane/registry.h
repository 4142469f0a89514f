// registry.h: the device registry, the stand-in for the platform's I/O
// registry of hardware services and their properties.
//
//   auto s = platform::ane::first_matching_service("AGXAccelerator");
//   if (s) { auto p = s->property("gpu-core-count"); ... }
//
// A service is a class name and named properties; a property is a number or
// a value of another type (held as text). Lookups walk the services in the
// order they were entered and answer the first whose class matches. Linux
// publishes no Apple hardware services, so the registry starts empty and
// every lookup answers "none"; tests enter the services they need.
//
// Ownership: a lookup hands out a shared reference, released when the last
// holder lets go (the platform's release); entering or clearing services
// never invalidates one already handed out.
//
// Threads: every call may be made from any thread (one mutex inside).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kelvo::platform::ane {

// A number, or a value of another type (a string, data, a dictionary: the
// callers only tell numbers from the rest).
using Property = std::variant<std::int64_t, std::string>;

struct Service {
  std::string class_name;
  std::map<std::string, Property, std::less<>> properties;

  // The property `name`, nullopt when the service has none.
  std::optional<Property> property(std::string_view name) const;
};

// The first service entered whose class is `class_name`; null when none.
std::shared_ptr<const Service> first_matching_service(std::string_view class_name);

// Tests: enter a service after those already entered; remove every one.
void enter_service(Service service);
void clear_services();

}  // namespace kelvo::platform::ane
