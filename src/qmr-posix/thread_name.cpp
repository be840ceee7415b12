/*
 * Names the calling thread through pthreads; the cut view is copied into a string so that c_str
 * ends at the cut.
 */
#include "qmr-posix/thread_name.hpp"

#include <pthread.h>

#include "qmr-posix/utf8_cut.hpp"

namespace qmr::posix {

void set_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), std::string(utf8_cut(name, 15)).c_str());
}

}  // namespace qmr::posix
