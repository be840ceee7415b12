/*
 * Builds the Italian calendar-name table once and hands every caller a reference to that single
 * copy.
 */
#include "qmr-domain/date_names.hpp"

namespace qmr::domain {

const DateNames& italian_date_names() {
  // A function-local static is initialised once, thread-safely, on the first call.
  static const DateNames names{
      {"gen", "feb", "mar", "apr", "mag", "giu", "lug", "ago", "set", "ott", "nov", "dic"},
      {"gennaio", "febbraio", "marzo", "aprile", "maggio", "giugno", "luglio", "agosto", "settembre", "ottobre",
       "novembre", "dicembre"},
      {"dom", "lun", "mar", "mer", "gio", "ven", "sab"},
      {"domenica", "lunedì", "martedì", "mercoledì", "giovedì", "venerdì", "sabato"},
  };
  return names;
}

}  // namespace qmr::domain
