#pragma once
// The network capabilities this program starts with, and who gave them.
//
// A program started holding CAP_NET_ADMIN (from the user's service manager, setpriv, or
// the file capabilities of its own executable) would hand it to every program it starts
// through the ambient set, the web view's processes included. At start it keeps the
// capabilities in its permitted set only; the one spawn that hands them on (the tunnel
// engine's) raises them for that child alone.
#if !defined(_WIN32)
#include <expected>
#include <string>

namespace vardel::platform {

// Where this program's capabilities came from; fixed for the life of the process.
enum class NetworkRightsOrigin {
  // The caller's own: ambient or inherited, or root. They are the user's already.
  caller,
  // Raised by exec from this program's file capabilities (the loader's AT_SECURE):
  // whoever runs the program gets them, so they go nowhere but to a vetted engine.
  program_file,
};

NetworkRightsOrigin network_rights_origin();

// Whether this run starts a toolkit that loads code its user chooses: GTK loads the
// modules that GTK_MODULES, the user's settings files and the X server's settings name,
// also in a process that gained capabilities from its file (it only refuses set-user-id
// programs).
enum class UserChosenCode { none, loaded };

// Done first in main(), while this is the only thread and before any library starts:
// empties the ambient set and takes CAP_NET_ADMIN and CAP_NET_RAW out of the inheritable
// set, keeping them permitted (and effective, if they were). Capabilities raised from
// this program's file go altogether when the run loads user-chosen code: whoever runs it
// could take them there. The error is the cause.
std::expected<void, std::string> settle_start_rights(UserChosenCode code);

}  // namespace vardel::platform
#endif
