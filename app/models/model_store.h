// model_store.h: the model store as the coordinator sees it: the model
// catalogue, installed and linked models, downloads and verification.
//
//   std::unique_ptr<ModelStore> models = ...;      // made with the Settings
//   models->onChange = [] { ... };                  // set right after creation
//   if (models->isInstalled(id)) load(models->directory(id));
//
// The coordinator owns one store, made with the application's Settings
// (which it keeps) right after the database opens; making one cannot fail
// and loads the catalogue and looks for local copies. The three callbacks
// start empty and are installed by the coordinator at once.
//
// Catalogue entries are JSON objects; the members the coordinator reads are
// `id` and `display_name` (texts), `engine_support` (the text "yes" for a
// model the engine can load), `lab` (true: experimental) and `size_bytes`.
//
// Installed: the model's verification manifest belongs to its current
// folder, every catalogue file is still there with its recorded size and
// modification time, and the recorded SHA-256 values are the catalogue's.
// Pending: being verified, or every file present without being installed or
// damaged (a finished download waiting for its check).
//
// Threads: every member is called on the main loop, and every callback and
// completion runs there.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/protocol/json/json.h"

namespace kelvo::app {

class ModelStore {
 public:
  virtual ~ModelStore() = default;

  // The catalogue or the install state of a model changed.
  std::function<void()> onChange;
  // A download advanced: one object of progress fields.
  std::function<void(const json::Value&)> onProgress;
  // The model with this id has just passed verification.
  std::function<void(const std::string&)> onVerified;

  // At start; each returns at once, its outcomes come through the callbacks.
  // Checks models whose files are present without a valid manifest:
  virtual void verifyUncheckedInBackground() = 0;
  // Resumes the downloads the setting `pending_downloads` lists:
  virtual void resumePendingDownloads() = 0;
  // Fetches missing extra files of installed models:
  virtual void resumeExtrasInBackground() = 0;

  // The catalogue's model objects, in catalogue order (an empty array: none).
  virtual json::Value models() const = 0;
  // The catalogue object with this `id`.
  virtual std::optional<json::Value> entry(const std::string& id) const = 0;
  // False for an unknown id.
  virtual bool isInstalled(const std::string& id) const = 0;
  virtual bool pending(const std::string& id) const = 0;
  // The model's folder: its linked local copy, else models/<id>/ in the
  // support folder. The engine gets this path as `model_dir`.
  virtual std::string directory(const std::string& id) const = 0;
  // The page's model list: {models, recommended_id, active (= activeID),
  // disk_free_bytes, memory_bytes, device_class}. Never fails.
  virtual json::Value list(const std::string& activeID) const = 0;

  // Starts or resumes the download and returns at once; with `autoActivate`
  // it first stores the setting `pending_activate_model`. Throws AppError
  // "unknown_model", "unsupported" or "disk_full", or the system's own error
  // (any other std::exception) when the folder cannot be made.
  virtual void download(const std::string& id, bool autoActivate) = 0;
  // Stops a running download, keeping its data. Never fails.
  virtual void pause(const std::string& id) = 0;
  // Drops a linked copy, or cancels the download and removes the model's
  // folder, manifest and extras records. May throw; file errors inside are
  // ignored.
  virtual void remove(const std::string& id) = 0;
  // Checks every file's SHA-256 in the background; `done` gets whether the
  // model passed.
  virtual void verify(const std::string& id, std::function<void(bool)> done) = 0;
  // Links the copy in the local model-hub cache and verifies it.
  virtual void useLocal(const std::string& id, std::function<void(bool)> done) = 0;
  // Display names of the models marked damaged, in catalogue order.
  virtual std::vector<std::string> damagedNames() const = 0;

  // Where the catalogue fetched by the update check is stored.
  virtual std::string cachedCatalogPath() const = 0;
  // Takes up the catalogue again (the stored copy when it is preferred) and
  // looks for local copies again; calls no callback.
  virtual void reloadCatalog() = 0;
};

}  // namespace kelvo::app
