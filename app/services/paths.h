// paths.h: the application's support folder and the locations inside it.
//
//   <support>/                 Paths.support (platform/folders/support_folder.h)
//     models/                  downloaded model folders, one per model id
//     recordings/              one recording per run
//     manifests/               verification manifests of models
//     logs/                    kelvo.log and kelvo.1.log (log.h)
//     settings.json            the settings
//     kelvo.sqlite             the database
//
// Other parts keep, without a name here, catalog.json, the database's
// pre-migration copies "kelvo.sqlite.bak-<version>", reports/ and voice/.
//
//   const Paths& p = Paths::shared();   // from the environment, on first use
//   p.ensure();                         // the five folders, 0700
//
// When no support folder is known (no KELVO_SUPPORT, no absolute
// XDG_DATA_HOME, no HOME) every location is the empty text: nothing is made
// at the root of the file system, and each file operation on an empty path
// fails and reports itself to its caller.
//
// Immutable once made; safe to read from any thread.
#pragma once

#include <string>

namespace kelvo::app {

struct Paths {
  std::string support;
  std::string models;
  std::string recordings;
  std::string manifests;
  std::string logs;
  std::string settings;
  std::string database;

  // The locations inside `support` (all empty when `support` is).
  static Paths at(const std::string& support);

  // The application's own, computed from the environment on first use and
  // fixed for the life of the process.
  static const Paths& shared();

  // Creates support, models, recordings, manifests and logs, in this order,
  // each with its missing parents, and sets each to 0700 (owner only) even
  // when it already existed. Every error is ignored and the next folder is
  // tried: a file operation in a missing folder later reports its own
  // failure. Never fails.
  void ensure() const;
};

}  // namespace kelvo::app
