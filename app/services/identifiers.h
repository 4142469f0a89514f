// identifiers.h: the application's identifiers and timestamps.
//
//   newID()   // "3f2a9c04e1b74d8a9f03": 20 lower-case hex characters
//   now()     // 1740837909.25: seconds since 1970-01-01 00:00 UTC
//
// An identifier is the text form of a random (version 4) UUID, lower-cased,
// its four "-" removed and cut to the first 20 characters; conversations,
// messages, runs, advisors, memories, studio documents and meeting
// preparations are named by one. Its 13th character is therefore always "4"
// and its 17th one of "89ab" (the UUID's version and variant); the other 18
// carry 72 random bits from the kernel's random source.
//
// Timestamps stored in the database and the settings are `now()` values.
// Both keep no state and may be called from any thread.
#pragma once

#include <string>

namespace kelvo::app {

std::string newID();

double now();

}  // namespace kelvo::app
