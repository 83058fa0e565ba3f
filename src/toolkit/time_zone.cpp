/*
 * Sends each zone lookup through a load that runs once, then asks the date library.
 */
#include "toolkit/time_zone.h"

#include <date/tz.h>

#include <exception>

namespace dravik::toolkit {

// Callers arriving during the read wait for it; a failed read is not repeated here.
void LoadTimeZones() {
  static const bool loaded = [] {
    try {
      (void)date::get_tzdb();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }();
  (void)loaded;
}

const date::time_zone* LocateZone(std::string_view name) {
  LoadTimeZones();
  return date::locate_zone(name);
}

const date::time_zone* CurrentZone() {
  LoadTimeZones();
  return date::current_zone();
}

}  // namespace dravik::toolkit
