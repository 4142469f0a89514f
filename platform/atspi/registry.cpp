// registry.cpp: the registry's questions, asked on the libatspi thread.
#include "platform/atspi/registry.h"

#include <atspi/atspi.h>

#include "platform/atspi/worker.h"

namespace kelvo::platform::atspi {
using internal::Worker;

// Only the error decides the result: the count itself is ignored, so a registry that lists no
// applications still gives true.
bool registry_answers() {
  return Worker::instance().run(kMethodTimeoutMs, [] {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (desktop == nullptr) return false;
    GError* error = nullptr;
    atspi_accessible_get_child_count(desktop, &error);
    g_object_unref(desktop);
    if (error != nullptr) {
      g_error_free(error);
      return false;
    }
    return true;
  });
}

namespace internal {

// Makes its calls directly, not through Worker::run: it already runs inside a job, and a job that
// waited for another one on the same thread would never finish.
AtspiAccessible* registered_application(std::int64_t pid) {
  AtspiAccessible* found = nullptr;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (desktop == nullptr) return found;
  GError* error = nullptr;
  const gint apps = atspi_accessible_get_child_count(desktop, &error);
  g_clear_error(&error);
  for (gint i = 0; i < apps && found == nullptr; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
    g_clear_error(&error);
    if (app == nullptr) continue;
    const guint app_pid = atspi_accessible_get_process_id(app, &error);
    // The pid counts only when the read succeeded. Widening to 64 bits keeps a pid of -1 from
    // matching 4294967295.
    if (error == nullptr && static_cast<std::int64_t>(app_pid) == pid) {
      // The reference passes to the caller and ends the loop; applications that do not match are
      // released below.
      found = app;
    } else {
      g_object_unref(app);
    }
    g_clear_error(&error);
  }
  g_object_unref(desktop);
  return found;
}

}  // namespace internal

std::vector<Extents> application_windows(std::int64_t pid) {
  // The timeout limits a single call, not the whole job, so an application with many slow windows
  // holds up the queue for longer than 500 ms.
  return Worker::instance().run(kMethodTimeoutMs, [pid] {
    std::vector<Extents> out;
    AtspiAccessible* app = internal::registered_application(pid);
    if (app == nullptr) return out;
    GError* error = nullptr;
    const gint windows = atspi_accessible_get_child_count(app, &error);
    // GLib wants a null error going into the next call, so it is cleared after each one, and a
    // failure at one window does not end the walk.
    g_clear_error(&error);
    for (gint j = 0; j < windows; ++j) {
      AtspiAccessible* window = atspi_accessible_get_child_at_index(app, j, &error);
      g_clear_error(&error);
      if (window == nullptr) continue;
      const AtspiRole role = atspi_accessible_get_role(window, &error);
      g_clear_error(&error);
      AtspiComponent* component = nullptr;
      if (role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_DIALOG || role == ATSPI_ROLE_WINDOW) {
        component = atspi_accessible_get_component_iface(window);
      }
      if (component != nullptr) {
        AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
        if (rect != nullptr && error == nullptr) {
          out.push_back({double(rect->x), double(rect->y), double(rect->width), double(rect->height)});
        }
        g_clear_error(&error);
        // A rectangle that arrived along with an error is not used but still has to be freed.
        if (rect != nullptr) g_free(rect);
        g_object_unref(component);
      }
      g_object_unref(window);
    }
    g_object_unref(app);
    return out;
  });
}

}  // namespace kelvo::platform::atspi
