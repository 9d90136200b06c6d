// Moved to support/oracle_images.h; this name stays for the files that include it.
#include "support/oracle_images.h"
