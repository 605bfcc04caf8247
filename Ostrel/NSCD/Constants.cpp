// The constants live in the header; this unit only proves it stands alone.
#include "Ostrel/NSCD/Constants.hpp"
