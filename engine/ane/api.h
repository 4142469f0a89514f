// api.h: whether the Neural Engine interface is usable, and the record the
// split reaches it through.
//
// unavailable() answers "" when the installed backend (platform/ane) is
// usable, else the first reason, checked in this order:
//   1. the framework does not open: "AppleNeuralEngine.framework does not load"
//   2. a method of the interface is missing, or its type encoding (digits
//      removed) differs: "AppleNeuralEngine lacks or changed " + "+" or "-" +
//      "[" + class + " " + selector + "]", for the first such row of the table
//      in platform/ane/neural_engine.h
//   3. no shared connection, or an exception while getting it: "no connection
//      to the Neural Engine service"
//
// The check runs once per installed backend, under a mutex: installing
// another backend (tests) makes the next call check again.
#pragma once

#include <memory>
#include <string>

#include "platform/ane/neural_engine.h"

namespace kelvo::ane {

struct Api {
  std::shared_ptr<platform::ane::Backend> backend;
  std::shared_ptr<platform::ane::Client> client;  // the shared connection; null when unusable
  std::string reason;                             // "" when usable
};

// The record for the installed backend.
std::shared_ptr<const Api> api();
std::string unavailable();

}  // namespace kelvo::ane
