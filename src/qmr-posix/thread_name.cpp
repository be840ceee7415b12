#include "qmr-posix/thread_name.hpp"

#include <pthread.h>

namespace qmr::posix {

void set_thread_name(const std::string& name) {
  std::size_t length = name.size() < 15 ? name.size() : 15;
  // Never cut inside a UTF-8 sequence: step back over continuation bytes.
  while (length > 0 && length < name.size() && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  pthread_setname_np(pthread_self(), name.substr(0, length).c_str());
}

}  // namespace qmr::posix
