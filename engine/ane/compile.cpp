// compile.cpp: the program's cache folder, compiling and loading it on the
// Neural Engine, and the Binds of every weight set, lane and pass size.
//
// Cache: <user cache folder>/kelvo-ane/<key>/{model.mil, weights.bin}, the
// key the FNV-1a 64 hash of the text's bytes then the weights' bytes as 16
// lower-case hexadecimal digits. The user cache folder is $XDG_CACHE_HOME
// when it is an absolute path, else $HOME/.cache. Both files are rewritten
// at every construction; folders are never removed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "engine/ane/ffn_split_impl.h"

namespace kelvo::ane {
namespace {

namespace fs = std::filesystem;
using platform::ane::Plist;
using platform::ane::PlistArray;
using platform::ane::PlistDict;

// Turns program text and weight bytes into a loaded Neural Engine model and the tables needed to
// call it. Both inputs go to a folder named by their hash, the service compiles them if it has no
// program yet, and the loaded model's own description is then matched against the split: procedure
// names to pass sizes, input names to surfaces. The surfaces, the lane count and the pass sizes
// must be final before this runs. A mismatch throws, so a normal return means that each lane in
// use has a Bind for each pass size.
constexpr std::uint32_t kQos = 21;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

std::string error_text(const platform::ane::Error& e) { return e.value_or("no reason given"); }

// Takes the running hash as h, so calls can be chained: hashing two buffers in turn equals hashing
// them joined. The product wraps modulo 2^64 by design, and n = 0 returns h unchanged.
std::uint64_t fnv1a(std::uint64_t h, const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The order of the two hash calls is part of the folder name. Swapping them would give existing
// programs new keys and leave their old folders behind.
std::string cache_key(const std::string& text, const std::vector<std::uint8_t>& weights) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  h = fnv1a(h, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  h = fnv1a(h, weights.data(), weights.size());
  // Room for 16 digits and the terminator. The zero padding keeps names at one length however
  // small the hash is.
  char key[17];
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(h));
  return key;
}

// The user cache folder; "" when the environment names none.
std::string user_cache_folder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset; otherwise the result would be "/.cache" at the root.
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.cache";
  return "";
}

// Truncating first means that a shorter file leaves no tail of the one it replaces.
void write_file(const fs::path& path, const void* data, std::size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// The number after `prefix` in `name` (decimal digits only, to the end).
bool numbered(const std::string& name, const std::string& prefix, std::uint64_t* n) {
  // Requires at least one character after the prefix, so "ffn" alone is refused.
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  // At most nine digits keep the value below 10^9, so the sum cannot overflow.
  if (name.size() - prefix.size() > 9) return false;
  std::uint64_t v = 0;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    // For "ffn256" the value goes 2, 25, 256. The caller's variable is written only after the last
    // character has passed, so a refusal leaves it untouched.
    v = v * 10 + static_cast<std::uint64_t>(name[i] - '0');
  }
  *n = v;
  return true;
}

}  // namespace

void FfnSplit::Impl::compile(const std::string& text, const std::vector<std::uint8_t>& weights_file) {
  // 1-3. The interface (asked in construction), the key, the folder, the files.
  if (api == nullptr) api = ane::api();
  if (!api->reason.empty()) fail(api->reason);
  platform::ane::Backend& backend = *api->backend;
  platform::ane::Client& client = *api->client;
  const std::string key = cache_key(text, weights_file);
  const std::string cache = user_cache_folder();
  if (cache.empty()) fail("no user cache folder");
  const fs::path dir = fs::path(cache) / "kelvo-ane" / key;
  fs::create_directories(dir);  // throws the library's own error
  // Both files must be written before the model is opened, since the backend is given only the
  // folder and the key.
  write_file(dir / "model.mil", text.data(), text.size());
  write_file(dir / "weights.bin", weights_file.data(), weights_file.size());

  // 4-8. Open, compile unless the service has it, load (once more after a
  // purge and a compile).
  model = backend.model_at(dir.string(), key);
  if (model == nullptr) fail("the Neural Engine model does not open");
  const auto start = std::chrono::steady_clock::now();
  // Sampled before any compile, so the note tells what was found at the start, even when a failed
  // load later forces a purge and a new compile.
  const bool cached = client.compiled_model_exists_for(*model);
  const PlistDict options{{"kANEFModelType", Plist("kANEFModelMIL")},
                          {"kANEFNetPlistFilenameKey", Plist("model.mil")}};
  platform::ane::Error e;
  if (!cached && !client.compile_model(*model, options, kQos, &e)) {
    fail("the Neural Engine program does not compile: " + error_text(e));
  }
  // There is one retry. The purge drops the stored program so that the second compile starts
  // afresh, and the error is reset so that the message comes from whichever retry step fails, not
  // from the first load.
  if (!client.load_model(*model, {}, kQos, &e)) {
    client.purge_compiled_model(*model);
    e.reset();
    if (!client.compile_model(*model, options, kQos, &e) || !client.load_model(*model, {}, kQos, &e)) {
      fail("the Neural Engine program does not load: " + error_text(e));
    }
  }
  // Set before the description is checked, so that if one of the checks below throws, the
  // destructor still unloads the model.
  loaded = true;
  char line[96];
  std::snprintf(line, sizeof line, "program %s in %.1f s", cached ? "from the system's cache" : "compiled",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  note += line;

  // 9. The description.
  const Plist attributes = backend.model_attributes(*model);
  // The pointers taken from here on point into attributes, which must outlive the loops below.
  // Each lookup passes a null along, so one test afterwards covers both a missing entry and one of
  // the wrong type.
  const Plist* description = attributes.find("ANEFModelDescription");
  const Plist* names_entry = description ? description->find("kANEFModelInputSymbolsArrayKey") : nullptr;
  const Plist* ids_entry = description ? description->find("kANEFModelProcedureNameToIDMapKey") : nullptr;
  const Plist* procs_entry = description ? description->find("ANEFModelProcedures") : nullptr;
  const PlistArray* names = names_entry ? names_entry->array() : nullptr;
  const PlistDict* ids = ids_entry ? ids_entry->dict() : nullptr;
  const PlistArray* procedures = procs_entry ? procs_entry->array() : nullptr;
  if (names == nullptr || ids == nullptr || procedures == nullptr) {
    fail("the Neural Engine program does not describe itself");
  }

  // 10. Empty Binds: one per pass size for the lanes in use.
  for (auto& by_lane : binds) {
    for (std::size_t i = 0; i < by_lane.size(); ++i) {
      // A lane not in use gets an empty list, which the final check passes over. With two pass
      // sizes and one lane, lane 0 gets two empty Binds and lane 1 none.
      by_lane[i].assign(static_cast<std::int32_t>(i) < lane_count ? sizes.size() : 0, Bind());
    }
  }

  // 11. Each procedure's Binds.
  for (const Plist& proc : *procedures) {
    const Plist* id_entry = proc.find("ANEFModelProcedureID");
    if (id_entry == nullptr || id_entry->number() == nullptr) fail("an unknown Neural Engine procedure");
    const std::uint64_t id = *id_entry->number();
    const std::string* name = nullptr;
    // The map runs from name to id, so the name for an id has to be found by scanning.
    for (const auto& [n, v] : *ids) {
      if (v.number() != nullptr && *v.number() == id) name = &n;  // the last one met
    }
    std::uint64_t rows = 0;
    if (name == nullptr || !numbered(*name, "ffn", &rows)) fail("an unknown Neural Engine procedure");
    // Finds the position of the pass size: with sizes 128 and 256, "ffn256" gives k = 1. A lane's
    // function field indexes the same list, so the order of sizes must not change afterwards.
    std::size_t k = 0;
    while (k < sizes.size() && sizes[k] != rows) ++k;
    if (k == sizes.size()) fail("an unknown Neural Engine procedure");
    const Plist* outs_entry = proc.find("ANEFModelOutputSymbolIndexArray");
    const PlistArray* outs = outs_entry ? outs_entry->array() : nullptr;
    // Exactly one output is required because a lane has a single output surface to bind.
    if (outs == nullptr || outs->size() != 1 || outs->front().number() == nullptr) {
      fail("a Neural Engine procedure with other than one output");
    }
    const Plist* ins_entry = proc.find("ANEFModelInputSymbolIndexArray");
    const PlistArray* ins = ins_entry ? ins_entry->array() : nullptr;
    if (ins == nullptr) fail("a Neural Engine procedure with an unknown input");
    auto wrap = [&](const Surf& s) {
      std::shared_ptr<platform::ane::SurfaceObject> o = backend.surface_object(s.surface);
      if (o == nullptr) fail("a surface the Neural Engine does not take");
      return o;
    };
    // The same procedure is bound once per weight set and lane in use, so a launch need only pick
    // a ready Bind. Two sets, two lanes and two sizes give eight.
    for (std::size_t set = 0; set < 2; ++set) {
      for (std::int32_t lane = 0; lane < lane_count; ++lane) {
        const Lane& l = lanes[static_cast<std::size_t>(lane)];
        const Set& w = sets[set];
        Bind b;
        for (const Plist& index : *ins) {
          const std::uint64_t* i = index.number();
          // An index that is not a number or lies beyond the name list leaves input null. It then
          // matches no branch and ends in the unknown input failure.
          const std::string* input = i && *i < names->size() ? (*names)[*i].text() : nullptr;
          const Surf* surface = nullptr;
          std::uint64_t n = 0;
          if (input == nullptr) {
          } else if (*input == "ts") {
            surface = &l.scale;
          } else if (*input == "sg") {
            surface = &w.gate_scale;
          } else if (*input == "su") {
            surface = &w.up_scale;
          } else if (*input == "sd") {
            surface = &w.down_scale;
          } else if (numbered(*input, "x", &n) && n < chunks) {
            // The number picks the chunk, and the bound keeps it inside the surfaces that were
            // made: with one chunk "x0" is taken and "x1" is refused.
            surface = &l.in[n];
          } else if (numbered(*input, "wg", &n) && n < chunks) {
            surface = &w.gate[n];
          } else if (numbered(*input, "wu", &n) && n < chunks) {
            surface = &w.up[n];
          } else if (numbered(*input, "wd", &n) && n < w.down.size()) {
            surface = &w.down[n];
          }
          if (surface == nullptr) fail("a Neural Engine procedure with an unknown input");
          // The two lists grow in step: entry i of the inputs belongs to the symbol at entry i of
          // the indices, in the procedure's own order.
          b.inputs.push_back(wrap(*surface));
          b.input_indices.push_back(*i);
        }
        b.outputs.push_back(wrap(l.out));
        b.output_indices.push_back(*outs->front().number());
        b.procedure = id;
        binds[set][static_cast<std::size_t>(lane)][k] = std::move(b);
      }
    }
  }

  // 12. Every function of every lane in use is bound.
  for (const auto& by_lane : binds) {
    for (const auto& v : by_lane) {
      for (const Bind& b : v) {
        // The loop above walks the procedures the program has; this one walks the sizes the split
        // needs, and so catches a size that no procedure served.
        if (b.empty()) fail("the Neural Engine program lacks a function");
      }
    }
  }
}

}  // namespace kelvo::ane
