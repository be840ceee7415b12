// How a URL is shown wherever someone may read it: the job log (its lines, error texts and
// detail lines), the service log and the progress texts. A user and password written in a
// URL are for the server only, so they are cut out; the stored job keeps the URL as typed.
// The engine's log lines and the transfers' texts all go through this one rule.
//
// The user information ends at the last "@" of the authority, as each client reads it: an
// HTTP(S) authority ends at the first "/", "?" or "#" (where libcurl ends it), any other
// (FTP, FTPS, and whatever else was typed) at the first "/" (where the FTP client ends it,
// so that a password holding "?" or "#" is cut out too).
//
//   url_without_credentials("ftp://acc:pw@host/in/*.zip")   // "ftp://host/in/*.zip"
//   url_without_credentials("http://u:p@srv:8080/a?b=c@d")  // "http://srv:8080/a?b=c@d"
//   url_without_credentials("ftp://acc:p#w?@host/a.txt")    // "ftp://host/a.txt"
//   url_without_credentials("http://u:p/w@srv/x")           // "http://srv/x": a "/" in the
//                                                           // password, which no client reads
//   url_without_credentials("/data/in/a.txt")               // unchanged: no "://"
#pragma once

#include <string>
#include <string_view>

namespace qmr::transfer {

std::string url_without_credentials(std::string_view url);

}  // namespace qmr::transfer
