// Everything a host needs.
#pragma once

#include "ostrel/AudioNotify.h"
#include "ostrel/AudioSupport.h"
#include "ostrel/FormFactor.h"
#include "ostrel/NotificationCallback.h"
#include "ostrel/Text.h"
#include "ostrel/Trace.h"
