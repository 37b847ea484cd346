// What one read of a codec in an Ogg file comes to.
#pragma once

enum class Read { kSamples, kEnd, kFault };
