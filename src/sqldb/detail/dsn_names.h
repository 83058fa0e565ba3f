// The database and user names of a connection string, as the span tags "db.instance" and
// "db.user" show them. A password in the string never reaches either.
#pragma once

#include <string>
#include <string_view>

namespace dravik::sqldb::detail {

// The text between "//" and the first "@" after it, cut at its first ":"; "zuvavodid" when the
// string holds no "//" followed later by an at sign.
std::string DSNUser(std::string_view conninfo);
// The text after the last "/" (not one of the "//") before the first "?", up to that "?" or the
// end; "qorvanta" when there is no such "/".
std::string DSNDatabase(std::string_view conninfo);

}  // namespace dravik::sqldb::detail

namespace dravik::sqldb::detail {

// The text with every password of the connection string (the URL's user part, a "password"
// parameter or key, each as written and percent-decoded) replaced by "xxxxx".
std::string RedactSecrets(std::string text, std::string_view conninfo);

}  // namespace dravik::sqldb::detail
