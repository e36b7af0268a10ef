/*
 * The C tests' assertions: each failed check prints where and what, and counts; a case that
 * cannot go on after a failed check returns (REQUIRE).
 */
#ifndef OSTREL_TESTS_CHECK_H
#define OSTREL_TESTS_CHECK_H

#include <stdio.h>
#include <string.h>

static int check_failures = 0;

static int check_report(int passed, const char* file, int line, const char* what) {
  if (!passed) {
    fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    ++check_failures;
  }
  return passed;
}

static int check_report_ints(long expected, long actual, const char* file, int line, const char* what) {
  if (expected != actual) {
    fprintf(stderr, "%s:%d: check failed: %s: expected %ld, got %ld\n", file, line, what, expected,
            actual);
    ++check_failures;
  }
  return expected == actual;
}

static int check_report_texts(const char* expected, const char* actual, const char* file, int line,
                              const char* what) {
  int passed = strcmp(expected, actual) == 0;
  if (!passed) {
    fprintf(stderr, "%s:%d: check failed: %s: expected \"%s\", got \"%s\"\n", file, line, what,
            expected, actual);
    ++check_failures;
  }
  return passed;
}

#define CHECK(condition) check_report((condition) != 0, __FILE__, __LINE__, #condition)
#define CHECK_INT(expected, actual) \
  check_report_ints((long)(expected), (long)(actual), __FILE__, __LINE__, #actual)
#define CHECK_TEXT(expected, actual) \
  check_report_texts((expected), (actual), __FILE__, __LINE__, #actual)
#define REQUIRE(condition) \
  do {                     \
    if (!CHECK(condition)) \
      return;              \
  } while (0)

#endif /* OSTREL_TESTS_CHECK_H */
