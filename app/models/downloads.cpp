// downloads.cpp: resumable model downloads: starting and pausing them, the
// pending list of the settings, the file queue of a job, the session's
// callbacks, size checks and retries.
//
// A job's state is where it is registered and what it waits for: a request
// (`task`), a retry timer, or nothing (removed: finished, failed, paused).
// Every callback first finds its job by the request's key and checks that
// the request is the job's current one, and every timer checks that its job
// is still the registered one, so a stopped or replaced job's late events
// change nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/models/disk_model_store.h"
#include "app/services/app_error.h"
#include "app/services/system_info.h"

namespace kelvo::app {

namespace {

constexpr const char* kInvalidEntry = "The catalogue entry for this model is not valid.";
// failJob's message for an extras job that ends without telling the page.
constexpr const char* kQuietEnd = "";
// A file whose finished size is wrong is fetched again this many times.
constexpr int kSizeRefetches = 2;

// Decides which request errors are worth another try: those that can pass by themselves. Any code
// not listed ends the job. It is asked only when the job holds no verdict of its own in `abort`.
bool retryable(int code) {
  switch (code) {
    case http::kTimedOut:
    case http::kCannotFindHost:
    case http::kCannotConnect:
    case http::kConnectionLost:
    case -1006:  // DNS lookup failed
    case -1008:  // resource unavailable
    case -1009:  // not connected to the internet
    case -1018:  // international roaming off
    case -1020:  // data not allowed
      return true;
    default:
      return false;
  }
}

// Characters sent as they are inside one path piece: the URL-path set
// without "/?#;%".
bool plainInPath(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::strchr("!$&'()*+,-.:=@_~", c) != nullptr;
}

// Each "/" piece percent-encoded; absent when a piece is empty, "." or "..".
std::optional<std::string> enc(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
    if (start > 0) out += '/';
    for (unsigned char c : piece) {
      // strchr also finds the string's closing zero, so a zero byte would count as plain; testing
      // for 0 first sends it to the escape instead.
      if (c != 0 && plainInPath(c)) {
        out += static_cast<char>(c);
      } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    if (end == text.size()) return out;
    start = end + 1;
  }
}

// The record's integer `size`, or absent.
std::optional<std::int64_t> sizeOf(const json::Value& record) {
  if (!record["size"].is_number()) return std::nullopt;
  return record["size"].as_int(0);
}

std::optional<std::int64_t> sizeOnDisk(const std::string& path) {
  if (auto s = DiskModelStore::fileStamp(path)) return s->size;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> DiskModelStore::downloadURL(const std::string& hubBase,
                                                       const std::string& repo,
                                                       const std::string& revision,
                                                       const std::string& file) {
  // enc would let a "/" through as a separator, so a revision such as refs/pr/1 has to be refused
  // here, before it could add pieces to the address.
  if (revision.find('/') != std::string::npos) return std::nullopt;
  const auto r = enc(repo), v = enc(revision), f = enc(file);
  if (!r || !v || !f) return std::nullopt;
  return hubBase + *r + "/resolve/" + *v + "/" + *f;
}

// ---- The pending list -------------------------------------------------------

std::vector<std::string> DiskModelStore::pendingDownloads() const {
  std::vector<std::string> out;
  const std::optional<json::Value> list = settings_["pending_downloads"];
  if (!list) return out;
  // Entries that are not strings are passed over, not treated as an error. As pendingAdd and
  // pendingRemove build the new list from this result, their next write also drops such entries
  // from the settings.
  for (const json::Value& v : list->items())
    if (v.is_string()) out.push_back(v.as_string());
  return out;
}

void DiskModelStore::pendingAdd(const std::string& id) {
  std::vector<std::string> list = pendingDownloads();
  if (std::find(list.begin(), list.end(), id) != list.end()) return;
  json::Value arr = json::Value::array();
  for (const std::string& s : list) arr.push(s);
  arr.push(id);
  json::Value change = json::Value::object();
  change.set("pending_downloads", std::move(arr));
  settings_.update(change);
}

void DiskModelStore::pendingRemove(const std::string& id) {
  const std::vector<std::string> list = pendingDownloads();
  if (std::find(list.begin(), list.end(), id) == list.end()) return;
  json::Value arr = json::Value::array();
  for (const std::string& s : list)
    if (s != id) arr.push(s);
  json::Value change = json::Value::object();
  change.set("pending_downloads", std::move(arr));
  settings_.update(change);
}

void DiskModelStore::resumePendingDownloads() {
  // pendingDownloads returns a copy, so pendingRemove can rewrite the setting inside the loop
  // without upsetting it.
  for (const std::string& id : pendingDownloads()) {
    if (isInstalled(id) || pending(id) || !entry(id)) {
      pendingRemove(id);
      continue;
    }
    logLine("download " + id + ": resuming from the previous session");
    try {
      download(id, false);
    } catch (const std::exception& e) {
      // The id stays listed after a failure such as a full disk, so the next start tries it again,
      // and the loop goes on with the ids after it.
      logLine("download " + id + ": could not resume: " + e.what());
    }
  }
}

// ---- Starting and pausing ---------------------------------------------------

void DiskModelStore::download(const std::string& id, bool autoActivate) {
  const std::optional<json::Value> e = entry(id);
  if (!e) throw AppError("unknown_model", "That model is not in the catalogue.");
  if ((*e)["engine_support"].as_string("") != "yes" || !(*e)["engine_support"].is_string())
    throw AppError("unsupported", "This model isn't supported by the engine yet.");
  // The wish to activate is stored before the checks below, so it also takes effect for a download
  // that is already running, and it stays stored when the disk check throws.
  if (autoActivate) {
    json::Value change = json::Value::object();
    change.set("pending_activate_model", id);
    settings_.update(change);
  }
  const auto running = active_.find(id);
  if (running != active_.end() && !running->second->paused) return;

  const std::int64_t size = (*e)["size_bytes"].as_int(0);
  // Bytes in parts are already on the disk and are not needed twice; 2 GB stay free on top. A size
  // of 5,500,000,000 with 1,000,000,000 in parts requires 6,500,000,000, and exactly that much
  // free space passes. The message divides whole numbers, so it says 6 GB.
  const std::int64_t required = size - partialBytes(id) + 2'000'000'000;
  const SystemProbe& probe = setup_.probe ? *setup_.probe : machineProbe();
  if (SystemInfo::diskFree(setup_.paths.support, probe) < required)
    throw AppError("disk_full", "Not enough disk space: about " +
                                    std::to_string(required / 1'000'000'000) + " GB is needed.");

  const std::string dir = setup_.paths.models + "/" + id;
  std::filesystem::create_directories(dir);  // a failure goes to the caller

  auto job = std::make_shared<DownloadJob>();
  job->id = job->key = id;
  job->dir = dir;
  for (const json::Value& f : files(*e)) {
    const std::string name = f["name"].as_string("");
    // A name that could leave the folder is queued unread: `next` fails the
    // job on it before any file operation.
    const std::optional<std::int64_t> want = sizeOf(f);
    if (!validFileName(name) || !want || sizeOnDisk(dir + "/" + name) != want) job->queue.push_back(f);
  }
  job->source = (*e)["source"].is_object() ? (*e)["source"] : json::Value::object();
  job->total = size;
  job->received = partialBytes(id);

  // Registration comes before next, which does nothing for a job missing from the table. onChange
  // runs in between, so a listener that pauses the model at once makes next return without a
  // request.
  active_[id] = job;
  pendingAdd(id);
  if (onChange) onChange();
  next(job);
}

void DiskModelStore::pause(const std::string& id) {
  pendingRemove(id);
  const auto found = active_.find(id);
  if (found == active_.end()) return;
  // Once the job leaves active_, the cancelled request's late events find no job and a waiting
  // retry timer finds it unregistered, so neither reports anything. The .part file is not touched;
  // a later download continues from it.
  JobPtr job = found->second;
  job->paused = true;
  if (job->task) job->task->cancel();
  closeHandle(*job);
  active_.erase(found);
  if (onChange) onChange();
}

void DiskModelStore::closeHandle(DownloadJob& job) {
  if (job.handle >= 0) ::close(job.handle);
  job.handle = -1;
}

// ---- The file queue ---------------------------------------------------------

void DiskModelStore::next(const JobPtr& job) {
  // Each turn settles one file without the network, or starts one request and returns; the
  // request's completion or a retry timer calls next again. So a job has at most one request under
  // way.
  for (;;) {
    std::map<std::string, JobPtr>& table = job->extra ? extraJobs_ : active_;
    const auto found = table.find(job->key);
    if (found == table.end() || found->second != job || job->paused) return;
    if (job->queue.empty() && job->extra) {
      table.erase(found);
      logLine("extra " + job->key + ": installed");
      if (onChange) onChange();
      return;
    }
    if (job->queue.empty()) {
      // The job leaves the table and the list before verification, so a model whose check fails is
      // not fetched again by itself at the next start. Extras follow only a good result. The id is
      // copied into the callback because the job may be gone by then.
      active_.erase(found);
      pendingRemove(job->id);
      verify(job->id, [this, id = job->id](bool ok) {
        if (ok) fetchExtras(id);
      });
      return;
    }
    job->file = job->queue.front();
    job->queue.pop_front();
    const std::string name = (*job->file)["name"].as_string("");
    if (!validFileName(name)) {
      logLine("download " + job->key + ": no usable address for " + name);
      failJob(job, kInvalidEntry);
      return;
    }
    const std::string part = job->dir + "/" + name + ".part";
    const std::string target = job->dir + "/" + name;
    std::int64_t have = sizeOnDisk(part).value_or(0);
    const std::optional<std::int64_t> size = sizeOf(*job->file);
    // A whole part cannot be resumed, since no byte is left to ask for. For a model it is moved
    // into place; a longer one, or one whose move failed, is deleted and fetched anew. An extras
    // file is deleted even when whole, because its checksum is tested only after a request
    // completes.
    if (size && *size > 0 && have >= *size) {
      if (have == *size && !job->extra) {
        ::unlink(target.c_str());
        if (::rename(part.c_str(), target.c_str()) == 0) {
          job->mismatches = 0;
          continue;  // whole already: no request
        }
      }
      // `received` already counts these bytes, so they come off with the part: 370,005 less a part
      // of 70,005 leaves 300,000.
      job->received -= have;
      ::unlink(part.c_str());
      have = 0;
    }
    const std::string repo = job->source["repo"].as_string("");
    const std::string revision = job->source["revision"].as_string("");
    std::optional<std::string> url;
    if (job->source["repo"].is_string() && job->source["revision"].is_string())
      url = downloadURL(setup_.hubBase, repo, revision, name);
    if (!url) {
      logLine("download " + job->key + ": no usable address for " + name);
      failJob(job, kInvalidEntry);
      return;
    }
    // The part, created when missing, with the folders of a name in a
    // subfolder (drafter folders are); it stays inside the job's folder.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(part).parent_path(), ignored);
    // Opened without O_TRUNC and set to the end, so the kept bytes stay and a 206 answer is
    // written right after them.
    job->handle = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (job->handle < 0 || ::lseek(job->handle, 0, SEEK_END) < 0) {
      // Copied first because close can overwrite errno.
      const std::string why = std::strerror(errno);
      closeHandle(*job);
      logLine("download " + job->key + ": write failed: " + why);
      failJob(job, "The file could not be written: " + why);
      return;
    }
    http::Request request;
    request.url = *url;
    // The range is counted from 0, so a part of 1,234 bytes lacks byte 1234 onward and asks for
    // bytes=1234-. An empty part asks for the whole file with no Range.
    if (have >= 1) request.headers.emplace_back("Range", "bytes=" + std::to_string(have) + "-");
    // A verdict left from an earlier request would be taken for this one's in onComplete.
    job->abort.reset();
    job->task = session_->start(std::move(request), job->key);
    return;
  }
}

// Ends a job for good. The caller must pass its own JobPtr, not a reference to the one in the
// table: the erase would destroy that one while it is still used below.
void DiskModelStore::failJob(const JobPtr& job, const std::string& message) {
  closeHandle(*job);
  std::map<std::string, JobPtr>& table = job->extra ? extraJobs_ : active_;
  const auto found = table.find(job->key);
  if (found != table.end() && found->second == job) table.erase(found);
  if (job->extra) {
    // Extras jobs end without a report or a change of the pending list.
    if (message != kQuietEnd && onChange) onChange();
    return;
  }
  pendingRemove(job->id);
  json::Value more = json::Value::object();
  more.set("message", message);
  report(*job, "failed", std::move(more));
  if (onChange) onChange();
}

void DiskModelStore::report(const DownloadJob& job, const std::string& state, json::Value more) {
  if (!onProgress) return;
  json::Value r = json::Value::object();
  r.set("id", job.id);
  r.set("state", state);
  r.set("received", job.received);
  r.set("total", job.total);
  for (const auto& [k, v] : more.members()) r.set(k, v);
  onProgress(r);
}

bool DiskModelStore::retryLater(const JobPtr& job, const std::string& message) {
  if (!job->file) return false;
  const int n = job->retries;
  // The index stops at 5, the last step: waits run 2, 4, 8, 16, 32, 60 and stay at 60 seconds from
  // then on.
  const double delay = kBackoff[std::min(n, 5)];
  job->retries = n + 1;
  const long seconds = static_cast<long>(delay);
  logLine("download " + job->key + ": " + message + "; retry #" + std::to_string(job->retries) +
          " in " + std::to_string(seconds) + " s");
  job->queue.push_front(*job->file);
  json::Value more = json::Value::object();
  more.set("retry_in", seconds);
  more.set("message", message);
  report(*job, "retrying", std::move(more));
  // The timer keeps the job alive but has only a weak hold on the store, so one that fires after
  // the store is gone does nothing. After a pause, next itself finds the job unregistered.
  loop_.after(delay, [alive = std::weak_ptr<DiskModelStore*>(alive_), job] {
    if (std::shared_ptr<DiskModelStore*> s = alive.lock()) (*s)->next(job);
  });
  return true;
}

// ---- The session's callbacks ------------------------------------------------

DiskModelStore::JobPtr DiskModelStore::jobFor(const http::Task& task) const {
  for (const auto* table : {&active_, &extraJobs_}) {
    const auto found = table->find(task.description());
    if (found != table->end()) return found->second->task.get() == &task ? found->second : nullptr;
  }
  return nullptr;
}

http::Disposition DiskModelStore::onResponse(http::Task& task, const http::Response& r) {
  const JobPtr job = jobFor(task);
  if (!job) return http::cancel;
  if (r.status == 200 && job->handle >= 0) {
    // The whole file from its start: the part starts again.
    const off_t at = ::lseek(job->handle, 0, SEEK_CUR);
    if (::ftruncate(job->handle, 0) != 0) {
      // ignored: the size check at the end catches a part that kept bytes
    }
    ::lseek(job->handle, 0, SEEK_SET);
    // `at` is the part's old length, as the handle was set to its end; those bytes are about to
    // arrive again and must not be counted twice.
    job->received -= at > 0 ? at : 0;
    return http::allow;
  }
  if (r.status == 206 || r.status == 200) return http::allow;
  const std::string status = std::to_string(r.status);
  logLine("download " + job->key + ": HTTP " + status);
  if (job->extra) {
    failJob(job, "HTTP " + status);  // ended, with onChange; the completion finds no job
    return http::cancel;
  }
  // The completion of a cancelled request says only that it was cancelled, so the reason is left
  // here for onComplete. The flag allows a retry for 5xx and 429, which may pass; a 404 fails the
  // job.
  job->abort = std::make_pair("The download server answered HTTP " + status + ".",
                              r.status >= 500 || r.status == 429);
  return http::cancel;
}

void DiskModelStore::onData(http::Task& task, std::span<const std::uint8_t> bytes) {
  const JobPtr job = jobFor(task);
  if (!job) return;
  if (job->handle >= 0) {
    std::string failure;
    // With the first byte zero, comparing the block with itself shifted by one shows that each
    // byte equals the one before, hence all are zero. A block of one byte compares nothing and
    // passes; an empty one is kept out because bytes[0] would not exist.
    const bool zeros = !bytes.empty() && bytes[0] == 0 &&
                       std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0;
    if (zeros) {
      // A run of zero bytes extends the part without writing it: the same
      // contents, kept as a hole.
      const off_t end = ::lseek(job->handle, static_cast<off_t>(bytes.size()), SEEK_CUR);
      // Seeking past the end does not lengthen a file; without ftruncate a part ending in zeros
      // would stay too short for the size check.
      if (end < 0 || ::ftruncate(job->handle, end) != 0) failure = std::strerror(errno);
    }
    // write may take fewer bytes than given, so the loop goes on from `done`; an interrupted call
    // is repeated, and one that writes nothing counts as a failure, or the loop could spin.
    for (std::size_t done = 0; !zeros && done < bytes.size() && failure.empty();) {
      const ssize_t w = ::write(job->handle, bytes.data() + done, bytes.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) failure = w < 0 ? std::strerror(errno) : "nothing was written";
      else done += static_cast<std::size_t>(w);
    }
    if (!failure.empty()) {
      logLine("download " + job->key + ": write failed: " + failure);
      if (!job->abort) job->abort = std::make_pair("The file could not be written: " + failure, false);
      task.cancel();
      return;
    }
  }
  job->received += static_cast<std::int64_t>(bytes.size());
  const double now = loop_.clock();
  if (!job->extra && now - job->lastReport > 0.25) {
    job->lastReport = now;
    report(*job, "downloading");
  }
}

void DiskModelStore::onComplete(http::Task& task, const std::optional<http::Error>& error) {
  const JobPtr job = jobFor(task);
  if (!job) return;
  closeHandle(*job);
  job->task.reset();
  if (error) {
    if (error->code == http::kCancelled && !job->abort) return;
    const std::string message = job->abort ? job->abort->first : error->description;
    const bool retry = job->abort ? job->abort->second : retryable(error->code);
    job->abort.reset();
    logLine("download " + job->key + " failed: " + message);
    if (job->extra) {
      // An extras job ends at any request error: no retries, no event.
      failJob(job, kQuietEnd);
      return;
    }
    if (retry && retryLater(job, message)) return;
    failJob(job, message);
    return;
  }
  // The back-off counts failures in a row, so any request that ran to its end starts it again at 2
  // seconds.
  job->retries = 0;
  if (!job->file || !(*job->file)["name"].is_string()) {
    next(job);
    return;
  }
  const std::string name = (*job->file)["name"].as_string();
  const std::string part = job->dir + "/" + name + ".part";
  const std::string target = job->dir + "/" + name;
  const std::optional<std::int64_t> have = sizeOnDisk(part);
  if (job->extra) {
    checkExtraFile(job, name, have == sizeOf(*job->file));
    return;
  }
  if (have == sizeOf(*job->file)) {
    ::unlink(target.c_str());
    ::rename(part.c_str(), target.c_str());
    job->mismatches = 0;
  } else {
    job->received -= have.value_or(0);
    ::unlink(part.c_str());
    // With kSizeRefetches at 2 the counts 1 and 2 fetch again and 3 gives up, three requests in
    // all. The count returns to 0 once a file is in place.
    if (++job->mismatches > kSizeRefetches) {
      logLine("download " + job->id + " " + name + ": size mismatch; giving up");
      failJob(job, kInvalidEntry);
      return;
    }
    logLine("download " + job->id + " " + name + ": size mismatch; will retry from the start");
    job->queue.push_front(*job->file);
  }
  next(job);
}

}  // namespace kelvo::app

namespace kelvo::app {

// A finished extras file: hashed on the hashing thread, then moved into place
// and recorded, or thrown away (a second mismatch ends the job quietly).
void DiskModelStore::checkExtraFile(const JobPtr& job, const std::string& name, bool sizeOK) {
  const std::string part = job->dir + "/" + name + ".part";
  const std::string want = (*job->file)["sha256"].as_string("");
  const bool wantGiven = (*job->file)["sha256"].is_string();
  // Only copies and the file itself are used on the hashing thread; the store and its tables are
  // touched in the posted function, back on the loop. The loop is held by plain pointer, so it
  // must outlive the hashing work.
  hashing_->async([loop = &loop_, alive = std::weak_ptr<DiskModelStore*>(alive_), job, name, part,
                   want, wantGiven, sizeOK] {
    const std::optional<std::string> got = sizeOK ? sha256(part) : std::nullopt;
    const bool good = sizeOK && got.has_value() == wantGiven && (!got || *got == want);
    loop->post([alive, job, name, part, want, good, sizeOK] {
      std::shared_ptr<DiskModelStore*> s = alive.lock();
      if (!s) return;
      DiskModelStore& store = **s;
      // Hashing takes time in which the job can be ended or replaced, so its registration is
      // checked again before any file is moved or deleted.
      const auto found = store.extraJobs_.find(job->key);
      if (found == store.extraJobs_.end() || found->second != job) return;
      const std::string target = job->dir + "/" + name;
      if (good) {
        ::unlink(target.c_str());
        ::rename(part.c_str(), target.c_str());
        if (const std::optional<FileStamp> st = fileStamp(target))
          store.recordExtra(job->key, name, st->size, st->modified, want);
        store.next(job);
        return;
      }
      job->received -= sizeOnDisk(part).value_or(0);
      ::unlink(part.c_str());
      // Counts wrong sizes and wrong checksums together: the first of either kind puts the file
      // back for a fetch from its start, the second ends the job.
      job->failures += 1;
      store.logLine("download " + job->key + " " + name + ": " + (sizeOK ? "checksum" : "size") +
                    " mismatch (" + std::to_string(job->failures) + ")");
      if (job->failures > 1) {
        store.extraJobs_.erase(found);
        return;
      }
      job->queue.push_front(*job->file);
      store.next(job);
    });
  });
}

}  // namespace kelvo::app
