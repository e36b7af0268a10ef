/* The smallest C host: it builds against the installed C header and links the installed library
 * through the same package target as a C++ host. */
#include <stdio.h>

#include <ostrel/ostrel_c.h>

#if defined(_WIN32)
#  define T(text) L##text
#else
#  define T(text) u##text
#endif

int main(void) {
  size_t chars = 0;
  ostrel_support* support = ostrel_support_create();
  int vendor = ostrel_support_is_vendor_id(support, T("Software\\Zelvar Labs\\APO"), T("VEN_14F1"));
  ostrel_result result = ostrel_support_get_endpoint_guid_from_apo_endpoint(
      support, T("Software\\Zelvar Labs\\APO\\{00000000-0000-0000-0000-000000000000}"), NULL, &chars);
  int made = support != NULL;
  ostrel_support_release(support);
  /* The library loaded is the one the headers come with. */
  int version = ostrel_version();
  printf("c consumer linked; vendor test %d; guid %s, %u chars; version %s\n", vendor,
         result == OSTREL_BUFFER_TOO_SMALL ? "sized" : "not sized", (unsigned)chars,
         version == OSTREL_VERSION ? "matches" : "differs");
  return made ? 0 : 1;
}
