// Moved to support/oracle_checks.h; this name stays for the files that include it.
#include "support/oracle_checks.h"
