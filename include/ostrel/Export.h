// Marks what the library exports from its shared library.
#pragma once

#if defined(_WIN32)
#  if defined(OSTREL_BUILDING_LIBRARY)
#    define OSTREL_API __declspec(dllexport)
#  elif defined(OSTREL_STATIC)
#    define OSTREL_API
#  else
#    define OSTREL_API __declspec(dllimport)
#  endif
#else
#  define OSTREL_API __attribute__((visibility("default")))
#endif
