// fingerprint.cpp: see fingerprint.h.
#include "engine/mock/fingerprint.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

namespace kelvo::worker {

namespace {

// The size of `path` when it names a regular file (links followed).
std::optional<std::uint64_t> regular_file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The last component of a folder path, ignoring trailing separators; "/" and
// "\" both separate. The root "/" has an empty name.
std::string folder_name(std::string path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Total size of the "*.safetensors" regular files directly in `dir`; a name
// must hold something before the extension. 0 when the folder cannot be read.
std::uint64_t safetensors_bytes(const std::string& dir) {
  constexpr std::string_view kExtension = ".safetensors";
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return 0;
  std::uint64_t total = 0;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name.size() <= kExtension.size() || !name.ends_with(kExtension)) continue;
    total += regular_file_size(dir + "/" + std::string(name)).value_or(0);
  }
  return total;
}

// The whole content of a file, or nothing when it cannot be opened.
std::optional<std::string> read_all(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return std::nullopt;
  std::string text;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
  if (std::ferror(f.get())) return std::nullopt;
  return text;
}

}  // namespace

json::Value model_fingerprint(const std::string& model_dir) {
  json::Value fp = json::Value::object();
  fp.set("folder", folder_name(model_dir));

  json::Value files = json::Value::object();
  for (std::string_view name : kMetadataFiles) {
    const std::string path = model_dir + "/" + std::string(name);
    if (!regular_file_size(path)) continue;
    std::string digest = sha256_file(path);
    if (!digest.empty()) files.set(name, std::move(digest));
  }
  fp.set("files", std::move(files));
  fp.set("safetensors_bytes", safetensors_bytes(model_dir));

  json::Value drafter;  // null: no drafter
  if (const auto bytes = regular_file_size(model_dir + "/dflash/model.safetensors")) {
    drafter = json::Value::object();
    drafter.set("config.json", sha256_file(model_dir + "/dflash/config.json"));
    drafter.set("bytes", *bytes);
  }
  fp.set("drafter", std::move(drafter));
  return fp;
}

json::Value receipt_extra(bool mock, const std::string& model_dir) {
  json::Value extras = json::Value::object();
  json::Value engine = json::Value::object();
  engine.set("backend", mock ? "mock" : "metal");
  if (!mock) engine.set("metal_compiler", kMetalCompiler);
  extras.set("engine", std::move(engine));
  if (!mock && !model_dir.empty()) extras.set("model", model_fingerprint(model_dir));
  return extras;
}

json::Value match_catalog(const json::Value& model, const std::string& catalog_path) {
  const std::optional<std::string> text = read_all(catalog_path);
  if (!text) return nullptr;
  const json::Value catalog = json::parse_or_null(*text);
  const json::Value& recorded = model["files"];
  if (!recorded.is_object() || recorded["config.json"].as_string().empty()) return nullptr;

  for (const json::Value& entry : catalog["models"].items()) {
    std::int64_t matches = 0, mismatches = 0;
    for (const json::Value& file : entry["files"].items()) {
      const std::string& mine = recorded[file["name"].as_string()].as_string();
      if (mine.empty()) continue;  // a file the recording lacks is not counted
      (mine == file["sha256"].as_string() ? matches : mismatches) += 1;
    }
    if (matches < 2 || mismatches > 0) continue;
    json::Value match = json::Value::object();
    match.set("catalog_version", catalog["version"]);
    match.set("id", entry["id"]);
    match.set("repo", entry["source"]["repo"]);
    match.set("revision", entry["source"]["revision"]);
    match.set("files_matched", matches);
    return match;
  }
  return nullptr;
}

}  // namespace kelvo::worker
