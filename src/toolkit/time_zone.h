// The time-zone database behind the zone names of accounts, read once.
#pragma once

#include <string_view>

namespace date {
class time_zone;
}

namespace dravik::toolkit {

// Reads the zone database, once; a database that cannot be read is left to the lookups, which then
// fail as the library fails them. Start-up calls it before any thread runs, so that no request
// pays for the read, and every lookup below calls it first. The library builds its database on
// first use behind a guard of its own that the ThreadSanitizer cannot see (the library is not
// instrumented), so a search on one thread while another built it was reported as a data race;
// this guard, which it sees, orders the build before every search.
void LoadTimeZones();

// date::locate_zone and date::current_zone after LoadTimeZones: the zone of the name, or the
// machine's zone; both throw as the library does when there is none.
const date::time_zone* LocateZone(std::string_view name);
const date::time_zone* CurrentZone();

}  // namespace dravik::toolkit
