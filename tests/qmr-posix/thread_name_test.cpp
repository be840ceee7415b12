/*
 * Checks that set_thread_name cuts a name to the 15 bytes the pthread name allows without
 * splitting a UTF-8 character. It runs in its own thread, so the runner's thread keeps its name.
 */
#include "qmr-posix/thread_name.hpp"

#include <pthread.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qmr::posix {
namespace {

TEST(ThreadName, CutAtFifteenBytesOnACharacterBoundary) {
  std::thread t([] {
    set_thread_name("qmr-job-caffè-lunedì");
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    EXPECT_EQ(std::string(name), "qmr-job-caffè-");  // exactly 15 bytes
    set_thread_name("qmr-job-abcdefè");              // è would be bytes 15 and 16
    pthread_getname_np(pthread_self(), name, sizeof name);
    EXPECT_EQ(std::string(name), "qmr-job-abcdef");
  });
  t.join();
}

}  // namespace
}  // namespace qmr::posix
