#pragma once

// Which sanitizer the test binary is built with, for the tests that cannot run under one:
// g++ announces it as __SANITIZE_ADDRESS__ / __SANITIZE_THREAD__, clang only through
// __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define QMR_TEST_ADDRESS_SANITIZER 1
#endif
#if defined(__SANITIZE_THREAD__)
#define QMR_TEST_THREAD_SANITIZER 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(QMR_TEST_ADDRESS_SANITIZER)
#define QMR_TEST_ADDRESS_SANITIZER 1
#endif
#if __has_feature(thread_sanitizer) && !defined(QMR_TEST_THREAD_SANITIZER)
#define QMR_TEST_THREAD_SANITIZER 1
#endif
#endif
