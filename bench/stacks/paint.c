/* How deep the threads of the model's CreateThread reach into their stacks, measured from
 * outside: preloaded (LD_PRELOAD) into any program that loads the model (a Python or Mono host
 * included), it wraps pthread_create so that each new thread paints the unused part of its stack
 * with a pattern before it runs, and, as its start routine returns, finds the lowest word that
 * is no longer the pattern. It prints, for threads whose start routine lies in the model's
 * library, the depth below the thread's entry at its deepest and the stack it had:
 *   stack: deepest 23456 bytes below the entry, of 139392; 0 guarded by the thread's code
 * Other threads are left alone (a runtime such as Mono guards the bottom of its own threads'
 * stacks). The stack is read back through process_vm_readv, page by page, so that pages that
 * the thread's code protected meanwhile (Mono guards a thread it takes in, too) are counted as
 * guarded instead of faulting. A thread that ends by pthread_exit is not measured. Linux and
 * glibc only. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

static const uint64_t kPaint = 0x5AA5C33CF00FE11EULL;
/* Left unpainted below the entry's frame, for what the painting loop itself uses. */
static const size_t kMargin = 1024;

typedef void* (*Routine)(void*);

struct Start {
  Routine routine;
  void* argument;
};

/* Not inlined, so that its frame lies above everything the routine reaches. */
__attribute__((noinline)) static void* Measure(struct Start start) {
  pthread_attr_t attributes;
  void* low = NULL;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return start.routine(start.argument);
  pthread_attr_getstack(&attributes, &low, &size);
  pthread_attr_destroy(&attributes);

  volatile char here = 0;
  const uintptr_t entry = (uintptr_t)&here;
  volatile uint64_t* const bottom = (volatile uint64_t*)(((uintptr_t)low + 7) & ~(uintptr_t)7);
  volatile uint64_t* const top = (volatile uint64_t*)((entry - kMargin) & ~(uintptr_t)7);
  for (volatile uint64_t* word = bottom; word < top; ++word) *word = kPaint;

  void* result = start.routine(start.argument);

  /* Page by page from the bottom: the first word that is not the pattern is the deepest. */
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  uint64_t buffer[65536 / sizeof(uint64_t)];
  size_t guarded = 0;
  uintptr_t deepest = (uintptr_t)top;
  for (uintptr_t at = (uintptr_t)bottom; at < (uintptr_t)top && deepest == (uintptr_t)top;) {
    const uintptr_t next = (at / page + 1) * page;
    const size_t length = (next < (uintptr_t)top ? next : (uintptr_t)top) - at;
    struct iovec local = {buffer, length};
    struct iovec remote = {(void*)at, length};
    if (length > sizeof buffer || process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != (ssize_t)length) {
      guarded += length;
    } else {
      for (size_t i = 0; i < length / sizeof(uint64_t); ++i)
        if (buffer[i] != kPaint) {
          deepest = at + i * sizeof(uint64_t);
          break;
        }
    }
    at += length;
  }
  fprintf(stderr, "stack: deepest %zu bytes below the entry, of %zu; %zu guarded by the thread's code%s\n",
          (size_t)(entry - deepest), size, guarded,
          deepest == (uintptr_t)bottom ? " - the whole stack was used" : "");
  return result;
}

static void* Entry(void* raw) {
  struct Start start = *(struct Start*)raw;
  free(raw);
  return Measure(start);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, Routine routine,
                   void* argument) {
  static int (*real)(pthread_t*, const pthread_attr_t*, Routine, void*);
  if (!real) real = (int (*)(pthread_t*, const pthread_attr_t*, Routine, void*))dlsym(RTLD_NEXT, "pthread_create");
  Dl_info info;
  const char* library = dladdr((void*)routine, &info) && info.dli_fname ? info.dli_fname : "";
  const char* name = strrchr(library, '/');
  if (!strstr(name ? name + 1 : library, "winmodel")) return real(thread, attributes, routine, argument);
  struct Start* start = malloc(sizeof *start);
  if (!start) return real(thread, attributes, routine, argument);
  start->routine = routine;
  start->argument = argument;
  const int result = real(thread, attributes, Entry, start);
  if (result != 0) free(start);
  return result;
}
