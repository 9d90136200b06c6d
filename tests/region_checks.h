// Moved to support/region_checks.h; this name stays for the files that include it.
#include "support/region_checks.h"
