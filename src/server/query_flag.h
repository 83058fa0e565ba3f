// The query's flags as the resource routes read them ("query_broker=1", "duplicate=true").
#pragma once

#include <string>

#include "server/http.h"
#include "toolkit/url_query.h"

namespace dravik::server {

// The request's decoded query parameters; a query that does not decode has none.
toolkit::QueryValues queryValues(const Request& r);

// A flag parameter: on when its first value is neither empty, "0" nor "false" (exactly); off when
// the parameter is absent.
bool queryFlag(const toolkit::QueryValues& q, const std::string& name);

}  // namespace dravik::server
