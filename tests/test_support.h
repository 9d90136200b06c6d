// Moved to support/test_support.h; this name stays for the files that include it.
#include "support/test_support.h"
