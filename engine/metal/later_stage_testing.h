// later_stage_testing.h: whether an engine can make sequences yet, for the
// tests over a real checkpoint. Test-only; not part of any library.
#pragma once

#include <exception>
#include <string>

#include "engine/base/engine.h"

namespace kelvo::testing {

// Empty when `engine` can make a sequence; else why not: a model stage of a
// later build refuses ("<operation>: not available in this build") rather
// than fake its state, and tests over that model skip until it is built.
inline std::string missing_stage(Engine& engine) {
  try {
    engine.release(engine.create());
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}
inline bool stage_is_later(const std::string& why) {
  return why.find("not available in this build") != std::string::npos;
}

}  // namespace kelvo::testing
