// Moved to support/bruteforce.h; this name stays for the files that include it.
#include "support/bruteforce.h"
