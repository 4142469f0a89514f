// verification.cpp: SHA-256 verification of a model's files, the manifest it
// writes, `isInstalled` over that manifest, the start-up check of unvouched
// models and the damaged set.
//
// Hashing runs on the store's hashing thread with copies of what it needs
// (file records, folder, id, total); it reports back only through the main
// loop: one progress post per 16 MiB chunk and one result post. A chunk
// buffer is reused, so memory holds one chunk whatever the file's size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <vector>

#include "app/models/disk_model_store.h"
#include "app/services/identifiers.h"
#include "app/services/json_text.h"
#include "app/services/settings_file.h"
#include "platform/crypto/sha256.h"

namespace kelvo::app {

namespace {

// 16,777,216 bytes. This is also the step between progress posts and the longest stretch hashed
// between two looks at the stop flag.
constexpr std::size_t kChunk = 16u << 20;

// A file that cannot be read and one that does not parse both give absent, which isInstalled takes
// as not installed.
std::optional<json::Value> readJSONFile(const std::string& path) {
  const SettingsText t = readSettingsText(path);
  if (!t.bytes) return std::nullopt;
  return parseJSON(*t.bytes);
}

// Fills `buf` from `fd` until it is full or the file ends; -1 on an error.
ssize_t readChunk(int fd, std::vector<std::uint8_t>& buf) {
  std::size_t got = 0;
  // One read may return less than was asked for. Going on until the buffer is full keeps the
  // chunks, and so the progress counts, at fixed offsets; a short count means the file ended, and
  // 0 ends the callers' loops.
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    // A read interrupted by a signal is tried again; this test has to come before the one that
    // turns a negative result into an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// A regular file opened for reading, or -1 (a folder never counts).
int openRegular(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  // Opening a folder for reading succeeds, so the type is checked here. Asking the descriptor and
  // not the path makes sure that the file tested is the one that gets read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// verify writes and removes the file at this path and isInstalled reads it, so a change here makes
// existing manifests stop counting.
std::string DiskModelStore::manifestPath(const std::string& id) const {
  return setup_.paths.manifests + "/" + id + ".json";
}

std::optional<std::string> DiskModelStore::sha256(const std::string& path) {
  const int fd = openRegular(path);
  if (fd < 0) return std::nullopt;
  crypto::Sha256 h;
  std::vector<std::uint8_t> buf(kChunk);
  ssize_t n;
  while ((n = readChunk(fd, buf)) > 0) h.update({buf.data(), static_cast<std::size_t>(n)});
  ::close(fd);
  // The last count tells how the loop ended: 0 at the end of the file, -1 on a read error. An
  // error gives absent, not the digest of the part that was read.
  if (n < 0) return std::nullopt;
  return h.finishHex();
}

// Hashes nothing: it compares the manifest with the catalogue and with each file's size and time.
// Any doubt gives false, and verify is what can make it true again.
bool DiskModelStore::isInstalled(const std::string& id) const {
  const std::optional<json::Value> e = entry(id);
  if (!e) return false;
  const std::optional<json::Value> m = readJSONFile(manifestPath(id));
  if (!m || !m->is_object() || !(*m)["files"].is_array()) return false;
  for (const json::Value& r : (*m)["files"].items())
    if (!r.is_object()) return false;
  const std::string folder = directory(id);
  // The manifest speaks for the folder that was hashed. A model linked to another folder stops
  // counting, even if the same files are there.
  if (!(*m)["dir"].is_string() || (*m)["dir"].as_string() != folder) return false;
  // Goes by the catalogue's list: extra records in the manifest are ignored, and an empty list
  // passes once a manifest exists.
  for (const json::Value& f : files(*e)) {
    if (!f["name"].is_string()) return false;
    const std::string& name = f["name"].as_string();
    const json::Value* record = nullptr;
    for (const json::Value& r : (*m)["files"].items()) {
      if (r["name"].is_string() && r["name"].as_string() == name) {
        record = &r;
        break;
      }
    }
    if (!record || !validFileName(name)) return false;
    const std::optional<FileStamp> stamp = fileStamp(folder + "/" + name);
    // The size is held against the catalogue, not against the size in the manifest.
    if (!stamp || !f["size"].is_number() || stamp->size != f["size"].as_int(0)) return false;
    // A record without a time gets -1, which is more than a second away from any present-day file
    // time.
    const double recorded = (*record)["mtime"].is_number() ? (*record)["mtime"].as_number(0) : -1;
    // Under one second passes: 0.9 s does, 1.0 s does not. Written as "not less than" so that a
    // NaN is refused too.
    if (!(std::fabs(stamp->modified - recorded) < 1.0)) return false;
    const json::Value& want = f["sha256"];
    const json::Value& got = (*record)["sha256"];
    // Both sides have a digest or neither has. A digest added to the catalogue later therefore
    // makes the old manifest stop counting.
    if (want.is_string() != got.is_string()) return false;
    if (want.is_string() && want.as_string() != got.as_string()) return false;
  }
  return true;
}

// Runs in three steps: marks the model on the main loop, hashes on the hashing thread, and posts
// the result back to the main loop, where the manifest and the sets change. An unknown id, or one
// already being verified, gets done(false) at once; that says nothing about the files.
void DiskModelStore::verify(const std::string& id, std::function<void(bool)> done) {
  const std::optional<json::Value> e = entry(id);
  if (!e || verifying_.count(id)) {
    if (done) done(false);
    return;
  }
  // Both sets change before onChange, so a listener that asks for the state sees the new run and
  // not the old damage.
  verifying_.insert(id);
  damaged_.erase(id);
  if (onChange) onChange();
  const std::string folder = directory(id);
  const std::vector<json::Value> list = files(*e);
  std::int64_t total = 0;
  // The total comes from the catalogue while hashed counts bytes read, so the two can differ when
  // a file has the wrong size.
  for (const json::Value& f : list) total += f["size"].as_int(0);

  // alive is weak so that a waiting job does not keep the handle to the store in existence. loop
  // is a plain pointer, so the loop has to outlive the job.
  hashing_->async([loop = &loop_, alive = std::weak_ptr<DiskModelStore*>(alive_), stopping = stopping_,
                   list, folder, id, total, done = std::move(done)]() mutable {
    bool ok = true;
    json::Value records = json::Value::array();
    std::int64_t hashed = 0;
    std::string mismatch;  // the log line of a digest that differs
    std::vector<std::uint8_t> buf(kChunk);
    for (const json::Value& f : list) {
      // A name that is not valid is never opened: the model does not pass.
      const std::string name = f["name"].as_string("");
      if (!validFileName(name)) {
        mismatch = "verify " + id + " " + name + ": not a valid file name";
        ok = false;
        break;
      }
      // A missing file or a folder in its place ends the run as damaged with no log line, because
      // mismatch stays empty.
      const int fd = openRegular(folder + "/" + name);
      if (fd < 0) {
        ok = false;
        break;
      }
      crypto::Sha256 h;
      ssize_t n;
      while ((n = readChunk(fd, buf)) > 0) {
        // Looked at once per chunk. Leaving here posts no result, so done is not called.
        if (stopping->load()) {
          ::close(fd);
          return;  // the store is gone
        }
        h.update({buf.data(), static_cast<std::size_t>(n)});
        hashed += n;
        // hashed is captured by value: the post runs later, when the count here may have moved on.
        loop->post([alive, id, hashed, total] {
          std::shared_ptr<DiskModelStore*> s = alive.lock();
          if (!s || !(*s)->onProgress) return;
          json::Value r = json::Value::object();
          r.set("id", id);
          r.set("state", "verifying");
          r.set("received", hashed);
          r.set("total", total);
          (*s)->onProgress(r);
        });
      }
      ::close(fd);
      const std::string digest = n < 0 ? "" : h.finishHex();
      if (n < 0) {
        ok = false;
        break;
      }
      // A file for which the catalogue has no digest cannot pass. The comparison is exact, so a
      // digest in another letter case differs.
      if (!f["sha256"].is_string() || f["sha256"].as_string() != digest) {
        mismatch = "verify " + id + " " + name + ": mismatch";
        ok = false;
        break;
      }
      // This time is what isInstalled later compares with the file. If the file is gone by now,
      // zeros are recorded and isInstalled fails for want of a stamp.
      const std::optional<FileStamp> stamp = fileStamp(folder + "/" + name);
      json::Value r = json::Value::object();
      r.set("name", name);
      r.set("size", stamp ? stamp->size : 0);
      r.set("mtime", stamp ? stamp->modified : 0.0);
      r.set("sha256", digest);
      records.push(std::move(r));
    }
    loop->post([alive, ok, records = std::move(records), folder, id, mismatch,
                done = std::move(done)]() mutable {
      std::shared_ptr<DiskModelStore*> s = alive.lock();
      if (!s) return;
      DiskModelStore& store = **s;
      if (!mismatch.empty()) store.logLine(mismatch);
      // Erased before the callbacks below, so that a new verify started from one of them is not
      // turned away as already running.
      store.verifying_.erase(id);
      if (ok) {
        json::Value manifest = json::Value::object();
        manifest.set("id", id);
        manifest.set("dir", folder);
        manifest.set("files", std::move(records));
        manifest.set("verified_at", now());
        manifest.set("source", store.isLocal(id) ? "local" : "kelvo");
        // A manifest that cannot be written leaves the model uninstalled:
        // the verification does not pass.
        if (!replaceFile(store.manifestPath(id), prettyJSON(manifest))) {
          store.logLine("verify " + id + ": the manifest could not be written");
          ok = false;
        }
      }
      // Tested afresh and not as an else, since a failed write above clears ok. Removing the
      // manifest also drops one left by an earlier pass.
      if (!ok) {
        store.damaged_.insert(id);
        ::unlink(store.manifestPath(id).c_str());
      }
      if (store.onProgress) {
        json::Value r = json::Value::object();
        r.set("id", id);
        r.set("state", ok ? "verified" : "damaged");
        store.onProgress(r);
      }
      if (store.onChange) store.onChange();
      if (done) done(ok);
      if (ok && store.onVerified) store.onVerified(id);
    });
  });
}

void DiskModelStore::verifyUncheckedInBackground() {
  const json::Value all = models();
  for (const json::Value& m : all.items()) {
    if (!m["id"].is_string()) continue;
    const std::string id = m["id"].as_string();
    // A damaged model is not hashed again at start. One that is already being verified needs no
    // test here, because verify turns it away.
    if (isInstalled(id) || damaged_.count(id) || active_.count(id)) continue;
    // Sizes are checked first, so that a model with missing or partial files is left alone and not
    // hashed and marked damaged.
    bool present = true;
    for (const json::Value& f : files(m)) {
      const std::string name = f["name"].as_string("");
      const std::optional<FileStamp> s =
          validFileName(name) ? fileStamp(directory(id) + "/" + name) : std::nullopt;
      if (!s || !f["size"].is_number() || s->size != f["size"].as_int(0)) {
        present = false;
        break;
      }
    }
    if (present) verify(id, nullptr);
  }
}

// The names follow the order of models(); a damaged id that is no longer listed, or has no display
// name, is left out.
std::vector<std::string> DiskModelStore::damagedNames() const {
  std::vector<std::string> names;
  const json::Value all = models();
  for (const json::Value& m : all.items()) {
    const std::string id = m["id"].as_string("");
    if (damaged_.count(id) && m["display_name"].is_string())
      names.push_back(m["display_name"].as_string());
  }
  return names;
}

}  // namespace kelvo::app
