// The one place that chooses the platform. Library, testing and test code include this header
// and then call the Win32 API by its own names; on Windows those come from the SDK, elsewhere
// from the in-process model of Windows in platform/model/.
#pragma once

#ifdef _WIN32
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  include <windows.h>
#  include <objbase.h>
#  include <oleauto.h>
#  include <propidl.h>
#  include <mmdeviceapi.h>
#  include <propsys.h>
#  include <shlobj.h>
#  include <winver.h>
#  define OSTREL_PLATFORM_WINDOWS 1
#else
#  include "platform/model/win32_model.h"
#  define OSTREL_PLATFORM_MODEL 1
#endif
