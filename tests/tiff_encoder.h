// Moved to support/tiff_encoder.h; this name stays for the files that include it.
#include "support/tiff_encoder.h"
