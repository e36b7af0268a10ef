// What an endpoint plays through.
#pragma once

namespace Ostrel {

enum FormFactor {
  kFF_InternalSpeakers = 0,
  kFF_ExternalSpeakers = 1,
  kFF_Headphones = 2,
  // Also the answer of a query that cannot decide; the speaker-type watcher never reports it.
  kFF_NumFormFactors = 3,
};

}  // namespace Ostrel
