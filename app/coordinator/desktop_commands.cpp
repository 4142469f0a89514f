// desktop_commands.cpp: the page commands that act on the desktop (the
// window's attention, zoom and clipboard, links, the logs folder) and the
// login item of the `login` setting.
//
//   app.attention          the host's urgency hint, unless the window is active
//   open.url               http, https and mailto addresses only, in the
//                          desktop's default program; anything else ignored
//   clipboard.write        plain text
//   clipboard.write_html   HTML and plain text (`plain`, else `text`, else "")
//   view.text_size         the page zoom, `scale` clamped to 0.5 .. 2.0
//                          (1 when not a number)
//   app.open_logs          the logs folder in the file browser
// Each replies {}; without a window host the window's ones do nothing.
//
// Login item: an XDG autostart entry (Setup::autostart), written whole for
// `login` true and removed for false; a failure is logged ("login item: "
// and what failed) and changes nothing else.
#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/coordinator/coordinator.h"
#include "app/coordinator/page_args.h"

namespace kelvo::app {
namespace {

using PageArgs::text;

constexpr double kMinZoom = 0.5;
constexpr double kMaxZoom = 2.0;

// True for a valid absolute address whose scheme is http, https or mailto
// (in any case), with no character that must be escaped.
bool openable(const std::string& url) {
  // GLib lets through characters an address may only carry escaped.
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7f || std::strchr("\"<>\\^`{|}", c) != nullptr) return false;
  }
  if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) return false;
  const char* scheme = g_uri_peek_scheme(url.c_str());  // interned, lower-cased
  if (scheme == nullptr) return false;
  const std::string s = scheme;
  return s == "http" || s == "https" || s == "mailto";
}

void openWithDesktop(const std::string& uri) {
  GError* error = nullptr;
  g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
  if (error != nullptr) g_error_free(error);
}

// The Exec value of a desktop entry that runs `program` with no arguments:
// the path quoted, `"` ` $ \ escaped inside the quotes, then backslashes
// doubled for the entry's string form and "%" written "%%".
std::string desktopExec(const std::string& program) {
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool Coordinator::desktopCommand(const std::string& name, const json::Value& args,
                                 PageReply& reply) {
  const std::shared_ptr<PageHost> host = ui.lock();
  if (name == "app.attention") {
    if (host) host->attention();
  } else if (name == "open.url") {
    const std::string url = text(args, "url");
    if (openable(url)) setup_.openURI ? setup_.openURI(url) : openWithDesktop(url);
  } else if (name == "clipboard.write") {
    if (host) host->writeClipboard(text(args, "text"), std::nullopt);
  } else if (name == "clipboard.write_html") {
    const json::Value& plain = args["plain"];
    const std::string fallback = plain.is_string() ? plain.as_string() : text(args, "text");
    if (host) host->writeClipboard(fallback, text(args, "html"));
  } else if (name == "view.text_size") {
    const json::Value& scale = args["scale"];
    const double given = scale.is_number() ? scale.as_number(1.0) : 1.0;
    if (host) host->setZoom(std::clamp(given, kMinZoom, kMaxZoom));
  } else if (name == "app.open_logs") {
    std::unique_ptr<char, decltype(&g_free)> uri(
        g_filename_to_uri(setup_.paths.logs.c_str(), nullptr, nullptr), &g_free);
    if (uri) setup_.openURI ? setup_.openURI(uri.get()) : openWithDesktop(uri.get());
  } else {
    return false;
  }
  reply(json::Value::object(), std::nullopt);
  return true;
}

void Coordinator::setLoginItem(bool enabled) {
  if (setup_.autostart.empty()) return;
  const std::filesystem::path file = setup_.autostart;
  std::error_code error;
  if (!enabled) {
    std::filesystem::remove(file, error);
    if (error) say("login item: " + error.message());
    return;
  }
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return say("login item: " + error.message());
  const std::filesystem::path partial = file.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Kelvo\n"
           "Comment=Private on-device assistant\n"
           "Exec="
        << desktopExec(setup_.autostartProgram)
        << "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
    out.flush();
    if (!out) {
      std::filesystem::remove(partial, error);
      return say("login item: the autostart entry could not be written");
    }
  }
  std::filesystem::rename(partial, file, error);
  if (error) say("login item: " + error.message());
}

}  // namespace kelvo::app
