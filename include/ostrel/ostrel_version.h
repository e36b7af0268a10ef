/*
 * The library's version, as the headers a host compiled with know it. ostrel_version() (in
 * ostrel_c.h) tells the version of the library that is loaded, which may be a later one.
 *
 * The build reads its project version from this file, so that the headers, the DLL's version
 * resource and the CMake package all say the same.
 */
#ifndef OSTREL_OSTREL_VERSION_H
#define OSTREL_OSTREL_VERSION_H

#define OSTREL_VERSION_MAJOR 0
#define OSTREL_VERSION_MINOR 1
#define OSTREL_VERSION_PATCH 0

/* One number that orders versions: major * 1000000 + minor * 1000 + patch (1.2.3 is 1002003). */
#define OSTREL_MAKE_VERSION(major, minor, patch) ((major) * 1000000 + (minor) * 1000 + (patch))
#define OSTREL_VERSION \
  OSTREL_MAKE_VERSION(OSTREL_VERSION_MAJOR, OSTREL_VERSION_MINOR, OSTREL_VERSION_PATCH)

#endif /* OSTREL_OSTREL_VERSION_H */
