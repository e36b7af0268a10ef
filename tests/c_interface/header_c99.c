/* ostrel_c.h as a strict C99 host sees it: alone, included twice, and spelling what a host
 * writes with it. Built, never run. */
#include "ostrel/ostrel_c.h"
#include "ostrel/ostrel_c.h"

static void OSTREL_CALL listener(void* context, const ostrel_char* text) {
  (void)context;
  (void)text;
}

int ostrel_c_header_as_c99(void);
int ostrel_c_header_as_c99(void) {
  ostrel_callbacks callbacks = {sizeof(ostrel_callbacks), 0, 0, 0, 0, 0};
  ostrel_trace_listener trace = listener;
  ostrel_char guid[OSTREL_GUID_CHARS];
  size_t chars = OSTREL_GUID_CHARS;
  ostrel_result result = OSTREL_OK;
  ostrel_form_factor form_factor = OSTREL_FF_NUM_FORM_FACTORS;
  guid[0] = 0;
  return (int)callbacks.size + (trace != 0) + (int)chars + result + form_factor + guid[0];
}
