// system_info.h: the machine facts of the helper's `status` reply.
//
//   os            the operating system's human-readable version string:
//                 PRETTY_NAME of /etc/os-release (else /usr/lib/os-release),
//                 then the kernel's name and release from uname, e.g.
//                 "Debian GNU/Linux 12 (bookworm); Linux 6.1.0-18-amd64".
//                 Either half alone when the other is unknown.
//   neuralEngine  whether the machine is an Apple silicon Mac (the system
//                 setting "hw.optional.arm64" equal to 1). No other system
//                 has that setting, so here it is always false.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::helper {

// The PRETTY_NAME value of an os-release text (quotes and the shell escapes
// \" \\ \$ \` removed); empty when there is none.
std::string os_release_pretty_name(std::string_view os_release);

// The version string from an os-release PRETTY_NAME and the kernel's name and
// release (any of them may be empty).
std::string os_version_string(std::string_view pretty_name, std::string_view kernel,
                              std::string_view release);

// Reads the files and uname; never fails (unknown parts are left out).
std::string os_version();

bool neural_engine_present();

}  // namespace kelvo::helper
