// app_error.h: the application's error value.
//
//   throw AppError("storage", "Kelvo could not open its database.");
//   catch (const AppError& e) { e.code; e.what(); }   // what() is the message
//
// `code` is one snake_case word ("storage", "busy", "engine", ...) that code
// branches on; `message` is one English sentence for the user. At the page an
// error becomes {"__error": {"code": ..., "message": ...}}.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace kelvo::app {

struct AppError : std::exception {
  AppError(std::string code_, std::string message_)
      : code(std::move(code_)), message(std::move(message_)) {}

  // The user-facing description: the message.
  const char* what() const noexcept override { return message.c_str(); }

  std::string code;
  std::string message;
};

}  // namespace kelvo::app
