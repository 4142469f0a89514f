// asked_marks.cpp: the asked marks in a GLib key file.
#include "macos-helper/asked_marks.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cstdlib>
#include <mutex>
#include <set>

namespace kelvo::helper {
namespace {

// Names both the folder and the key file's group, so changing it leaves earlier marks unread.
constexpr const char* kSuite = "app.tevora.macos-helper";

std::mutex& marks_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& memory_marks() {  // guarded by marks_mutex()
  static std::set<std::string> marks;
  return marks;
}

std::string key_of(const std::string& which) { return "asked." + which; }

}  // namespace

// A relative or empty XDG_CONFIG_HOME is passed over for HOME. The environment is read on each
// call, and no lock is taken here, so callers may already hold the mutex.
std::string askedMarksFile() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = std::string(home) + "/.config";
  } else {
    return "";
  }
  return base + "/" + kSuite + "/defaults.ini";
}

bool askedMark(const std::string& which) {
  std::lock_guard<std::mutex> lock(marks_mutex());
  // Memory comes first because a mark that could not be saved exists only there.
  if (memory_marks().count(which)) return true;
  const std::string path = askedMarksFile();
  if (path.empty()) return false;
  GKeyFile* file = g_key_file_new();
  bool set = false;
  if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
    GError* error = nullptr;
    set = g_key_file_get_boolean(file, kSuite, key_of(which).c_str(), &error);
    // A missing group or key, or a value that is not a boolean, sets the error and counts as not
    // asked; the error is ours to free.
    if (error) {
      g_error_free(error);
      set = false;
    }
  }
  g_key_file_free(file);
  return set;
}

// The lock spans load, change and save; otherwise two threads could load the same file and the
// later save would drop the other's mark.
void setAskedMark(const std::string& which) {
  std::lock_guard<std::mutex> lock(marks_mutex());
  const std::string path = askedMarksFile();
  bool saved = false;
  if (!path.empty()) {
    GKeyFile* file = g_key_file_new();
    // A missing or unreadable file starts empty; other marks are kept.
    g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    g_key_file_set_boolean(file, kSuite, key_of(which).c_str(), TRUE);
    gchar* folder = g_path_get_dirname(path.c_str());
    // Returns 0 also when the folder already exists; 0700 applies only to folders it creates.
    if (g_mkdir_with_parents(folder, 0700) == 0) {
      saved = g_key_file_save_to_file(file, path.c_str(), nullptr);  // write, then rename
    }
    g_free(folder);
    g_key_file_free(file);
  }
  if (!saved) memory_marks().insert(which);
}

}  // namespace kelvo::helper
