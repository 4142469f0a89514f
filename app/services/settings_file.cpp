// settings_file.cpp: reading, indented writing and crash-safe replacement of
// the settings file (rules in the header).
#include "app/services/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

namespace kelvo::app {
namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string folderOf(const std::string& path) {
  const std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes a rename in `folder` durable. Some file systems cannot fsync a
// folder; the rename has happened either way, so the result is not checked.
void syncFolder(const std::string& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) ::fsync(dir.fd);
}

// Gives the file at `path` the second name `keepAs` (replacing whatever had
// that name). A hard link keeps `path` in place until the new file replaces
// it; a file system without links gets a rename. True also when there is no
// file at `path`.
bool keep(const std::string& path, const std::string& keepAs) {
  if (::unlink(keepAs.c_str()) != 0 && errno != ENOENT) return false;
  if (::link(path.c_str(), keepAs.c_str()) == 0) return true;
  if (errno == ENOENT) return true;
  return ::rename(path.c_str(), keepAs.c_str()) == 0 || errno == ENOENT;
}

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

void pretty(std::string& out, const json::Value& v, int depth) {
  if (v.is_object() && v.size() > 0) {
    std::map<std::string_view, const json::Value*> sorted;
    for (const json::Member& m : v.members()) sorted[m.first] = &m.second;  // last one wins
    out += "{\n";
    std::size_t left = sorted.size();
    for (const auto& [key, value] : sorted) {
      indent(out, depth + 1);
      json::write_string(out, key);
      out += ": ";
      pretty(out, *value, depth + 1);
      out += --left ? ",\n" : "\n";
    }
    indent(out, depth);
    out += '}';
  } else if (v.is_array() && v.size() > 0) {
    out += "[\n";
    std::size_t left = v.size();
    for (const json::Value& e : v.items()) {
      indent(out, depth + 1);
      pretty(out, e, depth + 1);
      out += --left ? ",\n" : "\n";
    }
    indent(out, depth);
    out += ']';
  } else {
    v.write(out);
  }
}

}  // namespace

SettingsText readSettingsText(const std::string& path, std::size_t limit) {
  SettingsText t;
  if (path.empty()) return t;
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (f.fd < 0) {
    t.exists = errno != ENOENT && errno != ENOTDIR;
    return t;
  }
  t.exists = true;
  struct stat st;
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > limit) {
    return t;
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return t;
    }
    if (bytes.size() + static_cast<std::size_t>(n) > limit) return t;  // grew while read
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  t.bytes = std::move(bytes);
  return t;
}

std::string prettyJSON(const json::Value& value) {
  std::string out;
  pretty(out, value, 0);
  out += '\n';
  return out;
}

bool replaceFile(const std::string& path, std::string_view bytes, const std::string& keepAs,
                 const std::function<void()>& beforeRename) {
  if (path.empty()) return false;
  const std::string temp = path + ".tmp";
  {
    Fd f(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (f.fd < 0) return false;
    // A temp file left by an interrupted write keeps its mode through
    // O_TRUNC; the settings are the owner's only.
    if (::fchmod(f.fd, 0600) != 0 || !writeAll(f.fd, bytes) || ::fsync(f.fd) != 0) {
      ::unlink(temp.c_str());
      return false;
    }
    const int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) {
      ::unlink(temp.c_str());
      return false;
    }
  }
  if (beforeRename) beforeRename();
  if ((!keepAs.empty() && !keep(path, keepAs)) || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  syncFolder(folderOf(path));
  return true;
}

}  // namespace kelvo::app
